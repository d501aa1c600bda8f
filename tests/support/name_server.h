// A name server of the tests' own that never answers, and a way to run a
// program that asks it: lookups through it hang until the system's resolver
// gives up, as they do when a name server is unreachable.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace portlark::testing {

// Listens on UDP 127.0.0.1:53, which only a private network namespace
// (UsePrivateNetwork) lets a test take, and swallows every query.
class SilentNameServer {
 public:
  SilentNameServer();
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  // Why the port could not be taken; empty when the server runs.
  const std::string& Failure() const { return failure_; }
  // The names asked for so far, one per query.
  std::vector<std::string> Names() const;

 private:
  void serve();

  int fd_ = -1;
  std::string failure_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> names_;  // guarded by mu_
  std::thread thread_;
};

// Files that stand in for /etc/hosts, /etc/resolv.conf and
// /etc/nsswitch.conf (hosts from files, then DNS) in a program run through
// Wrapper(): an argv prefix that gives the program a mount namespace of its
// own with these files mounted over the system's. The program keeps the
// process id of the wrapper.
class PrivateNameService {
 public:
  PrivateNameService(const std::string& hosts, const std::string& resolvConf);
  ~PrivateNameService();
  PrivateNameService(const PrivateNameService&) = delete;
  PrivateNameService& operator=(const PrivateNameService&) = delete;

  std::vector<std::string> Wrapper() const;
  // Why such a namespace cannot be had here; empty when it can.
  std::string Unavailable() const;

 private:
  std::string dir_;
};

}  // namespace portlark::testing
