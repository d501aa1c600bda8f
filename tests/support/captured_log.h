// The process-wide log's lines captured for a test, while the capture
// exists, each without its time stamp and line feed.
#pragma once

#include "util/log.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace portlark::testing {

class CapturedLog {
 public:
  CapturedLog() {
    util::SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard hold(lock_);
      lines_.emplace_back(line.size() >= 20 ? line.substr(20) : line);
      while (!lines_.back().empty() && lines_.back().back() == '\n') lines_.back().pop_back();
    });
  }
  ~CapturedLog() { util::SetLogSinkForTesting({}); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard hold(lock_);
    return lines_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace portlark::testing
