#include "util/secret.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace portlark::util {
namespace {

std::array<unsigned char, 32> digestOf(std::string_view text) {
  std::array<unsigned char, 32> out{};
  static_assert(sizeof out == SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

}  // namespace

Result<std::string> RandomSecret(size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes of 248 and above are drawn again: 248 = 4 * 62, so every
  // character is equally likely.
  constexpr unsigned kTake = 4 * kAlphabet.size();
  std::string out;
  out.reserve(n);
  unsigned char bytes[64];
  while (out.size() < n) {
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      char reason[256] = "no reason given";
      if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
      return Error(std::string("random token: ") + reason);
    }
    for (unsigned char b : bytes) {
      if (b < kTake && out.size() < n) out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return out;
}

Secret::Secret(std::string_view secret) : digest_(digestOf(secret)) {}

bool Secret::Matches(std::string_view candidate) const {
  auto other = digestOf(candidate);
  return CRYPTO_memcmp(other.data(), digest_.data(), digest_.size()) == 0;
}

}  // namespace portlark::util
