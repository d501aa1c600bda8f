// Small pieces of the test support that each system does its own way:
// temporary folders, changes to this process's environment, and whether
// Wine runs it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace portlark::testing {

// Makes a new, empty folder in the system's temporary folder, named
// `prefix` and a random suffix; throws std::runtime_error when it cannot.
std::string MakeTempDir(std::string_view prefix);
// The same in the folder `base`.
std::string MakeTempDirIn(const std::string& base, std::string_view prefix);

// Sets (or, with nullopt, removes) the variable `name` of this process's
// environment, which getenv and child processes then see.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

// Whether this is a Windows program running under Wine, which differs from
// Windows in a few observable ways; false on POSIX.
bool RunningUnderWine();

// A variable set for one scope, then restored to what it was (unset when it
// was unset).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace portlark::testing
