// Tests against a real Docker Engine: whether one is reachable, small local
// images built FROM scratch (never pulled), containers to attach, and a guard
// that removes every object a test made, also when the test fails.
//
// The daemon is the one DOCKER_HOST names, else unix:///var/run/docker.sock.
// Objects are made with the `docker` command line, which reads the same
// environment. Linux only, like the rest of the test support. A test moved
// into a network namespace of its own (UsePrivateNetwork) still reaches a
// daemon on a unix socket, but not the ports that containers publish.
#pragma once

#include "support/process.h"
#include "util/result.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace portlark::testing {

// DOCKER_HOST, or the default socket when it is unset or empty.
std::string RealEngineHost();

// Empty when the daemon answered GET /_ping with 200; otherwise why not. Asked
// once per process.
const std::string& RealEngineUnavailable();

// PORTLARK_REQUIRE_DOCKER=1: a test that needs the daemon fails instead of
// being skipped when none is reachable (CI sets it).
bool RealEngineRequired();

// Skips the current test (or fails it, see RealEngineRequired) when no daemon
// is reachable. Use at the top of a test body or in a fixture's SetUp().
#define PORTLARK_NEED_REAL_ENGINE()                                                        \
  do {                                                                                     \
    if (const std::string& portlarkWhy = ::portlark::testing::RealEngineUnavailable();     \
        !portlarkWhy.empty()) {                                                            \
      if (::portlark::testing::RealEngineRequired()) {                                     \
        FAIL() << "PORTLARK_REQUIRE_DOCKER=1 but no Docker Engine: " << portlarkWhy;       \
      }                                                                                    \
      GTEST_SKIP() << "no Docker Engine: " << portlarkWhy;                                 \
    }                                                                                      \
  } while (0)

struct DockerCommandResult {
  int status = 0;  // as ChildProcess reports it; 0 is success
  std::string out;
  std::string err;
};

// Runs `docker <args...>` and waits for it (killing it after `timeout`).
DockerCommandResult RunDocker(const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// One file of an image's build context.
struct ContextFile {
  std::string name;        // path inside the context
  std::string sourcePath;  // copied from here when not empty
  std::string content;     // else written with this text
  bool executable = false;
};

struct ContainerOptions {
  std::string image;  // a reference the daemon has; never pulled
  std::string name;   // empty: the daemon picks one
  std::map<std::string, std::string> labels;
  std::string network;                 // --network; empty: the default bridge
  std::vector<std::string> publish;    // --publish values
  std::vector<std::string> command;    // after the image (the busybox applet and its arguments)
};

// Scoped guard over the objects of one test. Every object made through it,
// and every object handed to a Track* call, is removed by Cleanup(), which
// the destructor calls: containers first (forcibly, with their volumes), then
// networks (detaching whatever is still attached), then image tags. Failures
// to remove are written to standard error, not raised. Thread-safe.
class RealEngine {
 public:
  RealEngine();
  ~RealEngine();
  RealEngine(const RealEngine&) = delete;
  RealEngine& operator=(const RealEngine&) = delete;

  // "portlark-test-<prefix>-<random>", unique to this guard and call.
  std::string UniqueName(const std::string& prefix);

  // Builds an image tagged `tag` from `dockerfile` and `files`; the tag is
  // tracked. On failure: the command's output.
  util::Result<std::string> BuildImage(const std::string& tag, const std::string& dockerfile,
                                       const std::vector<ContextFile>& files);
  // An image of the host's static busybox alone (FROM scratch, entry point
  // /bin/busybox), tagged "portlark-test/busybox:<random>"; built once per
  // guard. The applets are its commands: {"sleep", "3600"}, {"httpd", ...}.
  util::Result<std::string> BusyboxImage();

  // `docker run --detach --pull never ...`; the new container's full Id,
  // tracked.
  util::Result<std::string> RunContainer(const ContainerOptions& options);
  // A busybox container that sleeps until it is stopped.
  util::Result<std::string> RunSleeper(const std::string& name = "",
                                       const std::map<std::string, std::string>& labels = {});
  // A busybox container that answers every TCP connection on `port` with
  // `reply` and a newline, then closes it. It may take a moment to listen.
  util::Result<std::string> RunReplier(const std::string& reply, int port = 80, const std::string& name = "",
                                       const std::map<std::string, std::string>& labels = {});

  // `docker exec` of a busybox applet in a running container; its standard
  // output, untrimmed. An error when it exits with a status other than 0.
  util::Result<std::string> Exec(const std::string& id, const std::vector<std::string>& command);

  util::Status KillContainer(const std::string& id);
  util::Status RemoveContainer(const std::string& id);  // forced

  // `docker <kind> inspect` of one object, parsed; kind is "container",
  // "network" or "image". An error when it does not exist.
  util::Result<boost::json::value> Inspect(const std::string& kind, const std::string& id);
  // Whether the object exists; an error only when the command itself failed
  // for another reason.
  util::Result<bool> Exists(const std::string& kind, const std::string& id);
  util::Result<bool> ContainerRunning(const std::string& id);

  void TrackContainer(const std::string& id);
  void TrackNetwork(const std::string& id);
  void TrackImage(const std::string& tag);

  // Removes what is tracked and forgets it. Idempotent.
  void Cleanup();

 private:
  util::Result<std::string> runChecked(const std::vector<std::string>& args);

  std::mutex lock_;
  std::vector<std::string> containers_;  // guarded by lock_
  std::vector<std::string> networks_;    // guarded by lock_
  std::vector<std::string> images_;      // guarded by lock_
  std::mutex buildLock_;                 // held while the busybox image is built
  std::string busybox_;                  // guarded by buildLock_; empty until built
};

// Whether the tests run against Podman's service (tests/support/with_podman.sh
// sets PORTLARK_ENGINE=podman).
bool RealEngineIsPodman();

// Podman runs a container's health checks only under systemd, which the
// test machine has not: while it lives, this runs `$PORTLARK_PODMAN
// healthcheck run <id>` every `interval`, as the timer would. Nothing on
// Docker, which runs them itself. Stops (and waits for its thread) when
// destroyed.
class HealthCheckDriver {
 public:
  explicit HealthCheckDriver(std::string id, std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~HealthCheckDriver();
  HealthCheckDriver(const HealthCheckDriver&) = delete;
  HealthCheckDriver& operator=(const HealthCheckDriver&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable stop_;
  bool stopping_ = false;  // guarded by lock_
  std::thread thread_;
};

// Builds "zerevant/portlark:latest" from this tree (`make image`, nothing
// pulled) into the daemon that DOCKER_HOST names now, one process at a time.
// Empty on success; else what went wrong.
std::string BuildBalancerImage();

// A Docker Engine of the test's own, for what must not happen to the shared
// one (a restart): dockerd with its own data root, exec root, pid file and
// unix socket under a temporary folder. It sets up its default bridge and
// firewall rules like any daemon, so it may only run in a network namespace
// of the test's own (UsePrivateNetwork): Start() refuses otherwise. Stopped
// by its PID, never by name.
class PrivateDaemon {
 public:
  PrivateDaemon();
  ~PrivateDaemon();  // Stop(), then the folder is removed
  PrivateDaemon(const PrivateDaemon&) = delete;
  PrivateDaemon& operator=(const PrivateDaemon&) = delete;

  // Starts dockerd and waits until it answers GET /_ping. Its log on failure.
  util::Status Start();
  // SIGTERM by PID and a wait for the end (SIGKILL after a minute).
  util::Status Stop();
  // Stop() then Start(), keeping the data root: the daemon's containers,
  // images and networks survive, its containers are stopped.
  util::Status Restart();

  // Sends `sig` to dockerd by its PID: SIGSTOP freezes it (it still
  // accepts connections and never answers), SIGCONT lets it go on. Nothing
  // when it does not run.
  void Signal(int sig);

  // "unix://<folder>/docker.sock"
  std::string DockerHost() const { return "unix://" + dir_ + "/docker.sock"; }

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> dockerd_;
};

}  // namespace portlark::testing
