#include "support/portable.h"

#include <windows.h>

#include <cstdlib>

namespace portlark::testing {

// The C runtime keeps its own copy of the environment for getenv; the
// system's copy is what child processes inherit. Both are changed.
void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  // _putenv_s with an empty value removes the variable; an empty value is
  // kept in the system's copy, which is what children see.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
  ::SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
}

// Wine's ntdll has an export of its own that Windows' has not.
bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace portlark::testing
