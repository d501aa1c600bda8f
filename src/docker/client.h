// A client of the Docker Engine API, made from the environment
// (DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH, DOCKER_TLS_VERIFY). One client is shared
// by every thread: each request uses a connection of its own, so requests
// may run concurrently. Every request has a deadline (Config::timeout, 30 s
// unless set); the bodies of streamed answers (pull progress, events) have
// none once their header has come, and are ended with JsonStream::Cancel.
//
// Errors carry the texts that are shown to the user unchanged:
//   Cannot connect to the Docker daemon at <host>. Is the docker daemon running?
//   An error occurred trying to connect: <cause>
//   Error response from daemon: <daemon's message>
//   Error: No such container: <id>      (404 on a container inspect)
//   Error: No such network: <id>        (404 on a network inspect)
//   Error: No such image: <reference>   (404 on an image inspect, where it is an error)
//   The Docker daemon at <host> did not answer within <time>.
//   The request to the Docker daemon at <host> was cancelled.   (Canceller)
// Beside the text, an error of the daemon carries its HTTP status as its
// code (DaemonStatus), so that callers can tell kinds apart without reading
// the words.
#pragma once

#include "docker/canceller.h"
#include "docker/swarm.h"
#include "util/result.h"

#include <boost/json/value.hpp>

#include <chrono>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portlark::docker {

// How to reach the daemon.
struct Config {
  std::string host;        // "unix:///var/run/docker.sock", "tcp://h:p", "npipe:////./pipe/docker_engine";
                           // empty: the system's default (unix socket, or the named pipe on Windows)
  std::string apiVersion;  // empty: ask the daemon once (see New)
  std::string certPath;    // empty: no TLS; else a folder with ca.pem, cert.pem and key.pem
  // How long one request may take, from dialling to the last byte of its
  // answer (to the header, for streamed answers).
  std::chrono::milliseconds timeout{kDefaultTimeout};
  // The group of the client's requests, the version check made by New()
  // included (none when null); see Client::WithCanceller.
  std::shared_ptr<Canceller> canceller{};

  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};
};

// The HTTP status of an error that the daemon answered with; 0 for every
// other error (no answer, a cut answer, one that does not decode).
unsigned DaemonStatus(const util::Error& error);
// The daemon's name filter for exactly `name`: an anchored pattern,
// "^/?<name>$", with the pattern's special characters escaped; a leading "/"
// of `name` is dropped.
std::string ExactNamePattern(std::string_view name);
// Whether the object named in the request does not exist (the daemon's 404).
bool IsNotFound(const util::Error& error);
// Whether a disconnect failed only because the container is not attached to
// the network (any more).
bool IsNotConnected(const util::Error& error);
// Whether an attach or a detach was not sent because the container is
// paused and the engine is Podman, which leaves a paused container that it
// attaches or detaches unusable (every later command on it fails). The
// container is left as it was.
bool IsKeptPaused(const util::Error& error);
// Whether the request ran past its deadline.
bool IsDeadlineExceeded(const util::Error& error);
// Whether the request was ended, or never sent, because it was cancelled
// (Canceller, JsonStream::Cancel).
bool IsCancelled(const util::Error& error);

struct ImageSummary {
  std::vector<std::string> repoTags;
};

struct NetworkInspect {
  std::vector<std::string> containers;  // identifiers of the attached containers
};

struct ContainerInspect {
  std::string name;                               // Name, without its leading "/"
  bool hasNetworkSettings = false;                // NetworkSettings.Networks present and not null
  std::map<std::string, std::string> networkIPs;  // network name -> IPAddress
  std::map<std::string, std::string> labels;      // Config.Labels
  std::string stopSignal;                         // Config.StopSignal as written; empty when not set
  bool running = false;                           // State.Running
  bool paused = false;                            // State.Paused
  std::string health;                             // State.Health.Status; empty without a health check
};

// One entry of a listing of networks or of containers: what start-up's
// clean-up needs to judge whose it is.
struct NetworkSummary {
  std::string id;
  std::string name;
  std::map<std::string, std::string> labels;
};

struct ContainerSummary {
  std::string id;
  std::string name;  // the first of Names, without its leading "/"
  std::map<std::string, std::string> labels;
  bool running = false;  // State is "running" (or "paused", which still holds its ports)
};

struct PortBinding {
  std::string hostIp;
  std::string hostPort;
};

struct ContainerCreate {
  std::string image;
  std::vector<std::string> cmd;
  std::vector<std::string> exposedPorts;                         // "8080/tcp"
  std::map<std::string, std::vector<PortBinding>> portBindings;  // "8080/tcp" -> bindings
  std::map<std::string, std::string> labels;                     // left out when empty
  std::vector<std::string> env;                                  // "NAME=value"; left out when empty
};

// The values of a streamed answer (pull progress, events), read one by one
// as they arrive; never buffered whole.
class JsonStream {
 public:
  virtual ~JsonStream() = default;
  // The next value; nullopt when the stream ended cleanly; an error when it
  // was cut or its text is not well-formed JSON.
  virtual util::Result<std::optional<boost::json::value>> Next() = 0;
  // Closes the connection; Next() fails afterwards. Idempotent. Not
  // concurrently with Next().
  virtual void Close() = 0;
  // Ends a Next() in progress, and every later one, with an error. Safe from
  // any thread for as long as the stream exists.
  virtual void Cancel() = 0;
};

class Client {
 public:
  // From DOCKER_HOST (default unix:///var/run/docker.sock; on Windows the
  // named pipe), DOCKER_API_VERSION and the TLS folder (TlsFolder in
  // host.h: DOCKER_CERT_PATH, or with DOCKER_TLS_VERIFY the client's default
  // ~/.docker), its requests in `canceller`'s group (see Config::canceller).
  // A DOCKER_HOST without "://" fails with "unable to parse docker host
  // `<value>`"; a TLS folder without its files with "Could not read TLS
  // file <path>: ...".
  static util::Result<std::shared_ptr<Client>> FromEnvironment(std::shared_ptr<Canceller> canceller = nullptr);
  // A DOCKER_API_VERSION that is not a version ("1.41"), or one older than
  // 1.21 ("DOCKER_API_VERSION <v> is older than this program supports: it
  // needs API version 1.21 or later"), fails before any request is made. Without an API version, GET /version is asked once: the version used is
  // 1.23, or the daemon's MinAPIVersion where that is higher; 1.23 when the
  // request fails or is cancelled. Fails only for a host that cannot be parsed or TLS files
  // that cannot be read; an unreachable daemon shows on the first request.
  static util::Result<std::shared_ptr<Client>> New(Config config);

  virtual ~Client() = default;

  // The daemon address as shown in the "Cannot connect" text.
  virtual const std::string& Host() const = 0;
  virtual const std::string& ApiVersion() const = 0;
  // A client of the same daemon and version whose requests end after
  // `timeout` instead, for paths that must finish in a given time. It keeps
  // this client's canceller.
  virtual std::shared_ptr<Client> WithTimeout(std::chrono::milliseconds timeout) const = 0;
  // A client of the same daemon, version and deadline whose requests belong
  // to `canceller`'s group (none when null), so that another thread can end
  // them.
  virtual std::shared_ptr<Client> WithCanceller(std::shared_ptr<Canceller> canceller) const = 0;

  // GET /images/json
  virtual util::Result<std::vector<ImageSummary>> ImageList() = 0;
  // GET /images/{reference}/json: whether the daemon has an image by that
  // reference, resolved as the daemon resolves it (Podman lists a locally
  // built "a/b:latest" as "localhost/a/b:latest" and still finds it so).
  // False for the daemon's 404; an error for anything else.
  virtual util::Result<bool> ImageExists(const std::string& reference) = 0;
  // POST /images/create?fromImage=<repository> with an empty registry
  // credential; a tag in `image` is dropped, since all tags are pulled. A
  // stream of progress values.
  virtual util::Result<std::unique_ptr<JsonStream>> ImagePull(const std::string& image) = 0;
  // POST /networks/create {"Name":..., "Internal":true, "Labels":...}
  // (Labels left out when empty); the new network's Id.
  virtual util::Result<std::string> NetworkCreate(const std::string& name,
                                                  const std::map<std::string, std::string>& labels = {}) = 0;
  // GET /networks?filters={"label":{"<labelKey>":true}}: the networks that
  // carry the label, with any value.
  virtual util::Result<std::vector<NetworkSummary>> NetworkList(const std::string& labelKey) = 0;
  // POST /networks/{id}/connect {"Container":...}. On Podman a paused
  // container is not attached (IsKeptPaused): "it is paused, and Podman
  // leaves a paused container that it attaches to a network unusable".
  virtual util::Status NetworkConnect(const std::string& networkId, const std::string& containerId) = 0;
  // POST /networks/{id}/disconnect {"Container":..., "Force":...}. On
  // Podman (an engine whose answers carry Libpod-Api-Version) the container
  // is inspected first, and a paused one is not detached (IsKeptPaused):
  // "it is paused, and Podman leaves a paused container unusable once it is
  // detached; once it is unpaused, the next run's start-up clean-up
  // detaches it".
  virtual util::Status NetworkDisconnect(const std::string& networkId, const std::string& containerId,
                                         bool force) = 0;
  // GET /networks/{id}; 404 gives "Error: No such network: <id>".
  virtual util::Result<NetworkInspect> NetworkInspectById(const std::string& networkId) = 0;
  // DELETE /networks/{id}
  virtual util::Status NetworkRemove(const std::string& networkId) = 0;
  // GET /containers/json?all=1&filters={"<key>":{"<value>":true}}&limit=0;
  // the Ids of the containers that run, paused and restarting ones included
  // (as Docker's list without all=1 counts them; Podman's leaves paused ones
  // out). The daemon matches "id" as a prefix, "label" as key or key=value,
  // and "name" as a pattern: `filterValue` is sent as ExactNamePattern, so
  // "name" selects the container of exactly that name.
  virtual util::Result<std::vector<std::string>> ContainerList(const std::string& filterKey,
                                                               const std::string& filterValue) = 0;
  // GET /containers/json?all=1&filters={"<key>":{"<value>":true}}: every
  // container the filter selects, running or not ("label" and a key: those
  // that carry the label; "network" and an Id: those attached to it).
  virtual util::Result<std::vector<ContainerSummary>> ContainerListAll(const std::string& filterKey,
                                                                       const std::string& filterValue) = 0;
  // GET /containers/{id}/json; 404 gives "Error: No such container: <id>".
  virtual util::Result<ContainerInspect> ContainerInspectById(const std::string& id) = 0;
  // POST /containers/create; the new container's Id.
  virtual util::Result<std::string> ContainerCreateFrom(const ContainerCreate& request) = 0;
  // POST /containers/{id}/start
  virtual util::Status ContainerStart(const std::string& id) = 0;
  // POST /containers/{id}/kill (the daemon's default signal)
  virtual util::Status ContainerKill(const std::string& id) = 0;
  // DELETE /containers/{id}?force=1 (stopped first when running)
  virtual util::Status ContainerRemove(const std::string& id) = 0;
  // GET /events; an endless stream of event values.
  virtual util::Result<std::unique_ptr<JsonStream>> Events() = 0;
  // GET /events?filters={"type":{"<type>":true,...}}: only the events about
  // those kinds of object ("service", "node").
  virtual util::Result<std::unique_ptr<JsonStream>> EventsOf(const std::vector<std::string>& types) = 0;

  // The Swarm requests are sent with API version 1.25 at least (services
  // with their task template's networks, attachable networks), or the
  // client's own when it is higher.
  //
  // GET /info: where this daemon stands in a swarm (SwarmState::podman from
  // the answer's headers).
  virtual util::Result<SwarmState> SwarmInfo() = 0;
  // GET /services?filters={"<key>":{"<value>":true}}: "name" lists the
  // services whose name begins with `value`, "id" those whose ID does.
  virtual util::Result<std::vector<Service>> ServiceList(const std::string& key, const std::string& value) = 0;
  // GET /tasks?filters={"service":{"<serviceId>":true},"desired-state":{"running":true}}:
  // the tasks of the service that the swarm wants running (whatever state
  // they are in now).
  virtual util::Result<std::vector<Task>> TaskList(const std::string& serviceId) = 0;
  // GET /networks/{id or name}; 404 gives "Error: No such network: <id>".
  virtual util::Result<NetworkDetail> NetworkDetailById(const std::string& networkId) = 0;
};

}  // namespace portlark::docker
