/*
 * Talks to a Docker or Podman daemon over its HTTP API and turns the answers into plain structs or
 * errors. A client is built from the environment or a Config, settles on an API version once, and
 * is read-only after that except for a shared flag that says whether Podman answers. Each request
 * checks the canceller, dials a connection of its own under one deadline, and is either read whole
 * and parsed or handed over as an open stream. Failures carry an error code, from which the
 * predicates near the end tell a missing object, a time-out or a cancelled request apart.
 */
#include "docker/client.h"

#include "docker/connection.h"
#include "docker/decode.h"
#include "docker/exchange.h"
#include "docker/host.h"
#include "docker/json_stream.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace portlark::docker {
namespace {

namespace http = boost::beast::http;
namespace json = boost::json;

// The version this client was written against; newer engines refuse it, so
// their minimum is used instead.
constexpr std::string_view kBaseApiVersion = "1.23";
// The oldest version whose answers hold what the program reads: a
// container's networks (NetworkSettings.Networks) came with 1.21.
constexpr std::string_view kOldestApiVersion = "1.21";
// The first version whose services name their networks in the task template
// and whose networks say whether they are attachable.
constexpr std::string_view kSwarmApiVersion = "1.25";

// Base64 of "{}": an empty registry credential.
constexpr std::string_view kEmptyRegistryAuth = "e30=";

// Percent-encodes everything but the unreserved characters, the slash included, so a value put
// into a path stays one segment: "a/b:1" becomes "a%2Fb%3A1".
std::string urlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned: a negative char is undefined for isalnum, and its shift would index outside
  // kHex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // The high half of the byte goes first, then the low half: "/" is 0x2F, so c >> 4 is 2, c &
      // 15 is 15, and the result is "%2F".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Numbers joined by single dots: "1.41".
bool isVersion(std::string_view v) {
  // True just after a digit, which is what a dot needs before it and what the text must end on. So
  // "1.41" passes, while "", ".1", "1." and "1..2" do not.
  bool digitBefore = false;
  for (unsigned char c : v) {
    if (std::isdigit(c)) {
      digitBefore = true;
    } else if (c == '.' && digitBefore) {
      digitBefore = false;
    } else {
      return false;
    }
  }
  return digitBefore;
}

// The daemon's HTTP status as an error's code.
class DaemonCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "docker-daemon"; }
  std::string message(int status) const override { return "the Docker daemon answered " + std::to_string(status); }
};

// One instance for the whole program: categories without an ID of their own compare by address, so
// DaemonStatus() would not recognise a code made with a second object.
const DaemonCategory& daemonCategory() {
  static const DaemonCategory category;
  return category;
}

// A refusal of our own, before anything is sent.
class KeptCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "docker-kept"; }
  std::string message(int) const override { return "the container is paused and stays attached"; }
};

// A single instance for the same reason as daemonCategory(); IsKeptPaused() compares against it.
const KeptCategory& keptCategory() {
  static const KeptCategory category;
  return category;
}

boost::system::error_code daemonCode(unsigned status) {
  return boost::system::error_code(static_cast<int>(status), daemonCategory());
}

// Whole seconds are worded as seconds and anything else as milliseconds: 10000 ms reads "10 s",
// 1500 ms reads "1500 ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Component by component, as numbers: 1.9 < 1.10.
int compareVersions(std::string_view a, std::string_view b) {
  // Runs until both are used up. A component that one side lacks counts as 0, so "1.21" equals
  // "1.21.0". Both texts must have passed isVersion() or be constants of that form, since the
  // digits are not checked here.
  while (!a.empty() || !b.empty()) {
    // Cuts the first component off `v` and returns its number; an empty `v` stays empty and gives
    // 0.
    auto take = [](std::string_view& v) {
      size_t dot = v.find('.');
      std::string_view part = v.substr(0, dot);
      v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
      unsigned long n = 0;
      for (char c : part) n = n * 10 + static_cast<unsigned long>(c - '0');
      return n;
    };
    unsigned long x = take(a), y = take(b);
    // The first difference decides: for 1.9 and 1.10 the ones are equal, then 9 < 10 gives -1,
    // where comparing as text would put 1.10 first.
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// A repository reference without its tag (a ":" after the last "/").
std::string withoutTag(const std::string& image) {
  // A colon before the last slash belongs to a registry's port, not to a tag: "localhost:5000/app"
  // is returned whole, and "localhost:5000/app:2" loses only ":2".
  size_t slash = image.rfind('/');
  size_t colon = image.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) return image.substr(0, colon);
  return image;
}

util::Error undecodable(std::string_view what) {
  return util::Error("cannot decode the daemon's answer: " + std::string(what));
}

// The overload with an error code is used so that malformed text comes back as an error instead of
// an exception. Text left over after the first JSON value is an error too.
util::Result<json::value> parseJson(const std::string& text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return util::Error::FromCode(ec);
  return value;
}

// Missing and null read as empty.
util::Result<std::string> stringMember(const json::value& v, std::string_view key) {
  const json::value* m = Member(v, key);
  if (!m || m->is_null()) return std::string();
  if (!m->is_string()) return undecodable(std::string(key) + " is not a string");
  return std::string(m->get_string());
}

util::Result<std::string> idOf(const std::string& body) {
  auto value = parseJson(body);
  if (!value) return value.error();
  return stringMember(*value, "Id");
}

std::string withoutSlash(std::string name) {
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  return name;
}

// A listing's filters, URL-encoded: {"<key>":{"<value>":true}}.
std::string filterText(const std::string& key, const std::string& value) {
  // For key "label" and value "a" the JSON is {"label":{"a":true}}, sent as
  // %7B%22label%22%3A%7B%22a%22%3Atrue%7D%7D. Serializing first takes care of quotes in the value,
  // encoding then of what a query cannot hold.
  return urlEncode(json::serialize(json::object{{key, json::object{{value, true}}}}));
}

json::object labelObject(const std::map<std::string, std::string>& labels) {
  json::object out;
  for (const auto& [key, value] : labels) out[key] = value;
  return out;
}

// Missing and null read as none.
util::Result<std::map<std::string, std::string>> labelsOf(const json::value* labels) {
  std::map<std::string, std::string> out;
  // Anything that is not an object reads as no labels, but inside an object a value that is not a
  // string fails the whole answer.
  if (!labels || !labels->is_object()) return out;
  for (const auto& [key, label] : labels->get_object()) {
    if (!label.is_string()) return undecodable("a label value is not a string");
    out[std::string(key)] = std::string(label.get_string());
  }
  return out;
}

// Redirection codes count as success because the daemon answers 304 when a container is already in
// the state asked for, such as a start of one that runs.
bool statusOk(unsigned status) { return status >= 200 && status <= 399; }

// Picks the text to show: the "message" of a JSON answer, else the body as it came without one
// final newline, else the status line, such as "404 Not Found". The status goes into the error's
// code, where DaemonStatus() finds it whatever the text says.
util::Error daemonError(const HttpResponse& response, std::string body) {
  std::string message = std::move(body);
  bool fromJson = false;
  if (response.MediaType() == "application/json") {
    boost::system::error_code ec;
    json::value value = json::parse(message, ec);
    // A body that claims to be JSON but does not parse, or has no "message" string, is shown as it
    // stands.
    if (const json::value* m = ec ? nullptr : Member(value, "message"); m && m->is_string()) {
      message = std::string(m->get_string());
      fromJson = true;
    }
  }
  if (!fromJson && !message.empty() && message.back() == '\n') message.pop_back();
  if (message.empty()) message = std::to_string(response.Status()) + " " + response.Reason();
  return util::Error("Error response from daemon: " + message, daemonCode(response.Status()));
}

class EngineClient final : public Client {
 public:
  EngineClient(DaemonAddress address, std::string version, std::shared_ptr<boost::asio::ssl::context> tls,
               std::chrono::milliseconds timeout, std::shared_ptr<Canceller> canceller = nullptr,
               std::shared_ptr<std::atomic<bool>> podman = std::make_shared<std::atomic<bool>>(false))
      : address_(std::move(address)),
        version_(std::move(version)),
        tls_(std::move(tls)),
        timeout_(timeout),
        canceller_(std::move(canceller)),
        podman_(std::move(podman)) {}

  // Only before the client is shared: sets the version once.
  void negotiate() {
    // The base version is set first, so each early return below leaves a usable client. An
    // unreachable daemon is therefore not reported here but by the first real request.
    version_ = std::string(kBaseApiVersion);
    // Asked without a version in the path, as no version is agreed yet; versioned() would put one
    // in.
    auto body = call(http::verb::get, address_.basePath + "/version");
    if (!body) return;
    auto value = parseJson(*body);
    if (!value) return;
    auto minimum = stringMember(*value, "MinAPIVersion");
    // Moves up only when the engine's minimum is higher: "1.24" is taken over 1.23, while "1.12"
    // leaves 1.23 in use. isVersion() must come before the comparison, which takes digits for
    // granted.
    if (minimum && isVersion(*minimum) && compareVersions(*minimum, kBaseApiVersion) > 0) version_ = *minimum;
  }

  const std::string& Host() const override { return address_.given; }
  const std::string& ApiVersion() const override { return version_; }

  // The copy keeps the canceller, so a stop still cuts its requests, and shares the Podman flag,
  // so what either client learns holds for both.
  std::shared_ptr<Client> WithTimeout(std::chrono::milliseconds timeout) const override {
    return std::make_shared<EngineClient>(address_, version_, tls_, timeout, canceller_, podman_);
  }

  // Null takes the copy out of the group. The run's clean-up client is made so, because its
  // requests must still go out after the run has cancelled the others.
  std::shared_ptr<Client> WithCanceller(std::shared_ptr<Canceller> canceller) const override {
    return std::make_shared<EngineClient>(address_, version_, tls_, timeout_, std::move(canceller), podman_);
  }

  util::Result<std::vector<ImageSummary>> ImageList() override {
    auto body = call(http::verb::get, versioned("/images/json"));
    if (!body) return body.error();
    auto value = parseJson(*body);
    if (!value) return value.error();
    std::vector<ImageSummary> images;
    // A null list is an empty one, not an undecodable answer.
    if (value->is_null()) return images;
    if (!value->is_array()) return undecodable("the image list is not an array");
    for (const json::value& entry : value->get_array()) {
      ImageSummary image;
      // An image without tags has null or nothing here; it stays in the list with no tags.
      if (const json::value* tags = Member(entry, "RepoTags"); tags && tags->is_array()) {
        for (const json::value& tag : tags->get_array()) {
          if (!tag.is_string()) return undecodable("RepoTags holds a value that is not a string");
          image.repoTags.emplace_back(tag.get_string());
        }
      }
      images.push_back(std::move(image));
    }
    return images;
  }

  util::Result<bool> ImageExists(const std::string& reference) override {
    auto body = call(http::verb::get, versioned("/images/" + urlEncode(reference) + "/json"), "",
                     "Error: No such image: " + reference);
    if (!body) {
      // Only a 404 means that the image is not there. Any other failure is passed on, so that a
      // daemon in trouble is not mistaken for a missing image.
      if (IsNotFound(body.error())) return false;
      return body.error();
    }
    return true;
  }

  util::Result<std::unique_ptr<JsonStream>> ImagePull(const std::string& image) override {
    // A good status says only that the pull has begun; progress and later failures arrive as
    // messages in the returned stream, which the caller has to read to its end.
    return stream(http::verb::post, versioned("/images/create?fromImage=" + urlEncode(withoutTag(image))),
                  {{"X-Registry-Auth", std::string(kEmptyRegistryAuth)}});
  }

  util::Result<std::string> NetworkCreate(const std::string& name,
                                          const std::map<std::string, std::string>& labels) override {
    // An internal network has no way out to the outside, so it links its containers with each
    // other and gives them no further access.
    json::object request{{"Name", name}, {"Internal", true}};
    if (!labels.empty()) request["Labels"] = labelObject(labels);
    auto body = call(http::verb::post, versioned("/networks/create"), json::serialize(request));
    if (!body) return body.error();
    return idOf(*body);
  }

  util::Status NetworkConnect(const std::string& networkId, const std::string& containerId) override {
    // The flag is false until some answer has carried Podman's header, so the check costs a Docker
    // user no extra request. negotiate() gives the first chance to learn it, where it runs.
    if (*podman_) {
      auto state = ContainerInspectById(containerId);
      // When the inspect itself fails, the connect is sent all the same and the daemon's answer to
      // it becomes the result.
      if (state && state->paused) {
        return util::Error("it is paused, and Podman leaves a paused container that it attaches to a network unusable",
                           boost::system::error_code(1, keptCategory()));
      }
    }
    json::object request{{"Container", containerId}};
    return status(call(http::verb::post, versioned("/networks/" + urlEncode(networkId) + "/connect"),
                       json::serialize(request)));
  }

  util::Status NetworkDisconnect(const std::string& networkId, const std::string& containerId,
                                 bool force) override {
    // The same check as in NetworkConnect(), with the opposite outcome for the caller: here the
    // container is still on the network afterwards, which IsKeptPaused() tells.
    if (*podman_) {
      auto state = ContainerInspectById(containerId);
      if (state && state->paused) {
        return util::Error("it is paused, and Podman leaves a paused container unusable once it is detached; "
                           "once it is unpaused, the next run's start-up clean-up detaches it",
                           boost::system::error_code(1, keptCategory()));
      }
    }
    json::object request{{"Container", containerId}, {"Force", force}};
    return status(call(http::verb::post, versioned("/networks/" + urlEncode(networkId) + "/disconnect"),
                       json::serialize(request)));
  }

  util::Result<NetworkInspect> NetworkInspectById(const std::string& networkId) override {
    auto body = call(http::verb::get, versioned("/networks/" + urlEncode(networkId)), "",
                     "Error: No such network: " + networkId);
    if (!body) return body.error();
    auto value = parseJson(*body);
    if (!value) return value.error();
    NetworkInspect inspect;
    if (const json::value* containers = Member(*value, "Containers"); containers && containers->is_object()) {
      // The object's keys are the container IDs; the details under them are not read.
      for (const auto& entry : containers->get_object()) inspect.containers.emplace_back(entry.key());
    }
    return inspect;
  }

  util::Result<std::vector<NetworkSummary>> NetworkList(const std::string& labelKey) override {
    // The filter holds the label's key alone, which matches networks carrying that label with any
    // value. The labels are returned so the caller can look at the values.
    auto value = listing("/networks?filters=" + filterText("label", labelKey));
    if (!value) return value.error();
    std::vector<NetworkSummary> networks;
    for (const json::value& entry : *value) {
      NetworkSummary network;
      auto id = stringMember(entry, "Id");
      if (!id) return id.error();
      auto name = stringMember(entry, "Name");
      if (!name) return name.error();
      auto labels = labelsOf(Member(entry, "Labels"));
      if (!labels) return labels.error();
      networks.push_back({std::move(*id), std::move(*name), std::move(*labels)});
    }
    return networks;
  }

  util::Result<std::vector<ContainerSummary>> ContainerListAll(const std::string& filterKey,
                                                               const std::string& filterValue) override {
    // With all=1 stopped containers are listed too. The filter's value is sent as it stands, where
    // ContainerList() turns a name into an exact pattern.
    auto value = listing("/containers/json?all=1&filters=" + filterText(filterKey, filterValue));
    if (!value) return value.error();
    std::vector<ContainerSummary> containers;
    for (const json::value& entry : *value) {
      ContainerSummary container;
      auto id = stringMember(entry, "Id");
      if (!id) return id.error();
      container.id = std::move(*id);
      // Only the first name is taken; an entry without names keeps an empty one.
      if (const json::value* names = Member(entry, "Names"); names && names->is_array() && !names->get_array().empty() &&
                                                             names->get_array()[0].is_string()) {
        container.name = withoutSlash(std::string(names->get_array()[0].get_string()));
      }
      auto labels = labelsOf(Member(entry, "Labels"));
      if (!labels) return labels.error();
      container.labels = std::move(*labels);
      auto state = stringMember(entry, "State");
      if (!state) return state.error();
      // A paused container counts as running, since its processes still exist. One in the state
      // "restarting" does not count here, though ContainerList() accepts it.
      container.running = *state == "running" || *state == "paused";
      containers.push_back(std::move(container));
    }
    return containers;
  }

  util::Status NetworkRemove(const std::string& networkId) override {
    return status(call(http::verb::delete_, versioned("/networks/" + urlEncode(networkId))));
  }

  util::Result<std::vector<std::string>> ContainerList(const std::string& filterKey,
                                                       const std::string& filterValue) override {
    // The daemon reads a name filter as a pattern that may match anywhere, so plain "web" would
    // bring in "web2" as well; "^/?web$" does not.
    const std::string sent = filterKey == "name" ? ExactNamePattern(filterValue) : filterValue;
    json::object filters{{filterKey, json::object{{sent, true}}}};
    // Podman leaves paused containers out of a list without all=1, where
    // Docker counts them as running; the states are picked here instead.
    auto body = call(http::verb::get, versioned("/containers/json?all=1&filters=" +
                                                urlEncode(json::serialize(filters)) + "&limit=0"));
    if (!body) return body.error();
    auto value = parseJson(*body);
    if (!value) return value.error();
    std::vector<std::string> ids;
    if (value->is_null()) return ids;
    if (!value->is_array()) return undecodable("the container list is not an array");
    for (const json::value& entry : value->get_array()) {
      // Read before the ID, so entries in other states, such as "exited" or "created", are dropped
      // without looking further at them.
      auto state = stringMember(entry, "State");
      if (!state) return state.error();
      // Without a state (an engine that does not say) it is taken, as the
      // list without all=1 would have.
      if (!state->empty() && *state != "running" && *state != "paused" && *state != "restarting") continue;
      auto id = stringMember(entry, "Id");
      if (!id) return id.error();
      ids.push_back(std::move(*id));
    }
    return ids;
  }

  util::Result<ContainerInspect> ContainerInspectById(const std::string& id) override {
    // `id` may be a name too, as the daemon takes either in this path. Fields that the answer
    // lacks keep the defaults of ContainerInspect, while text fields and labels of the wrong type
    // fail the whole call.
    auto body = call(http::verb::get, versioned("/containers/" + urlEncode(id) + "/json"), "",
                     "Error: No such container: " + id);
    if (!body) return body.error();
    auto value = parseJson(*body);
    if (!value) return value.error();
    ContainerInspect inspect;
    auto name = stringMember(*value, "Name");
    if (!name) return name.error();
    inspect.name = withoutSlash(*name);
    const json::value* settings = Member(*value, "NetworkSettings");
    const json::value* networks = settings ? Member(*settings, "Networks") : nullptr;
    if (networks && networks->is_object()) {
      // Set even when the object is empty, so that a container on no network can be told from an
      // answer that says nothing about networks.
      inspect.hasNetworkSettings = true;
      for (const auto& [name, entry] : networks->get_object()) {
        auto ip = stringMember(entry, "IPAddress");
        if (!ip) return ip.error();
        // Keyed by network name. The address is empty while the container has none there, for
        // instance when it is stopped, so a caller must check for that before using it.
        inspect.networkIPs[std::string(name)] = std::move(*ip);
      }
    }
    if (const json::value* state = Member(*value, "State"); state && state->is_object()) {
      if (const json::value* running = Member(*state, "Running"); running && running->is_bool()) {
        inspect.running = running->get_bool();
      }
      if (const json::value* paused = Member(*state, "Paused"); paused && paused->is_bool()) {
        inspect.paused = paused->get_bool();
      }
      // A container without a health check has no such object, and `health` then stays at its
      // default.
      if (const json::value* health = Member(*state, "Health"); health && health->is_object()) {
        auto status = stringMember(*health, "Status");
        if (!status) return status.error();
        inspect.health = std::move(*status);
      }
    }
    const json::value* config = Member(*value, "Config");
    // Guarded because the answer may have no "Config": labelsOf() takes the null as no labels.
    auto labels = labelsOf(config ? Member(*config, "Labels") : nullptr);
    if (!labels) return labels.error();
    inspect.labels = std::move(*labels);
    if (config) {
      auto stopSignal = stringMember(*config, "StopSignal");
      if (!stopSignal) return stopSignal.error();
      inspect.stopSignal = std::move(*stopSignal);
    }
    return inspect;
  }

  util::Result<std::string> ContainerCreateFrom(const ContainerCreate& request) override {
    json::array cmd;
    for (const auto& arg : request.cmd) cmd.emplace_back(arg);
    json::object exposed;
    // The API writes a set as an object with empty values: {"80/tcp":{}}.
    for (const auto& port : request.exposedPorts) exposed[port] = json::object();
    json::object bindings;
    for (const auto& [port, list] : request.portBindings) {
      json::array entries;
      for (const auto& b : list) entries.emplace_back(json::object{{"HostIp", b.hostIp}, {"HostPort", b.hostPort}});
      bindings[port] = std::move(entries);
    }
    json::object body{{"Image", request.image},
                      {"Cmd", std::move(cmd)},
                      {"ExposedPorts", std::move(exposed)},
                      {"HostConfig", json::object{{"PortBindings", std::move(bindings)}}}};
    // Labels and environment are left out when empty rather than sent as empty values.
    if (!request.labels.empty()) body["Labels"] = labelObject(request.labels);
    if (!request.env.empty()) {
      json::array env;
      for (const auto& entry : request.env) env.emplace_back(entry);
      body["Env"] = std::move(env);
    }
    auto answer = call(http::verb::post, versioned("/containers/create"), json::serialize(body));
    // The container now exists but does not run; it takes ContainerStart() to run it, and its ID
    // is needed for that and for removing it.
    if (!answer) return answer.error();
    return idOf(*answer);
  }

  util::Status ContainerStart(const std::string& id) override {
    // A container that already runs answers 304, which statusOk() takes as success, so starting
    // twice is no error.
    return status(call(http::verb::post, versioned("/containers/" + urlEncode(id) + "/start")));
  }

  util::Status ContainerKill(const std::string& id) override {
    // Without a signal in the request the daemon sends SIGKILL. A container that is not running
    // gives an error.
    return status(call(http::verb::post, versioned("/containers/" + urlEncode(id) + "/kill")));
  }

  util::Status ContainerRemove(const std::string& id) override {
    // force=1 has the daemon kill a running container first, so no ContainerKill() is needed
    // before it.
    return status(call(http::verb::delete_, versioned("/containers/" + urlEncode(id) + "?force=1")));
  }

  util::Result<std::unique_ptr<JsonStream>> Events() override {
    // Without a start time the daemon sends events from now on. A caller that also needs the
    // present state therefore subscribes first and lists afterwards, as ContainerRun's set-up
    // does.
    return stream(http::verb::get, versioned("/events"));
  }

  util::Result<std::unique_ptr<JsonStream>> EventsOf(const std::vector<std::string>& types) override {
    json::object kinds;
    // Several values of one filter are alternatives: {"type":{"service":true,"node":true}} lets
    // both kinds through.
    for (const auto& type : types) kinds[type] = true;
    return stream(http::verb::get,
                  versioned("/events?filters=" + urlEncode(json::serialize(json::object{{"type", std::move(kinds)}}))));
  }

  util::Result<SwarmState> SwarmInfo() override {
    auto value = swarmJson("/info");
    if (!value) return value.error();
    auto state = ReadSwarmState(*value);
    if (!state) return undecodable(state.error().Message());
    // Read after the request, not before: the answer to it may be the very one that shows the
    // daemon to be Podman.
    state->podman = *podman_;
    return state;
  }

  util::Result<std::vector<Service>> ServiceList(const std::string& key, const std::string& value) override {
    auto answer = swarmJson("/services?filters=" + filterText(key, value));
    if (!answer) return answer.error();
    auto services = ReadServices(*answer);
    if (!services) return undecodable(services.error().Message());
    return services;
  }

  util::Result<std::vector<Task>> TaskList(const std::string& serviceId) override {
    // Both filters must hold. The desired state is what the swarm aims for, so a task that is
    // still starting is listed as well, and whether it runs has to be read from the task itself.
    json::object filters{{"service", json::object{{serviceId, true}}},
                         {"desired-state", json::object{{"running", true}}}};
    auto answer = swarmJson("/tasks?filters=" + urlEncode(json::serialize(filters)));
    if (!answer) return answer.error();
    auto tasks = ReadTasks(*answer);
    if (!tasks) return undecodable(tasks.error().Message());
    return tasks;
  }

  util::Result<NetworkDetail> NetworkDetailById(const std::string& networkId) override {
    auto answer = swarmJson("/networks/" + urlEncode(networkId), "Error: No such network: " + networkId);
    if (!answer) return answer.error();
    auto detail = ReadNetworkDetail(*answer);
    if (!detail) return undecodable(detail.error().Message());
    return detail;
  }

 private:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // The array a listing answers; null reads as empty.
  util::Result<json::array> listing(const std::string& path) const {
    auto body = call(http::verb::get, versioned(path));
    if (!body) return body.error();
    auto value = parseJson(*body);
    if (!value) return value.error();
    if (value->is_null()) return json::array();
    if (!value->is_array()) return undecodable("the listing is not an array");
    // Moved out of the parsed value, which is dropped here, instead of copying the whole list.
    return std::move(value->get_array());
  }

  // With no base path and version 1.23, "/events" becomes "/v1.23/events". `path` must start with
  // a slash and have its parts encoded already.
  std::string versioned(const std::string& path) const { return address_.basePath + "/v" + version_ + path; }

  // A Swarm request's answer, parsed; see Client.
  util::Result<json::value> swarmJson(const std::string& path, const std::string& notFound = "") const {
    // Raises the version for this one request and leaves version_ alone: a client on 1.23 asks
    // under /v1.25, one on 1.44 stays on /v1.44. Other requests keep the version that was agreed
    // or set.
    const std::string version =
        compareVersions(version_, kSwarmApiVersion) < 0 ? std::string(kSwarmApiVersion) : version_;
    auto body = call(http::verb::get, address_.basePath + "/v" + version + path, "", notFound);
    if (!body) return body.error();
    return parseJson(*body);
  }

  std::string hostHeader() const {
    // A socket address has no host name, but HTTP/1.1 requires the header, so a fixed word fills
    // it.
    if (address_.kind != DaemonAddress::Kind::kTcp) return "docker";
    bool v6 = address_.host.find(':') != std::string::npos;
    // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port
    // 2375 gives "[::1]:2375".
    return (v6 ? "[" + address_.host + "]" : address_.host) + ":" + address_.port;
  }

  util::Result<std::unique_ptr<HttpResponse>> send(http::verb method, std::string target, std::string jsonBody,
                                                   Headers headers) const {
    // Spares a cancelled group the dial. A cancel that comes just after this check is still
    // caught, because the connection enrols with the canceller, which then ends it at once.
    if (canceller_ && canceller_->Cancelled()) return cancelledText();
    // One deadline, counted from here, covers connecting, sending and reading the answer; it is
    // not renewed between these steps.
    auto connection = Dial(address_, tls_, Connection::Clock::now() + timeout_, canceller_);
    if (!connection) return deadlineText(connection.error());
    HttpRequest request{method, std::move(target), hostHeader(), std::move(jsonBody), std::move(headers)};
    auto response = RoundTrip(std::move(*connection), request);
    if (!response) return deadlineText(response.error());
    // Podman marks every answer of its service so.
    if ((*response)->HasHeader("Libpod-Api-Version")) *podman_ = true;
    return response;
  }

  static bool changes(http::verb method) { return method != http::verb::get && method != http::verb::head; }

  // A request past its deadline, or cancelled, says so in words of its own.
  util::Error deadlineText(const util::Error& error) const {
    // The code alone is not enough: an aborted operation is worded as a cancelled request only
    // when the group really was cancelled.
    if (error.Code() == boost::asio::error::operation_aborted && canceller_ && canceller_->Cancelled()) {
      return cancelledText();
    }
    if (error.Code() != DeadlineExceededCode()) return error;
    // The time-out's code is kept under the new words, so that IsDeadlineExceeded() still
    // recognises it.
    return util::Error("The Docker daemon at " + address_.given + " did not answer within " +
                           durationText(timeout_) + ".",
                       error.Code());
  }

  util::Error cancelledText() const {
    // Carries the code that IsCancelled() looks for, whether the request was stopped before it was
    // sent or in the middle.
    return util::Error("The request to the Docker daemon at " + address_.given + " was cancelled.",
                       boost::asio::error::operation_aborted);
  }

  // The body of a successful answer. A 404 gives `notFound` where one is given.
  util::Result<std::string> call(http::verb method, std::string target, std::string jsonBody = "",
                                 const std::string& notFound = "") const {
    // Declared first so that it lives until the body has been read: a POST counts as a change in
    // flight for the whole exchange, and a stop can tell that it may have been half done. A GET
    // counts nothing.
    Canceller::Request counted(canceller_.get(), changes(method));
    auto response = send(method, std::move(target), std::move(jsonBody), {});
    if (!response) return response.error();
    // Read before the status is looked at, because a refusal's body holds the daemon's
    // explanation.
    auto body = (*response)->ReadAll();
    if (!body) return deadlineText(body.error());
    unsigned code = (*response)->Status();
    // `notFound` replaces the daemon's wording but keeps the 404 in the code, so IsNotFound()
    // works either way.
    if (code == 404 && !notFound.empty()) return util::Error(notFound, daemonCode(404));
    if (!statusOk(code)) return daemonError(**response, std::move(*body));
    return body;
  }

  // Until its header has come; the stream's caller ends it after that.
  util::Result<std::unique_ptr<JsonStream>> stream(http::verb method, std::string target, Headers headers = {}) const {
    // Counted only until this method returns. What the daemon still does while the stream is read,
    // such as the rest of a pull, no longer shows as a change in flight.
    Canceller::Request counted(canceller_.get(), changes(method));
    auto response = send(method, std::move(target), "", std::move(headers));
    if (!response) return response.error();
    // A refusal is an ordinary short answer, so it is read whole while the deadline still holds.
    if (!statusOk((*response)->Status())) {
      auto body = (*response)->ReadAll();
      if (!body) return body.error();
      return daemonError(**response, std::move(*body));
    }
    (*response)->ClearDeadline();
    // Without a deadline the stream may stay silent for as long as nothing happens, as events do.
    // Cancelling the group can still end it while its connection lives.
    return std::unique_ptr<JsonStream>(std::make_unique<HttpJsonStream>(std::move(*response)));
  }

  // For requests whose answer has no body worth reading: success drops it, and an error passes
  // through unchanged with its code.
  static util::Status status(const util::Result<std::string>& result) {
    if (!result) return result.error();
    return {};
  }

  const DaemonAddress address_;
  std::string version_;  // set before the client is shared, read-only afterwards
  const std::shared_ptr<boost::asio::ssl::context> tls_;  // null without TLS
  // Applies to each request by itself and is also the figure named in the time-out's message.
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<Canceller> canceller_;  // null: requests end only at their deadline
  // Shared by the clients made from this one: some answer came from Podman.
  const std::shared_ptr<std::atomic<bool>> podman_;
};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  // Unset and empty are the same to the callers, so an empty DOCKER_HOST leads to the default
  // host, and an empty DOCKER_API_VERSION to negotiation.
  return value ? value : "";
}

}  // namespace

std::string ExactNamePattern(std::string_view name) {
  // The daemon's names start with "/", Podman's do not; one typed with it
  // is the same name.
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // Anchored at both ends, with the slash optional so that it fits both daemons: "web.1" and
  // "/web.1" both give "^/?web\.1$".
  std::string pattern = "^/?";
  for (char c : name) {
    // Characters with a meaning in a pattern are escaped, as the name is meant literally; an
    // unescaped dot in "web.1" would also match "web-1".
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

util::Result<std::shared_ptr<Client>> Client::FromEnvironment(std::shared_ptr<Canceller> canceller) {
  auto certs = TlsFolder(environment("DOCKER_CERT_PATH"), environment("DOCKER_TLS_VERIFY"), environment(kHomeVariable));
  if (!certs) return certs.error();
  Config config{environment("DOCKER_HOST"), environment("DOCKER_API_VERSION"), std::move(*certs)};
  // Set before New(), which may already send the version request, so that a stop can cut that one
  // too.
  config.canceller = std::move(canceller);
  return New(std::move(config));
}

unsigned DaemonStatus(const util::Error& error) {
  // 0 stands for an error that is not a daemon's answer, such as a time-out or a refused
  // connection. The category must be checked first, since the same number in another category
  // means something else.
  return error.Code().category() == daemonCategory() ? static_cast<unsigned>(error.Code().value()) : 0;
}

bool IsNotFound(const util::Error& error) { return DaemonStatus(error) == 404; }

bool IsNotConnected(const util::Error& error) {
  // The daemon answers 500 with only its words for this one.
  return DaemonStatus(error) != 0 && error.Message().find(" is not connected to ") != std::string::npos;
}

bool IsKeptPaused(const util::Error& error) { return error.Code().category() == keptCategory(); }

bool IsDeadlineExceeded(const util::Error& error) { return error.Code() == DeadlineExceededCode(); }

bool IsCancelled(const util::Error& error) { return error.Code() == boost::asio::error::operation_aborted; }

util::Result<std::shared_ptr<Client>> Client::New(Config config) {
  // Must come before the comparison below, which turns characters into numbers without checking
  // them. An empty version is allowed and means that it is negotiated.
  if (!config.apiVersion.empty() && !isVersion(config.apiVersion)) {
    return util::Error("DOCKER_API_VERSION `" + config.apiVersion + "` is not an API version such as " +
                       std::string(kBaseApiVersion));
  }
  if (!config.apiVersion.empty() && compareVersions(config.apiVersion, kOldestApiVersion) < 0) {
    return util::Error("DOCKER_API_VERSION " + config.apiVersion +
                       " is older than this program supports: it needs API version " +
                       std::string(kOldestApiVersion) + " or later");
  }
  // A certificate folder is what turns TLS on; without one the context stays null and connections
  // are plain.
  bool tls = !config.certPath.empty();
  auto address = ParseHost(config.host.empty() ? std::string(kDefaultHost) : config.host, tls);
  if (!address) return address.error();
  std::shared_ptr<boost::asio::ssl::context> context;
  if (tls) {
    auto made = MakeTlsContext(config.certPath);
    if (!made) return made.error();
    context = std::move(*made);
  }
  // Noted now, because the version is moved into the client on the next line and could not be
  // tested afterwards.
  bool negotiate = config.apiVersion.empty();
  auto client = std::make_shared<EngineClient>(std::move(*address), std::move(config.apiVersion), std::move(context),
                                               config.timeout, std::move(config.canceller));
  // Done while this function holds the sole reference: version_ has no lock, so it must not change
  // once other threads can use the client. A failed negotiation does not fail New().
  if (negotiate) client->negotiate();
  return std::shared_ptr<Client>(std::move(client));
}

}  // namespace portlark::docker
