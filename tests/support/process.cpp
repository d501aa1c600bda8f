// The parts of the process runner that read only what the child printed, the
// same on every system.
#include "support/process.h"

#include "support/build_paths.h"

#include <thread>

namespace portlark::testing {

const char* const kProgram = PORTLARK_BIN;

static bool waitFor(const ChildProcess& p, bool out, const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if ((out ? p.Stdout() : p.Stderr()).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitFor(*this, true, text, timeout);
}
bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitFor(*this, false, text, timeout);
}

}  // namespace portlark::testing
