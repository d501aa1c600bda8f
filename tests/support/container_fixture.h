// Shared by the container-mode tests: a fake Docker Engine scripted for a
// whole container-mode run, and a fake of the balancer container's update
// port that records the updates the event monitor posts.
#pragma once

#include "support/fake_engine.h"
#include "support/portable.h"
#include "support/process.h"
#include "support/sockets.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace portlark::testing {

inline constexpr const char* kBalancerId = "balancer-1";
inline constexpr const char* kNetworkId = "net-1";

// Polls `done` every few milliseconds until it holds or `timeout` passes.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The stop signals a test can send to a child here: Ctrl-C on Windows,
// where Wine cannot send Ctrl-Break and a console's close is a test of its
// own.
#if defined(_WIN32)
inline const std::vector<int> kStopSignals = {SIGINT};
#else
inline const std::vector<int> kStopSignals = {SIGINT, SIGTERM};
#endif

// The status of a process that `sig` ended by its default action: -sig on
// POSIX; on Windows STATUS_CONTROL_C_EXIT, which Wine reports as 0.
inline int EndedBySignal(int sig) {
#if defined(_WIN32)
  (void)sig;
  return RunningUnderWine() ? 0 : static_cast<int>(0xC000013AL);
#else
  return -sig;
#endif
}

#if !defined(_WIN32)
// Whether process `pid` catches signal `sig` now, from the SigCgt mask in
// /proc/<pid>/status (Linux).
inline bool Catches(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (sig - 1)) & 1u;
  }
  return false;
}

// Waits until the program's interrupt trap is armed: SIGINT and SIGTERM are
// caught. Before that they would end it by their default action.
inline bool WaitUntilTrapped(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return Eventually([&] { return Catches(pid, SIGINT) && Catches(pid, SIGTERM); }, timeout);
}
#endif

// The lines of a captured standard error, each without its time stamp
// ("YYYY/MM/DD HH:MM:SS ", 20 characters).
inline std::vector<std::string> LogLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  return lines;
}

// A fake of the balancer container's update service: an HTTP server on
// `address`:`port` that records every update (POST) and answers it with the
// status that `answer` gives (200 when there is none). `answer` runs on the
// connection's own thread and may block, for example to hold a request back.
// A GET (the program asking whether the service answers yet) is answered
// 200 at once and only counted. The first `dropFirst` connections are taken
// and ended before any answer, as Docker's proxy does while the program in
// the container does not listen yet: closed, or reset when `reset`.
class FakeUpdatePort {
 public:
  struct Post {
    std::string method;
    std::string target;
    std::string contentType;
    std::string authorization;  // "" when the request had none
    std::string body;
  };
  using Answer = std::function<unsigned(const Post&)>;

  FakeUpdatePort(const std::string& address, int port, Answer answer = {}, int dropFirst = 0, bool reset = false)
      : answer_(std::move(answer)), dropFirst_(dropFirst), reset_(reset) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    endpoint_ = asio::ip::tcp::endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port));
    acceptor_.open(endpoint_.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint_, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_ = ec.message();
      return;
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeUpdatePort() {
    if (acceptThread_.joinable()) {
      stopping_ = true;
      boost::asio::io_context ioc;
      boost::asio::ip::tcp::socket wake(ioc);
      boost::system::error_code ec;
      wake.connect(endpoint_, ec);
      acceptThread_.join();
    }
    {
      std::lock_guard lock(mu_);
      for (auto fd : open_) ShutdownBoth(static_cast<NativeSocket>(fd));
    }
    for (auto& t : connections_) t.join();
  }

  // Empty when listening; else why not.
  const std::string& Error() const { return error_; }

  std::vector<Post> Posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  bool WaitForPosts(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return posts_.size() >= n; });
  }
  // The GETs answered, and the connections ended unanswered, so far.
  int Gets() const {
    std::lock_guard lock(mu_);
    return gets_;
  }
  int Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  void acceptLoop() {
    while (true) {
      boost::asio::ip::tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      if (ec) continue;
      std::lock_guard lock(mu_);
      if (dropped_ < dropFirst_) {
        ++dropped_;
        if (reset_) socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
        continue;
      }
      open_.insert(socket.native_handle());
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      if (req.method() == http::verb::get) {
        {
          std::lock_guard lock(mu_);
          ++gets_;
        }
        http::response<http::string_body> res{http::status::ok, 11};
        res.keep_alive(req.keep_alive());
        res.body() = "[]";
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec || !req.keep_alive()) break;
        continue;
      }
      Post post{std::string(req.method_string()), std::string(req.target()),
                std::string(req[http::field::content_type]), std::string(req[http::field::authorization]),
                req.body()};
      {
        std::lock_guard lock(mu_);
        posts_.push_back(post);
      }
      changed_.notify_all();
      unsigned status = answer_ ? answer_(post) : 200;
      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    std::lock_guard lock(mu_);
    open_.erase(socket.native_handle());
  }

  Answer answer_;
  const int dropFirst_;
  const bool reset_;
  std::string error_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  boost::asio::ip::tcp::endpoint endpoint_;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Post> posts_;           // guarded by mu_
  int gets_ = 0;                      // guarded by mu_
  int dropped_ = 0;                   // guarded by mu_
  std::set<boost::asio::ip::tcp::socket::native_handle_type> open_;  // guarded by mu_
  std::vector<std::thread> connections_;  // guarded by mu_ while accepting
};

// A container the fake engine knows: listed when `running`, answered on
// inspect, and shown on the private network with `ip` once it was connected
// to it (unless `onNetwork` is off).
struct FakeContainer {
  std::string id;
  std::string ip;
  std::map<std::string, std::string> labels{};
  bool running = true;
  bool onNetwork = true;
  bool paused = false;
  std::string health{};  // empty: no health check
};

// A fake engine that answers everything a successful container-mode run
// asks for: the balancer image is present, the network "net-1" is created,
// the balancer container "balancer-1" is created and started, each event
// stream request is held open for the test (`Events()`), and the network's
// tear-down, the kill and the removal succeed. Like the engine's port
// publishing, each balancer container's update port is served (on
// 127.0.0.1 unless told otherwise) from its create request on (a FakeUpdatePort that answers 200), unless the
// test serves it itself (ServeUpdatePorts(false)). Tests override single
// answers with Engine().On().
class ContainerModeEngine {
 public:
  ContainerModeEngine() : next_(StreamHandle::Make()) {
    engine_.On("GET", "/images/json", Reply::Json(200, R"([{"RepoTags":["zerevant/portlark:latest"]}])"));
    engine_.On("POST", "/networks/create", [this](const EngineRequest& r) {
      auto body = r.Json();
      std::lock_guard lock(mu_);
      if (body.is_object() && body.as_object().contains("Name") && body.at("Name").is_string()) {
        networkName_ = std::string(body.at("Name").as_string());
      }
      return Reply::Json(201, R"({"Id":"net-1","Warning":""})");
    });
    engine_.On("GET", "/containers/json", [this](const EngineRequest&) {
      boost::json::array list;
      std::lock_guard lock(mu_);
      for (const auto& id : order_) {
        if (containers_.at(id).running && id.rfind("balancer-", 0) != 0) list.push_back(boost::json::object{{"Id", id}});
      }
      return Reply::Json(200, boost::json::serialize(list));
    });
    engine_.OnRegex("GET", "/containers/[^/]+/json", [this](const EngineRequest& r) { return inspect(r); });
    engine_.On("POST", "/networks/net-1/connect", [this](const EngineRequest& r) {
      std::lock_guard lock(mu_);
      if (auto refused = refusedConnects_.find(containerOf(r)); refused != refusedConnects_.end()) return refused->second;
      connected_.insert(containerOf(r));
      return Reply::Json(200, "{}");
    });
    engine_.On("POST", "/networks/net-1/disconnect", [this](const EngineRequest& r) {
      std::lock_guard lock(mu_);
      connected_.erase(containerOf(r));
      return Reply::Json(200, "{}");
    });
    // balancer-1, then balancer-2 for one made in its place, and so on.
    engine_.On("POST", "/containers/create", [this](const EngineRequest& r) {
      std::lock_guard lock(mu_);
      if (servesUpdatePorts_) {
        if (int port = updatePortIn(r.Json()); port != 0) {
          updatePorts_.push_back(std::make_unique<FakeUpdatePort>(updateAddress_, port));
        }
      }
      const std::string id = "balancer-" + std::to_string(++balancers_);
      FakeContainer b{id, "10.0.0.250"};
      if (!containers_.count(id)) order_.push_back(id);
      containers_[id] = b;
      return Reply::Json(201, R"({"Id":")" + id + R"(","Warnings":[]})");
    });
    engine_.OnRegex("POST", "/containers/balancer-[0-9]+/start", [](const EngineRequest&) { return Reply::Raw(204, "", ""); });
    engine_.OnRegex("POST", "/containers/balancer-[0-9]+/kill", [](const EngineRequest&) { return Reply::Raw(204, "", ""); });
    engine_.OnRegex("DELETE", "/containers/balancer-[0-9]+", [](const EngineRequest&) { return Reply::Raw(204, "", ""); });
    engine_.On("GET", "/events", [this](const EngineRequest&) {
      std::lock_guard lock(mu_);
      served_ = next_;
      next_ = StreamHandle::Make();
      return Reply::Held(served_);
    });
    // Nothing left by earlier runs.
    engine_.On("GET", "/networks", Reply::Json(200, "[]"));
    engine_.On("GET", "/networks/net-1", Reply::Json(200, R"({"Id":"net-1","Containers":{"balancer-1":{}}})"));
    engine_.On("DELETE", "/networks/net-1", Reply::Raw(204, "", ""));
  }

  FakeEngine& Engine() { return engine_; }
  // Whether the engine serves each balancer container's update port; before
  // the run, for a test that serves it itself.
  // The engine's own are served on `address`, where the program posts.
  void ServeUpdatePorts(bool serve, std::string address = "127.0.0.1") {
    std::lock_guard lock(mu_);
    servesUpdatePorts_ = serve;
    updateAddress_ = std::move(address);
  }
  // The event stream served last; before the first request, the one the
  // next request will get (what is pushed to it waits for that request).
  StreamHandle& Events() {
    std::lock_guard lock(mu_);
    return served_ ? *served_ : *next_;
  }
  // The one the next event stream request will get.
  StreamHandle& NextEvents() {
    std::lock_guard lock(mu_);
    return *next_;
  }

  // Adds the container, or replaces what the engine knows of it.
  void Add(FakeContainer c) {
    std::lock_guard lock(mu_);
    if (!containers_.count(c.id)) order_.push_back(c.id);
    containers_[c.id] = std::move(c);
  }
  // Every connect of the container to the private network gets `reply`
  // (a refusal, or none at all) and attaches nothing.
  void RefuseConnect(const std::string& id, Reply reply) {
    std::lock_guard lock(mu_);
    refusedConnects_[id] = std::move(reply);
  }
  // As after "docker rm -f": no longer listed, inspected or attached.
  void Remove(const std::string& id) {
    std::lock_guard lock(mu_);
    containers_.erase(id);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    connected_.erase(id);
  }
  // As a detach that the daemon carried out: no longer attached to net-1.
  void Disconnect(const std::string& id) {
    std::lock_guard lock(mu_);
    connected_.erase(id);
  }
  // Whether the container is attached to net-1 now.
  bool Connected(const std::string& id) const {
    std::lock_guard lock(mu_);
    return connected_.count(id) > 0;
  }
  // Changes a known container; false when there is none.
  bool Change(const std::string& id, const std::function<void(FakeContainer&)>& change) {
    std::lock_guard lock(mu_);
    auto found = containers_.find(id);
    if (found == containers_.end()) return false;
    change(found->second);
    return true;
  }

  std::vector<std::string> Env() const {
    return {"DOCKER_HOST=" + engine_.DockerHost(), "DOCKER_API_VERSION=1.41", "DOCKER_CERT_PATH="};
  }

  std::unique_ptr<ChildProcess> Run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, Env());
  }

  // "METHOD route" of every request so far, in the order of arrival.
  std::vector<std::string> Routes() const {
    std::vector<std::string> out;
    for (const auto& r : engine_.Requests()) out.push_back(r.method + " " + r.route);
    return out;
  }
  // The monitor's routes: those after set-up (the balancer container's
  // start), up to a reconnection of the event stream (empty before set-up
  // is over).
  std::vector<std::string> RoutesAfterEvents() const {
    auto all = Routes();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] != "POST /containers/balancer-1/start") continue;
      auto end = std::find(all.begin() + static_cast<long>(i) + 1, all.end(), std::string("GET /events"));
      return {all.begin() + static_cast<long>(i) + 1, end};
    }
    return {};
  }

  size_t Count(std::string_view method, std::string_view route) const {
    return engine_.Requests(method, route).size();
  }
  bool WaitFor(std::string_view method, std::string_view route, size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return Eventually([&] { return Count(method, route) >= n; }, timeout);
  }

  // The `n`th create request's body; null before it arrived.
  boost::json::value CreateRequest(size_t n = 0) const {
    auto r = engine_.Requests("POST", "/containers/create");
    return r.size() <= n ? boost::json::value() : r[n].Json();
  }
  // The update token the `n`th balancer container was given in its
  // environment ("PORTLARK_UPDATE_TOKEN=<token>", the one entry); "" when
  // its create request carried none, or other entries beside it.
  std::string UpdateToken(size_t n = 0) const {
    auto body = CreateRequest(n);
    const auto* env = body.is_object() ? body.as_object().if_contains("Env") : nullptr;
    if (!env || !env->is_array() || env->as_array().size() != 1 || !env->as_array()[0].is_string()) return {};
    std::string entry(env->as_array()[0].as_string());
    const std::string prefix = "PORTLARK_UPDATE_TOKEN=";
    return entry.rfind(prefix, 0) == 0 ? entry.substr(prefix.size()) : std::string();
  }

  // The host port that the program published the update port of the `n`th
  // balancer container on, once its create request has arrived; 0 when it
  // did not.
  int UpdatePort(size_t n = 0) const {
    if (!WaitFor("POST", "/containers/create", n + 1)) return 0;
    return updatePortIn(CreateRequest(n));
  }
  std::string NetworkName() const {
    std::lock_guard lock(mu_);
    return networkName_;
  }

 private:
  // The host port of a create request's update port binding; 0 for none.
  static int updatePortIn(const boost::json::value& body) {
    const auto* port = body.is_object() ? body.as_object().if_contains("HostConfig") : nullptr;
    try {
      return port ? std::stoi(std::string(port->at("PortBindings").at("9923/tcp").at(0).at("HostPort").as_string())) : 0;
    } catch (...) {
      return 0;
    }
  }

  static std::string containerOf(const EngineRequest& r) {
    auto body = r.Json();
    if (!body.is_object() || !body.as_object().contains("Container") || !body.at("Container").is_string()) return "";
    return std::string(body.at("Container").as_string());
  }

  Reply inspect(const EngineRequest& r) {
    const std::string id = r.route.substr(std::string("/containers/").size(),
                                          r.route.size() - std::string("/containers/").size() - std::string("/json").size());
    std::lock_guard lock(mu_);
    auto found = containers_.find(id);
    if (found == containers_.end()) return Reply::Json(404, R"({"message":"No such container: )" + id + "\"}");
    const auto& c = found->second;
    boost::json::object labels;
    for (const auto& [k, v] : c.labels) labels[k] = v;
    boost::json::object networks{{"bridge", boost::json::object{{"IPAddress", "172.17.0.9"}}}};
    if (c.onNetwork && connected_.count(id) && !networkName_.empty()) networks[networkName_] = boost::json::object{{"IPAddress", c.ip}};
    boost::json::object state{{"Running", c.running}, {"Paused", c.paused}};
    if (!c.health.empty()) state["Health"] = boost::json::object{{"Status", c.health}};
    boost::json::object answer{{"Id", c.id},
                               {"Config", boost::json::object{{"Labels", labels}}},
                               {"State", state},
                               {"NetworkSettings", boost::json::object{{"Networks", networks}}}};
    return Reply::Json(200, boost::json::serialize(answer));
  }

  mutable std::mutex mu_;
  std::shared_ptr<StreamHandle> next_;    // guarded by mu_
  std::shared_ptr<StreamHandle> served_;  // guarded by mu_
  std::string networkName_;                         // guarded by mu_
  std::vector<std::string> order_;                  // guarded by mu_
  std::map<std::string, FakeContainer> containers_;  // guarded by mu_
  std::set<std::string> connected_;                 // guarded by mu_; attached to net-1
  std::map<std::string, Reply> refusedConnects_;    // guarded by mu_
  int balancers_ = 0;                               // guarded by mu_; created so far
  bool servesUpdatePorts_ = true;                   // guarded by mu_
  std::string updateAddress_ = "127.0.0.1";         // guarded by mu_
  std::vector<std::unique_ptr<FakeUpdatePort>> updatePorts_;  // guarded by mu_; served for the balancer containers
  // Last, so that it is destroyed first: its thread runs the handlers above
  // until then.
  FakeEngine engine_;
};

// The same for a container-mode run `p` of the fake engine `e`. Windows has
// no view of another process's signal handlers; the program arms its trap
// before its first request, so the first request to arrive shows it armed.
inline bool WaitUntilTrapped(const ChildProcess& p, const ContainerModeEngine& e,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
#if defined(_WIN32)
  (void)p;
  return Eventually([&] { return !e.Routes().empty(); }, timeout);
#else
  (void)e;
  return WaitUntilTrapped(p.Pid(), timeout);
#endif
}

// One event value as the daemon sends it: the legacy fields and the
// current ones.
inline std::string ContainerEvent(const std::string& action, const std::string& id) {
  boost::json::object e{{"status", action},
                        {"id", id},
                        {"from", "busybox"},
                        {"Type", "container"},
                        {"Action", action},
                        {"Actor", boost::json::object{{"ID", id}, {"Attributes", boost::json::object{{"name", "x"}}}}},
                        {"scope", "local"},
                        {"time", 1700000000},
                        {"timeNano", 1700000000000000000}};
  return boost::json::serialize(e) + "\n";
}

// A one-shot latch for holding an answer back.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until Open(), at most `timeout`; whether it was opened.
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Connects to 127.0.0.1:port (or `host`) and reads until the other side
// closes; what came, without its line feed. Empty when the connection
// failed or nothing came within a few seconds.
inline std::string ask(int port, const boost::asio::ip::address& host = boost::asio::ip::address_v4::loopback()) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::string got;
  socket.async_connect({host, static_cast<unsigned short>(port)},
                       [&](const boost::system::error_code& ec) {
                         if (!ec) asio::async_read(socket, asio::dynamic_buffer(got), [](auto&&...) {});
                       });
  io.run_for(std::chrono::seconds(5));
  while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
  return got;
}

// Asks until every reply in `want` has come back (bounded); the replies seen.
inline std::set<std::string> askUntilAll(int port, const std::set<std::string>& want, int attempts = 120) {
  std::set<std::string> seen;
  for (int i = 0; i < attempts; ++i) {
    std::string r = ask(port);
    if (!r.empty()) seen.insert(r);
    bool all = true;
    for (const auto& w : want) all = all && seen.count(w);
    if (all) break;
    if (r.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return seen;
}

// n consecutive replies, leaving out failed connections (bounded).
inline std::vector<std::string> replies(int port, size_t n) {
  std::vector<std::string> out;
  for (size_t tries = 0; out.size() < n && tries < n * 5; ++tries) {
    std::string r = ask(port);
    if (!r.empty()) out.push_back(r);
  }
  return out;
}

}  // namespace portlark::testing
