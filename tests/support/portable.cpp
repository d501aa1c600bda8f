/*
 * Makes uniquely named temporary folders by trying random names until one is new, and restores an
 * environment variable at the end of a scope through SetEnv.
 */
#include "support/portable.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace portlark::testing {

std::string MakeTempDir(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) throw std::runtime_error("no temporary folder: " + ec.message());
  return MakeTempDirIn(base.string(), prefix);
}

std::string MakeTempDirIn(const std::string& baseDir, std::string_view prefix) {
  namespace fs = std::filesystem;
  // One generator per thread, so concurrent callers need no lock.
  static thread_local std::mt19937_64 draw{std::random_device{}()};
  std::error_code ec;
  const fs::path base(baseDir);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / (std::string(prefix) + "-" + std::to_string(draw() % 1000000000000ULL));
    // An existing folder gives false without an error, which leads to another draw; a real error
    // ends the search at once.
    if (fs::create_directory(candidate, ec)) return candidate.string();
    if (ec) throw std::runtime_error("cannot make " + candidate.string() + ": " + ec.message());
  }
  throw std::runtime_error("no free temporary folder name for " + std::string(prefix));
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before SetEnv, which may invalidate getenv's pointer; an unset variable leaves `saved_`
  // empty.
  if (const char* now = std::getenv(name_.c_str())) saved_ = now;
  SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, saved_); }

}  // namespace portlark::testing
