// Secrets that two ends of the program share: drawn from the system's
// cryptographic generator, and checked without a timing that tells how
// much of a guess was right.
#pragma once

#include "util/result.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace portlark::util {

// `n` letters and digits, each drawn evenly from the 62 by OpenSSL's
// RAND_bytes. Fails ("random token: <reason>") only when the generator
// cannot be seeded. Any thread.
[[nodiscard]] Result<std::string> RandomSecret(size_t n);

// A secret kept as its SHA-256 digest. Matches() takes the same time for
// every candidate of a given length, whatever it shares with the secret,
// and its time says nothing of the secret's length. Immutable; any thread.
class Secret {
 public:
  explicit Secret(std::string_view secret);
  bool Matches(std::string_view candidate) const;

 private:
  std::array<unsigned char, 32> digest_{};
};

}  // namespace portlark::util
