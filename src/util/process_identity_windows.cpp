// Windows: the creation time that GetProcessTimes gives is absolute, so no
// boot identifier is needed beside it.
#include "util/process_identity.h"

#include <windows.h>

namespace portlark::util {

std::string HostName() {
  char name[256] = {};
  DWORD size = sizeof name;
  if (!::GetComputerNameExA(ComputerNameDnsHostname, name, &size)) return "";
  return std::string(name, size);
}

std::string BootId() { return ""; }

int64_t ProcessId() { return static_cast<int64_t>(::GetCurrentProcessId()); }

Result<std::optional<std::string>> ProcessStartTime(int64_t pid) {
  if (pid <= 0) return std::optional<std::string>();
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) {
    if (::GetLastError() == ERROR_INVALID_PARAMETER) return std::optional<std::string>();
    return Error("cannot open process " + std::to_string(pid));
  }
  FILETIME created{}, exited{}, kernel{}, user{};
  DWORD code = 0;
  const bool told = ::GetProcessTimes(process, &created, &exited, &kernel, &user) && ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  if (!told) return Error("cannot read the times of process " + std::to_string(pid));
  // A process that ended may still be held open by someone.
  if (code != STILL_ACTIVE) return std::optional<std::string>();
  const unsigned long long ticks = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return std::optional<std::string>(std::to_string(ticks));
}

bool InContainer() { return false; }

}  // namespace portlark::util
