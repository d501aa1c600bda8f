/*
 * Takes DNS queries on loopback UDP port 53 and records the names they ask for without sending a
 * reply, and builds a command prefix that gives a program its own name service files. A thread
 * started by the constructor polls the socket and appends to the list that callers copy under the
 * same mutex. The files live in a temporary folder that must outlast the programs started through
 * the prefix, as the mounts are made from it when each one starts.
 */
#include "support/name_server.h"

#include "support/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace portlark::testing {
namespace {

// The first question's name of a DNS message ("slow.test"), or "" when the
// message is too short to hold one.
std::string questionName(const unsigned char* msg, size_t len) {
  std::string name;
  // The question follows the 12-byte header as length-prefixed labels ended by a zero byte: 4
  // "slow" 4 "test" 0 becomes "slow.test".
  for (size_t at = 12; at < len;) {
    size_t label = msg[at++];
    if (label == 0) return name;
    // Plain labels have at most 63 bytes; a larger length byte or a label running past the message
    // gives "".
    if (label > 63 || at + label > len) return "";
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(msg + at), label);
    at += label;
  }
  return "";
}

}  // namespace

SilentNameServer::SilentNameServer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    failure_ = std::string("bind udp 127.0.0.1:53: ") + std::strerror(errno);
    return;
  }
  // Started only once the port is bound, so after a failure there is no thread to join.
  thread_ = std::thread([this] { serve(); });
}

SilentNameServer::~SilentNameServer() {
  // The order matters: the thread sees the flag within about one 50 ms poll, and the descriptor is
  // closed only after it has stopped using it.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> SilentNameServer::Names() const {
  std::lock_guard lock(mu_);
  return names_;
}

void SilentNameServer::serve() {
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    unsigned char msg[1500];
    ssize_t n = ::recv(fd_, msg, sizeof msg, MSG_DONTWAIT);
    if (n <= 0) continue;
    std::lock_guard lock(mu_);
    names_.push_back(questionName(msg, static_cast<size_t>(n)));
  }
}

PrivateNameService::PrivateNameService(const std::string& hosts, const std::string& resolvConf) {
  char tmpl[] = "/tmp/portlark-names-XXXXXX";
  if (::mkdtemp(tmpl)) dir_ = tmpl;
  std::ofstream(dir_ + "/hosts") << hosts;
  std::ofstream(dir_ + "/resolv.conf") << resolvConf;
  std::ofstream(dir_ + "/nsswitch.conf") << "hosts: files dns\n";
}

PrivateNameService::~PrivateNameService() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> PrivateNameService::Wrapper() const {
  // unshare(1) makes the new namespace's mounts private, so the binds stay
  // inside it; sh then runs the program in its own place.
  std::string binds;
  for (const char* file : {"hosts", "resolv.conf", "nsswitch.conf"}) {
    binds += "mount --bind " + dir_ + "/" + file + " /etc/" + file + " && ";
  }
  // The last "sh" becomes $0 of the script, so the program and arguments appended by the caller
  // are exactly "$@". The "&&" after each mount keeps the program from starting when a mount
  // fails.
  return {"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c", binds + "exec \"$@\"", "sh"};
}

std::string PrivateNameService::Unavailable() const {
  if (dir_.empty()) return "mkdtemp failed";
  std::vector<std::string> argv = Wrapper();
  // Tries the wrapper for real: grep succeeds only if the mounts worked and the replaced file is
  // the one seen inside.
  argv.insert(argv.end(), {"/bin/sh", "-c", "grep -q 'files dns' /etc/nsswitch.conf"});
  auto r = ChildProcess(argv).Wait(std::chrono::seconds(10));
  if (r.status != 0) return "no private mount namespace here: " + r.err;
  return "";
}

}  // namespace portlark::testing
