// The process-wide line logger. Every call writes one whole line to standard
// error: "YYYY/MM/DD HH:MM:SS " (local time), then the operands separated by
// single blanks. Lines from different threads never interleave.
//
// One event is one line whatever the operands hold: control characters
// (C0 and DEL) are written escaped, \n \r \t as such and the rest as \xNN,
// and a text longer than kMaxLogText bytes keeps its head and its tail
// with the count of bytes left out between them, so that a value sent by a
// peer can neither forge lines nor make the log grow without bound.
#pragma once

#include <cstddef>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace portlark::util {

inline constexpr size_t kMaxLogText = 8192;

// Writes one line, already formatted without its time stamp. Thread-safe.
void LogLine(std::string_view text);

template <class... Args>
void Log(const Args&... operands) {
  std::ostringstream out;
  bool first = true;
  ((out << (first ? "" : " ") << operands, first = false), ...);
  LogLine(out.str());
}

// Sends log lines (with their time stamps) to `sink` instead of standard
// error; an empty function restores standard error. For tests.
void SetLogSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace portlark::util
