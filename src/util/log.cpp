#include "util/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace portlark::util {
namespace {

std::mutex& logMutex() {
  static auto* m = new std::mutex;  // never destroyed: may be used during exit
  return *m;
}

std::function<void(std::string_view)>& logSink() {
  static auto* s = new std::function<void(std::string_view)>;
  return *s;
}

}  // namespace

void LogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(stamp, n).append(text).push_back('\n');

  std::lock_guard lock(logMutex());
  if (auto& sink = logSink()) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetLogSinkForTesting(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace portlark::util
