// Linux: /proc tells start times (in clock ticks since boot, field 22 of
// /proc/<pid>/stat) and the boot's identifier.
#include "util/process_identity.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>

namespace portlark::util {
namespace {

std::string firstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string BootId() { return firstLine("/proc/sys/kernel/random/boot_id"); }

int64_t ProcessId() { return static_cast<int64_t>(::getpid()); }

Result<std::optional<std::string>> ProcessStartTime(int64_t pid) {
  if (pid <= 0) return std::optional<std::string>();
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT || errno == ESRCH) return std::optional<std::string>();
    return Error("cannot read " + path);
  }
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces and parentheses itself.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return Error("cannot read " + path);
  std::istringstream fields(stat.substr(close + 1));
  // Field 3 (state) is the first after the name; the start time is field 22.
  std::string field;
  for (int n = 3; n <= 22; ++n) {
    if (!(fields >> field)) return Error("cannot read " + path);
  }
  return std::optional<std::string>(field);
}

bool InContainer() {
  // The first PID namespace has this fixed inode; a container has one of
  // its own (a container that shares the host's has the host's IDs too).
  char link[64] = {};
  const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  return n > 0 && std::string_view(link, static_cast<size_t>(n)) != "pid:[4026531836]";
}

}  // namespace portlark::util
