// Windows: CreateProcess with the output captured to files, and a console of
// the child's own (hidden) so that Ctrl-C and Ctrl-Break can be sent to the
// child alone, through that console.

#include "support/process.h"
#include "support/build_paths.h"
#include "support/portable.h"

#include <windows.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace portlark::testing {

const char* const kSendConsoleEvent = PORTLARK_SEND_CONSOLE_EVENT;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  // The C runtime's text mode writes each line feed as CR LF.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// One argument as the C runtime's command-line parser reads it back.
std::string quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

HANDLE inheritable(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  return h;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  dir_ = MakeTempDir("portlark-child");

  // Names are compared without case, as Windows does.
  std::map<std::string, std::string> vars;
  if (char* block = ::GetEnvironmentStringsA()) {
    for (char* e = block; *e; e += std::strlen(e) + 1) {
      std::string kv = e;
      if (kv.empty() || kv[0] == '=') continue;  // the per-drive folders
      vars[upper(kv.substr(0, kv.find('=')))] = kv;
    }
    ::FreeEnvironmentStringsA(block);
  }
  for (auto& kv : env) vars[upper(kv.substr(0, kv.find('=')))] = kv;
  std::string block;
  for (auto& [k, kv] : vars) block += kv + '\0';
  block += '\0';

  std::string commandLine;
  for (const auto& a : argv) commandLine += (commandLine.empty() ? "" : " ") + quoted(a);

  HANDLE in = inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = inheritable(dir_ + "\\out", GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritable(dir_ + "\\err", GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // Without changes the child inherits the environment as it is (Wine then
  // also hands it to programs of the build machine, which a block of our
  // own would not reach). Not a process group of its own: that would start
  // it with Ctrl-C ignored.
  BOOL ok = ::CreateProcessA(argv[0].c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE,
                             env.empty() ? nullptr : block.data(), nullptr, &si, &pi);
  DWORD error = ::GetLastError();
  ::CloseHandle(in);
  ::CloseHandle(out);
  ::CloseHandle(err);
  if (!ok) throw std::runtime_error("CreateProcess " + argv[0] + " failed: " + std::to_string(error));
  ::CloseHandle(pi.hThread);
  handle_ = pi.hProcess;
  pid_ = static_cast<pid_t>(pi.dwProcessId);
}

ChildProcess::~ChildProcess() {
  if (handle_) {
    if (!reaped_) {
      ::TerminateProcess(handle_, 1);
      ::WaitForSingleObject(handle_, INFINITE);
    }
    ::CloseHandle(handle_);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ChildProcess::Stdout() const { return readFile(dir_ + "\\out"); }
std::string ChildProcess::Stderr() const { return readFile(dir_ + "\\err"); }

void ChildProcess::Signal(int sig) const {
  if (!handle_ || reaped_) return;
  if (sig == 9) {  // SIGKILL
    if (!::TerminateProcess(handle_, 1)) {
      throw std::runtime_error("TerminateProcess failed: " + std::to_string(::GetLastError()));
    }
    return;
  }
  if (sig != SIGINT && sig != SIGBREAK) {
    throw std::runtime_error("no way to send signal " + std::to_string(sig) + " on Windows");
  }
  // A console event comes from a process attached to the child's console,
  // which this one is not.
  ProcessResult sent =
      ChildProcess({kSendConsoleEvent, std::to_string(pid_), sig == SIGINT ? "c" : "break"}).Wait(std::chrono::seconds(20));
  if (sent.status != 0) {
    throw std::runtime_error("signal " + std::to_string(sig) + " not sent (status " + std::to_string(sent.status) +
                             "): " + sent.err);
  }
}

bool ChildProcess::Running() {
  if (reaped_) return false;
  if (::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(handle_, &code);
    status_ = static_cast<int>(code);
    reaped_ = true;
  }
  return !reaped_;
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  bool timedOut = false;
  if (!reaped_ && ::WaitForSingleObject(handle_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    ::TerminateProcess(handle_, 1);
    ::WaitForSingleObject(handle_, INFINITE);
    timedOut = true;
  }
  Running();
  ProcessResult r;
  r.out = Stdout();
  r.err = Stderr();
  r.status = timedOut ? -1000 : status_;
  return r;
}

ProcessResult RunProgram(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                         const std::vector<std::string>& env) {
  std::vector<std::string> argv{kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p(argv, env);
  return p.Wait(timeout);
}

// No network namespaces: tests that need the fixed update port take turns,
// holding a lock on a file until the process ends. Under Wine the file is
// the machine's own /tmp one: a named mutex would reach only the programs
// of one Wine prefix, while every prefix's programs share the machine's
// ports, and Wine's file locks are the machine's.
bool UsePrivateNetwork() {
  static bool done = false;
  if (done) return false;
  done = true;
  std::error_code ec;
  const std::string path = RunningUnderWine()
                               ? std::string("Z:\\tmp\\portlark-tests-fixed-ports.lock")
                               : (std::filesystem::temp_directory_path(ec) / "portlark-tests-fixed-ports.lock").string();
  HANDLE lock = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (lock == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path + ": " + std::to_string(::GetLastError()));
  OVERLAPPED whole{};
  if (!::LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
    throw std::runtime_error("cannot lock " + path + ": " + std::to_string(::GetLastError()));
  }
  return false;  // the handle, and with it the lock, is held until the process ends
}

}  // namespace portlark::testing
