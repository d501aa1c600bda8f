/*
 * Lets tests use a real Docker daemon, mostly through the docker command line, and takes back what
 * they made there. A probe, cached for the process, pings the daemon over a raw socket, or through
 * the command line when a certificate folder is set. RunDocker turns a child process into a status
 * and two texts, and runChecked turns those into a value or an error. Images and containers are
 * recorded under one mutex as they are made, and Cleanup works through those lists when the guard
 * is destroyed. Separate helpers drive Podman's health checks and run a dockerd private to one
 * test.
 */
#include "support/real_engine.h"

#include "support/build_paths.h"
#include "support/process.h"
#include "util/util.h"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <csignal>

namespace portlark::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultHost = "unix:///var/run/docker.sock";
// Applies to each blocking socket call, not to the whole ping, so a daemon that answers in small
// pieces can take longer.
constexpr int kPingTimeoutSeconds = 5;

// Strips the end only: leading blanks and trailing tabs stay.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Picks the most telling text for an error message: standard error, else standard output, else the
// bare status, so a silent failure with status 3 reads "exit status 3".
std::string describe(const DockerCommandResult& r) {
  std::string text = trim(r.err);
  if (text.empty()) text = trim(r.out);
  // -1000 marks a wait that ran out, and PrivateDaemon::Stop tests for the same value. It is
  // checked before the empty-text case, so a silent timeout is not reported as an exit status.
  if (r.status == -1000) return "timed out: " + text;
  return text.empty() ? "exit status " + std::to_string(r.status) : text;
}

// Tells "the object is not there" from other failures by the wording on standard error, since the
// exit status alone does not. Exists and Cleanup depend on these two phrases.
bool notFound(const DockerCommandResult& r) {
  std::string err = r.err;
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 can have.
  std::transform(err.begin(), err.end(), err.begin(), [](unsigned char c) { return std::tolower(c); });
  return err.find("no such") != std::string::npos || err.find("not found") != std::string::npos;
}

// The docker command line from PATH; empty when there is none.
const std::string& dockerCommand() {
  // Searched on the first call and kept, so a later change of PATH has no effect in this process.
  static const std::string path = [] {
    const char* env = std::getenv("PATH");
    // The fallback folders serve only when PATH is unset. A PATH that is set but empty yields no
    // folders, hence an empty result.
    std::stringstream dirs(env ? env : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      if (dir.empty()) continue;
      fs::path candidate = fs::path(dir) / "docker";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::string();
  }();
  return path;
}

// Asks for /_ping on a connected socket and judges the status line alone. Empty means a 200; other
// outcomes come back as text, a convention that the ping functions and probe() pass on unchanged.
std::string statusLineVerdict(int fd) {
  const std::string request = "GET /_ping HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL makes a connection closed by the peer an error here; otherwise SIGPIPE would end
  // the test process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::string("sending GET /_ping: ") + std::strerror(errno);
  }
  std::string answer;
  char buf[512];
  // One recv may bring only part of the line, so reading goes on until the first line end. The
  // size limit stops a peer that never sends one.
  while (answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Covers a closed connection, an error and a timeout alike; whatever arrived before is still
    // judged below.
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  std::string line = answer.substr(0, answer.find("\r\n"));
  // In "HTTP/1.1 200 OK" the status code fills positions 9 to 11, so the line needs at least 12
  // characters. The minor version digit is not checked.
  if (line.rfind("HTTP/1.", 0) == 0 && line.size() >= 12 && line.compare(9, 3, "200") == 0) return {};
  return line.empty() ? "no answer to GET /_ping" : "GET /_ping answered \"" + line + "\"";
}

// Must run before connect: on Linux the send timeout bounds connect too, and the receive timeout
// keeps a frozen daemon, which accepts but never answers, from blocking the ping for good.
void setTimeouts(int fd) {
  timeval tv{kPingTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string pingUnix(const std::string& path) {
  sockaddr_un addr{};
  // Uses >= to leave room for the terminating zero: with Linux's 108-byte sun_path, 107 characters
  // fit and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return "socket path too long: " + path;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // SOCK_CLOEXEC keeps the descriptor out of child processes that another thread may start
  // meanwhile.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  setTimeouts(fd);
  std::string verdict;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The message is built before close(), which may change errno.
    verdict = "connecting to " + path + ": " + std::strerror(errno);
  } else {
    verdict = statusLineVerdict(fd);
  }
  ::close(fd);
  return verdict;
}

std::string pingTcp(const std::string& hostPort) {
  // The last colon separates the port, since an IPv6 host has colons itself: "[::1]:2375" splits
  // into "[::1]" and "2375".
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return "no port in " + hostPort;
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  // getaddrinfo wants an IPv6 address without its brackets, so "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The zeroed family field means unspecified, so both IPv4 and IPv6 addresses may be returned.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return "resolving " + hostPort + ": " + ::gai_strerror(rc);
  }
  // Stands only if no socket could be opened for any address; otherwise the latest attempt's
  // verdict replaces it.
  std::string verdict = "no address for " + hostPort;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    setTimeouts(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      verdict = "connecting to " + hostPort + ": " + std::strerror(errno);
    } else {
      verdict = statusLineVerdict(fd);
    }
    ::close(fd);
    // An empty verdict is success, so the remaining addresses are not tried.
    if (verdict.empty()) break;
  }
  ::freeaddrinfo(found);
  return verdict;
}

// The command line is checked first because the guard's operations need it even where a raw ping
// would succeed.
std::string probe() {
  if (dockerCommand().empty()) return "the docker command is not installed";
  std::string host = RealEngineHost();
  if (const char* certs = std::getenv("DOCKER_CERT_PATH"); certs && *certs) {
    // TLS: let the command line, which knows the certificates, ask.
    auto r = RunDocker({"version", "--format", "{{.Server.APIVersion}}"}, std::chrono::seconds(10));
    return r.status == 0 ? std::string() : describe(r);
  }
  if (host.rfind("unix://", 0) == 0) return pingUnix(host.substr(7));
  if (host.rfind("tcp://", 0) == 0) return pingTcp(host.substr(6));
  return "unsupported DOCKER_HOST " + host;
}

}  // namespace

// Reads the environment on each call, so it follows a changed DOCKER_HOST, while the verdict in
// RealEngineUnavailable stays that of the first probe.
std::string RealEngineHost() {
  const char* host = std::getenv("DOCKER_HOST");
  return host && *host ? host : kDefaultHost;
}

const std::string& RealEngineUnavailable() {
  static const std::string why = probe();
  return why;
}

bool RealEngineRequired() {
  const char* v = std::getenv("PORTLARK_REQUIRE_DOCKER");
  return v && std::string(v) == "1";
}

// Failures to run come back as a status too: 127 when there is no docker command, -1 with the
// exception's text when the child could not be run or waited for. Callers need only compare the
// status with 0.
DockerCommandResult RunDocker(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  DockerCommandResult result;
  if (dockerCommand().empty()) {
    result.status = 127;
    result.err = "the docker command is not installed";
    return result;
  }
  std::vector<std::string> argv{dockerCommand()};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    ChildProcess child(argv);
    ProcessResult r = child.Wait(timeout);
    result.status = r.status;
    result.out = std::move(r.out);
    result.err = std::move(r.err);
  } catch (const std::exception& e) {
    result.status = -1;
    result.err = e.what();
  }
  return result;
}

bool RealEngineIsPodman() {
  const char* engine = std::getenv("PORTLARK_ENGINE");
  return engine && std::string(engine) == "podman";
}

// Without Podman, or without a command in PORTLARK_PODMAN, no thread is started and the destructor
// has nothing to join.
HealthCheckDriver::HealthCheckDriver(std::string id, std::chrono::milliseconds interval) {
  const char* podman = std::getenv("PORTLARK_PODMAN");
  if (!RealEngineIsPodman() || !podman || !*podman) return;
  // The thread owns copies of the id and the command, so it does not depend on the caller's
  // strings or on the environment staying unchanged.
  thread_ = std::thread([this, id = std::move(id), interval, command = std::string(podman)] {
    std::unique_lock hold(lock_);
    while (!stopping_) {
      // Released while the command runs, so that the destructor can set stopping_ meanwhile. It
      // still waits for that run to end, which the command's own timeout bounds.
      hold.unlock();
      try {
        // Its status (healthy or not) is the container's to report.
        (void)ChildProcess({command, "healthcheck", "run", id}).Wait(std::chrono::seconds(30));
      } catch (const std::exception&) {
      }
      hold.lock();
      // The predicate ends the wait at once when stopping_ was set during the command, and ignores
      // spurious wake-ups. The interval counts from the end of one check to the start of the next.
      stop_.wait_for(hold, interval, [&] { return stopping_; });
    }
  });
}

HealthCheckDriver::~HealthCheckDriver() {
  {
    // Setting the flag under the lock keeps it from changing between the thread's check and its
    // wait, where the notification would be lost.
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (thread_.joinable()) thread_.join();
}

RealEngine::RealEngine() = default;

RealEngine::~RealEngine() { Cleanup(); }

std::string RealEngine::UniqueName(const std::string& prefix) {
  // Shared by all guards in the process, so two names differ here even if their random parts were
  // equal; the random part separates processes.
  static std::atomic<unsigned> counter{0};
  return "portlark-test-" + prefix + "-" + util::RandomChars(8) + std::to_string(counter++);
}

// Runs docker with the default timeout and puts the command line into the error. Output is trimmed
// because docker ends an Id with a newline, which would spoil it as a later argument.
util::Result<std::string> RealEngine::runChecked(const std::vector<std::string>& args) {
  auto r = RunDocker(args);
  std::string joined = "docker";
  for (const auto& a : args) joined += " " + a;
  if (r.status != 0) return util::Error(joined + ": " + describe(r));
  return trim(r.out);
}

util::Result<std::string> RealEngine::BuildImage(const std::string& tag, const std::string& dockerfile,
                                                 const std::vector<ContextFile>& files) {
  char tmpl[] = "/tmp/portlark-image-XXXXXX";
  if (!::mkdtemp(tmpl)) return util::Error(std::string("mkdtemp: ") + std::strerror(errno));
  fs::path dir = tmpl;
  // Declared before the first file is written, so the context folder goes on each return path. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removeDir{dir};

  std::error_code ec;
  for (const auto& f : files) {
    fs::path target = dir / f.name;
    fs::create_directories(target.parent_path(), ec);
    if (!f.sourcePath.empty()) {
      if (!fs::copy_file(f.sourcePath, target, fs::copy_options::overwrite_existing, ec)) {
        return util::Error("copying " + f.sourcePath + ": " + ec.message());
      }
    } else {
      std::ofstream(target, std::ios::binary) << f.content;
    }
    if (f.executable) {
      fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec, ec);
    }
  }
  // Written after the context files, so the `dockerfile` argument wins over a context file of the
  // same name.
  std::ofstream(dir / "Dockerfile") << dockerfile;

  // A tag is tracked before the build so that a build which tagged and then
  // failed is still cleaned up.
  TrackImage(tag);
  // The Id that --quiet prints is dropped: callers get the tag, which is also what Cleanup
  // removes.
  auto built = runChecked({"build", "--quiet", "--tag", tag, dir.string()});
  if (!built) return built.error();
  return tag;
}

util::Result<std::string> RealEngine::BusyboxImage() {
  // Held through the whole build, so a second thread waits and then gets the finished tag instead
  // of building again. BuildImage takes lock_ inside this one; code holding lock_ must therefore
  // never take buildLock_.
  std::lock_guard<std::mutex> hold(buildLock_);
  if (!busybox_.empty()) return busybox_;
  std::string source;
  for (const char* p : {"/bin/busybox", "/usr/bin/busybox"}) {
    if (::access(p, X_OK) == 0) {
      source = p;
      break;
    }
  }
  if (source.empty()) return util::Error("busybox is not installed (Debian's busybox-static)");
  ContextFile binary;
  binary.name = "busybox";
  binary.sourcePath = source;
  binary.executable = true;
  // The random tag keeps guards from removing each other's image. An image FROM scratch has no
  // shared libraries, which is why the binary must be static.
  auto tag = BuildImage("portlark-test/busybox:" + util::RandomChars(12),
                        "FROM scratch\nCOPY busybox /bin/busybox\nENTRYPOINT [\"/bin/busybox\"]\n", {binary});
  if (!tag) return tag.error();
  // Set only after success, so a failed build is tried again on the next call.
  busybox_ = *tag;
  return busybox_;
}

util::Result<std::string> RealEngine::RunContainer(const ContainerOptions& options) {
  // Docker reads what follows the image as the container's command, so the options must all come
  // before it. --detach makes docker print the new Id, which becomes the result.
  std::vector<std::string> args{"run", "--detach", "--pull", "never"};
  if (!options.name.empty()) args.insert(args.end(), {"--name", options.name});
  for (const auto& [key, value] : options.labels) args.insert(args.end(), {"--label", key + "=" + value});
  if (!options.network.empty()) args.insert(args.end(), {"--network", options.network});
  for (const auto& p : options.publish) args.insert(args.end(), {"--publish", p});
  args.push_back(options.image);
  args.insert(args.end(), options.command.begin(), options.command.end());
  auto id = runChecked(args);
  // With no name there is nothing to track here, as the failed command returned no Id.
  if (!id) {
    // A container can be left created when its start fails.
    if (!options.name.empty()) TrackContainer(options.name);
    return id.error();
  }
  TrackContainer(*id);
  return id;
}

util::Result<std::string> RealEngine::RunSleeper(const std::string& name,
                                                 const std::map<std::string, std::string>& labels) {
  auto image = BusyboxImage();
  if (!image) return image.error();
  ContainerOptions options;
  options.image = *image;
  options.name = name;
  options.labels = labels;
  // The image's entry point is busybox, so the command starts with the applet's name. The
  // container ends by itself after an hour.
  options.command = {"sleep", "3600"};
  return RunContainer(options);
}

util::Result<std::string> RealEngine::RunReplier(const std::string& reply, int port, const std::string& name,
                                                 const std::map<std::string, std::string>& labels) {
  auto image = BusyboxImage();
  if (!image) return image.error();
  ContainerOptions options;
  options.image = *image;
  options.name = name;
  options.labels = labels;
  // "-ll" keeps nc listening after each connection; -e takes the rest as the program.
  options.command = {"nc", "-ll", "-p", std::to_string(port), "-e", "/bin/busybox", "echo", reply};
  return RunContainer(options);
}

util::Result<std::string> RealEngine::Exec(const std::string& id, const std::vector<std::string>& command) {
  // docker exec does not go through the image's entry point, so busybox has to be named here.
  std::vector<std::string> args{"exec", id, "/bin/busybox"};
  args.insert(args.end(), command.begin(), command.end());
  // Calls RunDocker directly because runChecked would trim the output.
  auto r = RunDocker(args);
  if (r.status != 0) return util::Error("docker exec " + id + ": " + describe(r));
  return r.out;
}

util::Status RealEngine::KillContainer(const std::string& id) {
  auto r = runChecked({"kill", id});
  if (!r) return r.error();
  return {};
}

// The container stays on the tracked list; Cleanup later gets a "no such" answer for it and passes
// over that.
util::Status RealEngine::RemoveContainer(const std::string& id) {
  auto r = runChecked({"rm", "--force", "--volumes", id});
  if (!r) return r.error();
  return {};
}

util::Result<boost::json::value> RealEngine::Inspect(const std::string& kind, const std::string& id) {
  auto out = runChecked({kind, "inspect", id});
  if (!out) return out.error();
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(*out, ec);
  if (ec) return util::Error("docker " + kind + " inspect " + id + ": " + ec.message());
  // docker inspect prints an array even for one object, so the single element is unwrapped for the
  // caller.
  if (!parsed.is_array() || parsed.as_array().size() != 1) {
    return util::Error("docker " + kind + " inspect " + id + ": not one object");
  }
  return parsed.as_array()[0];
}

util::Result<bool> RealEngine::Exists(const std::string& kind, const std::string& id) {
  auto r = RunDocker({kind, "inspect", "--format", "{{.Id}}", id});
  if (r.status == 0) return true;
  if (notFound(r)) return false;
  return util::Error("docker " + kind + " inspect " + id + ": " + describe(r));
}

util::Result<bool> RealEngine::ContainerRunning(const std::string& id) {
  auto out = runChecked({"container", "inspect", "--format", "{{.State.Running}}", id});
  if (!out) return out.error();
  // An exact comparison works because runChecked has removed the newline after the template's
  // "true" or "false".
  return *out == "true";
}

void RealEngine::TrackContainer(const std::string& id) {
  std::lock_guard<std::mutex> hold(lock_);
  containers_.push_back(id);
}

void RealEngine::TrackNetwork(const std::string& id) {
  std::lock_guard<std::mutex> hold(lock_);
  networks_.push_back(id);
}

void RealEngine::TrackImage(const std::string& tag) {
  std::lock_guard<std::mutex> hold(lock_);
  images_.push_back(tag);
}

void RealEngine::Cleanup() {
  std::vector<std::string> containers, networks, images;
  {
    // The lists are taken over under the lock and worked through without it, so Track calls are
    // not held up by slow docker commands. A second call finds them empty.
    std::lock_guard<std::mutex> hold(lock_);
    containers.swap(containers_);
    networks.swap(networks_);
    images.swap(images_);
  }
  {
    std::lock_guard<std::mutex> hold(buildLock_);
    // The cached tag is about to be removed; if it stayed, the next BusyboxImage call would return
    // an image that is gone.
    busybox_.clear();
  }
  auto warn = [](const std::string& what, const DockerCommandResult& r) {
    std::cerr << "real engine clean-up: " << what << ": " << describe(r) << "\n";
  };
  // Containers go first because they hold on to their networks and images, whose removal docker
  // would otherwise refuse.
  for (const auto& id : containers) {
    auto r = RunDocker({"rm", "--force", "--volumes", id});
    if (r.status != 0 && !notFound(r)) warn("removing container " + id, r);
  }
  for (const auto& id : networks) {
    auto r = RunDocker({"network", "rm", id});
    if (r.status == 0 || notFound(r)) continue;
    // Something not made through this guard is still attached: detach it.
    auto attached = RunDocker({"network", "inspect", "--format", "{{range $k, $v := .Containers}}{{$k}} {{end}}", id});
    // The template prints the attached container Ids with blanks between them, which >> splits
    // again.
    std::stringstream ids(attached.out);
    std::string c;
    while (ids >> c) RunDocker({"network", "disconnect", "--force", id, c});
    r = RunDocker({"network", "rm", id});
    if (r.status != 0 && !notFound(r)) warn("removing network " + id, r);
  }
  for (const auto& tag : images) {
    auto r = RunDocker({"image", "rm", tag});
    if (r.status != 0 && !notFound(r)) warn("removing image " + tag, r);
  }
}

std::string BuildBalancerImage() {
  // The lock is between processes, through a file they all open. O_CLOEXEC matters: a descriptor
  // inherited by make's children would keep the lock held after the close below.
  int lock = ::open("/tmp/portlark-balancer-image.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  // Beside this build, so the default and sanitizer builds do not share it.
  const std::string staticDir = (fs::path(kProgram).parent_path() / "balancer-image").string();
  ChildProcess make({"/usr/bin/env", "make", "-C", PORTLARK_SOURCE_DIR, "image", "STATIC_DIR=" + staticDir});
  auto r = make.Wait(std::chrono::minutes(9));
  // Closing the descriptor releases the lock, so it comes after the wait for make.
  if (lock >= 0) ::close(lock);
  return r.status == 0 ? std::string() : "make image failed (" + std::to_string(r.status) + "):\n" + r.out + r.err;
}

namespace {

// Whether this thread's network namespace is another than the one this
// process was started in (its parent's), where a shared daemon's bridge
// lives.
bool inOwnNetworkNamespace() {
  // Each link reads like "net:[number]", and equal numbers mean the same namespace. thread-self is
  // used because a thread can move to another namespace alone. If either link cannot be read the
  // answer is no, which makes Start() refuse.
  std::error_code a, b;
  auto mine = fs::read_symlink("/proc/thread-self/ns/net", a);
  auto parent = fs::read_symlink("/proc/" + std::to_string(::getppid()) + "/ns/net", b);
  return !a && !b && mine != parent;
}

}  // namespace

PrivateDaemon::PrivateDaemon() {
  char tmpl[] = "/tmp/portlark-dockerd-XXXXXX";
  // A constructor has no status to return, so a failure leaves dir_ empty and Start() reports it.
  if (::mkdtemp(tmpl)) dir_ = tmpl;
}

PrivateDaemon::~PrivateDaemon() {
  (void)Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

util::Status PrivateDaemon::Start() {
  if (dir_.empty()) return util::Error("no folder for the private daemon");
  // A second daemon beside the shared one would take over its default
  // bridge (dockerd removes a "docker0" it does not use) and its firewall
  // chains.
  if (!inOwnNetworkNamespace()) return util::Error("the private daemon needs a network namespace of its own");
  // A daemon already held counts as started, with no second ping.
  if (dockerd_) return {};
  dockerd_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/env", "dockerd", "--data-root", dir_ + "/data", "--exec-root", dir_ + "/exec", "--pidfile",
      dir_ + "/dockerd.pid", "-H", DockerHost(), "--shutdown-timeout", "1"});
  const std::string socket = dir_ + "/docker.sock";
  // 240 rounds with pauses of 250 ms make about a minute, plus the time the pings take.
  for (int i = 0; i < 240; ++i) {
    // A dockerd that has exited will not come up, so its log is reported without waiting out the
    // loop.
    if (!dockerd_->Running()) break;
    // The socket file can exist before the daemon answers, so the ping decides.
    if (fs::exists(socket) && pingUnix(socket).empty()) return {};
    ::usleep(250 * 1000);
  }
  // Read before Stop(), which destroys the process object that holds the log.
  std::string log = dockerd_->Stderr();
  (void)Stop();
  // Keeps the end of the log, where the cause tends to be: 5000 characters start at 2000, while
  // 800 are kept whole.
  return util::Error("dockerd did not come up: " + log.substr(log.size() > 3000 ? log.size() - 3000 : 0));
}

util::Status PrivateDaemon::Stop() {
  if (!dockerd_) return {};
  // A frozen daemon would never take the SIGTERM.
  dockerd_->Signal(SIGCONT);
  dockerd_->Signal(SIGTERM);
  auto r = dockerd_->Wait(std::chrono::seconds(60));  // killed by its PID after that
  // Dropped even after a timeout, so that Start() can launch a new daemon.
  dockerd_.reset();
  if (r.status == -1000) return util::Error("dockerd did not stop within a minute");
  return {};
}

void PrivateDaemon::Signal(int sig) {
  if (dockerd_) dockerd_->Signal(sig);
}

util::Status PrivateDaemon::Restart() {
  // A failed stop is returned without starting again. Otherwise Start() reuses dir_, and with it
  // the data root and the socket path.
  if (auto stopped = Stop(); !stopped) return stopped;
  return Start();
}

}  // namespace portlark::testing
