#include "util/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace portlark::util {
namespace {

// What a text longer than kMaxLogText keeps: most of its head, where the
// operation and its subject stand, and the tail, where the reason does.
constexpr size_t kKeptHead = kMaxLogText - 1024;
constexpr size_t kKeptTail = 1024;

std::mutex& logMutex() {
  static auto* m = new std::mutex;  // never destroyed: may be used during exit
  return *m;
}

std::function<void(std::string_view)>& logSink() {
  static auto* s = new std::function<void(std::string_view)>;
  return *s;
}

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
}

bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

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
  line.reserve(n + std::min(text.size(), kMaxLogText + 64) + 1);
  line.append(stamp, n);
  if (text.size() <= kMaxLogText) {
    appendEscaped(line, text);
  } else {
    // The cuts fall between characters, never inside a UTF-8 sequence.
    size_t head = kKeptHead, tail = text.size() - kKeptTail;
    for (int i = 0; i < 3 && head > 0 && isUtf8Continuation(text[head]); ++i) --head;
    for (int i = 0; i < 3 && tail < text.size() && isUtf8Continuation(text[tail]); ++i) ++tail;
    appendEscaped(line, text.substr(0, head));
    line += "...[" + std::to_string(tail - head) + " bytes left out]...";
    appendEscaped(line, text.substr(tail));
  }
  line.push_back('\n');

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
