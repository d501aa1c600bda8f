// Runs the built program (or any command) as a child process, with its
// standard output and error captured to files that can be read while it runs.
// process.cpp, process_posix.cpp and process_windows.cpp.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace portlark::testing {

// The program under test, as built next to the tests.
extern const char* const kProgram;
#if defined(_WIN32)
// The helper that sends a console event to a child (console_event/).
extern const char* const kSendConsoleEvent;
#endif

struct ProcessResult {
  std::string out;
  std::string err;
  // The exit status, or -N when the process was ended by signal N, or -1000
  // when it did not end within the time limit (it was then killed). On
  // Windows, the exit code, and the output's CR LF line ends read as LF.
  int status = 0;
};

class ChildProcess {
 public:
  // Starts `argv` (argv[0] is the path). `env` entries "K=V" are added to
  // (or replace those of) this process's environment.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~ChildProcess();  // kills the child by its PID if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Polls until the captured output contains `text`; false on timeout.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // POSIX: sends `sig`. Windows: SIGINT sends Ctrl-C and SIGBREAK Ctrl-Break
  // to the console of the child's own (each child is started with one),
  // SIGKILL (9) ends it; other numbers, and an event the system would not
  // send, throw std::runtime_error. Wine 8 sends Ctrl-C but answers
  // Ctrl-Break with ERROR_INVALID_HANDLE.
  void Signal(int sig) const;
  // Waits for the end (killing the child after `timeout`) and returns what it
  // printed.
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string dir_;
  void* handle_ = nullptr;  // Windows: the process handle
};

// Runs the program under test with `args` and waits for it.
ProcessResult RunProgram(const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20),
                         const std::vector<std::string>& env = {});

// Moves this process into a network namespace of its own with loopback up,
// so that fixed ports (the update port 9923) never collide between tests.
// Call on the main thread before any thread is started; children inherit it.
// Where namespaces are not allowed (and on Windows), it instead takes a
// machine-wide lock held until the process ends, so such tests run one at a
// time. True when this process has a network namespace of its own.
bool UsePrivateNetwork();

}  // namespace portlark::testing
