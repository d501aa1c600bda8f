// POSIX: posix_spawn, files for the captured output, signals by PID.

#include "support/process.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace portlark::testing {
namespace {

// A file that cannot be opened reads as empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  char tmpl[] = "/tmp/portlark-child-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // The key is the name and the value the whole entry, so `env` replaces instead of adding a
    // duplicate: an inherited A=1 and a given A=2 leave only A=2.
    vars[kv.substr(0, kv.find('='))] = kv;
  }
  for (auto& kv : env) vars[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> envStrings;
  for (auto& [k, kv] : vars) envStrings.push_back(kv);

  // These arrays point into the strings of `argv` and `envStrings`, so neither vector may change
  // between here and the spawn.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its standard input gets end of file at once instead of waiting on the
  // test's own input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child gets default signal dispositions and an empty mask, as from a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // No PATH search is done, so argv[0] must be a path. The error comes back as the return value,
  // not in errno.
  int rc = posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
  // Once reaped, the PID may belong to another process, so it must not be signalled; waiting after
  // the kill leaves no zombie.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ChildProcess::Stdout() const { return readFile(dir_ + "/out"); }
std::string ChildProcess::Stderr() const { return readFile(dir_ + "/err"); }

void ChildProcess::Signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Also reaps the child when it has ended and keeps its status for Wait(), after which the PID is
// no longer used.
bool ChildProcess::Running() {
  if (reaped_) return false;
  pid_t r = ::waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  bool timedOut = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The state is checked before the deadline, so a child that has already ended gives its real
  // status even with a zero timeout.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ProcessResult r;
  // Read only after the child has ended, so that everything it wrote itself is in the files.
  r.out = Stdout();
  r.err = Stderr();
  // Tested first because the status of a child killed here would otherwise read as -9.
  if (timedOut) {
    r.status = -1000;
  } else if (WIFEXITED(status_)) {
    r.status = WEXITSTATUS(status_);
  } else if (WIFSIGNALED(status_)) {
    // Negated to keep it apart from exit codes: an exit with 15 gives 15, an end by SIGTERM gives
    // -15.
    r.status = -WTERMSIG(status_);
  }
  return r;
}

ProcessResult RunProgram(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                         const std::vector<std::string>& env) {
  std::vector<std::string> argv{kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p(argv, env);
  return p.Wait(timeout);
}

bool UsePrivateNetwork() {
  static bool done = false;
  static bool own = false;
  // A second call must not get as far as the lock: flock() on a newly opened descriptor would wait
  // forever for the one this process already holds.
  if (done) return own;
  done = true;
  if (::unshare(CLONE_NEWNET) == 0) {
    own = true;
    // Loopback is down in a new namespace. The socket only carries the ioctl calls, and the flags
    // are read first so that the others are kept.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
      ::ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    if (fd >= 0) ::close(fd);
    return own;
  }
  // No namespaces here: serialise with every other test that needs fixed ports.
  int lock = ::open("/tmp/portlark-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // O_CLOEXEC keeps the descriptor out of the programs started later, which could otherwise hold
  // the lock beyond this process's end.
  if (lock >= 0) ::flock(lock, LOCK_EX);  // held until the process ends
  return own;
}

}  // namespace portlark::testing
