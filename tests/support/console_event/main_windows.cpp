// send_console_event <pid> <c|break>: sends Ctrl-C or Ctrl-Break to the
// console of process <pid>, as a user pressing the keys in its window would.
// A program of its own because the sender must be attached to the target's
// console and ignore the event itself; the tests' process stays as it is.
// Ends with 0 once the event is sent; otherwise prints why and ends with the
// system's error code.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "c") != 0 && std::strcmp(argv[2], "break") != 0)) {
    std::fprintf(stderr, "usage: send_console_event <pid> <c|break>\n");
    return 2;
  }
  const DWORD pid = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
  const DWORD event = std::strcmp(argv[2], "c") == 0 ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
  ::FreeConsole();
  if (!::AttachConsole(pid)) {
    const DWORD error = ::GetLastError();
    std::fprintf(stderr, "AttachConsole(%lu): error %lu\n", pid, error);
    return static_cast<int>(error);
  }
  // The event reaches every process of the console, this one too.
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  // Group 0: every process attached to the console, which is the target's
  // own (it was started with a console of its own).
  if (!::GenerateConsoleCtrlEvent(event, 0)) {
    const DWORD error = ::GetLastError();
    std::fprintf(stderr, "GenerateConsoleCtrlEvent(%s): error %lu\n", argv[2], error);
    return static_cast<int>(error);
  }
  return 0;
}
