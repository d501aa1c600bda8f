// Linux: what /proc shows of a process.

#include "support/handles.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace portlark::testing {
namespace {

// Calls `each` with every open descriptor of the process whose folder is
// `fdDir` and what it links to; false when the folder cannot be read.
bool forEachFd(const std::string& fdDir, const std::function<void(int fd, std::string_view target)>& each) {
  DIR* dir = ::opendir(fdDir.c_str());
  if (!dir) return false;
  const int listing = ::dirfd(dir);
  const bool self = fdDir == "/proc/self/fd";
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    // The listing's own descriptor is ours, so it is skipped only for /proc/self/fd; in another
    // process's folder the same number is a descriptor of that process and must count.
    if (self && fd == listing) continue;
    char target[256];
    // readlink adds no terminating zero, so the view is built from the returned length. A target
    // over 255 bytes is cut, which leaves prefix tests unharmed.
    ssize_t len = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    each(fd, len > 0 ? std::string_view(target, static_cast<size_t>(len)) : std::string_view());
  }
  ::closedir(dir);
  return true;
}

int countIn(const std::string& fdDir, std::string_view kind) {
  int n = 0;
  // Every target starts with an empty `kind`, even the empty one passed on when readlink fails, so
  // "" counts all descriptors.
  bool listed = forEachFd(fdDir, [&](int, std::string_view target) { n += target.starts_with(kind) ? 1 : 0; });
  return listed ? n : -1;
}

}  // namespace

int OpenHandleCount() { return countIn("/proc/self/fd", ""); }

int OpenHandleCount(pid_t pid) { return countIn("/proc/" + std::to_string(pid) + "/fd", ""); }

std::vector<NativeSocket> OpenSockets() {
  std::vector<NativeSocket> sockets;
  forEachFd("/proc/self/fd", [&](int fd, std::string_view target) {
    if (target.starts_with("socket:")) sockets.push_back(fd);
  });
  return sockets;
}

int OpenPipeCount() { return countIn("/proc/self/fd", "pipe:"); }

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // From "VmRSS:    5120 kB" the substring is "    5120 kB"; stol skips the blanks and stops
    // before "kB", giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace portlark::testing
