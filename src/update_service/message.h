// The endpoint update message: what the event monitor posts to the update
// port and the update service reads, and its JSON form
//   {"Endpoint":{"Id":"…","Ip":"…","Port":8080},"Remove":false}
#pragma once

#include "pool/endpoint.h"
#include "util/result.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace portlark::balancer {

struct Message {
  // The endpoint to add or replace; for a removal only its Id matters.
  balancer::Endpoint Endpoint;
  // true: remove the endpoint with Endpoint.Id; false: add it, or replace
  // the one with the same Id.
  bool Remove = false;

  friend bool operator==(const Message&, const Message&) = default;
};

// The longest "Id" or "Ip" a message may carry, in bytes once unescaped:
// far beyond a container id (64) or a host name (253), and small enough
// that no message can make every later connection pay for it.
inline constexpr size_t kMaxEndpointText = 4096;

// Reads a message from the first JSON value of `body`; whatever follows that
// value is ignored. Keys match without regard to ASCII case, a later
// duplicate wins, unknown keys are skipped, and null or a missing key leaves
// the field at zero (a top-level null is the all-zero message). Fails, as a
// whole, for an empty body, invalid JSON, a top-level value other than an
// object or null, or a field of the wrong JSON type ("Port" must be an
// integer written without fraction or exponent, within util::Int), or an "Id"
// or "Ip" longer than kMaxEndpointText. Nothing of unbounded size is held
// while reading: strings of unknown keys are skipped as they pass, keys and
// numbers are kept only as far as they could still be valid.
util::Result<Message> ParseMessage(std::string_view body);

// The same reading, for a body that arrives in pieces; it keeps its buffers
// between messages, so one reader per connection parses without allocating.
// Not thread-safe.
class MessageReader {
 public:
  MessageReader();
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // Starts a new message.
  void Reset();
  // Feeds the next piece of the body. Pieces after the end of the first
  // value, or after a failure, are ignored.
  void Write(std::string_view piece);
  // The message, once the whole body has been written.
  util::Result<Message> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Compact JSON with the keys in the order above, a newline after the
// object. Inside strings, quote, backslash and control characters are
// escaped, and so are < > & U+2028 U+2029 (as \u003c \u003e \u0026 \u2028
// \u2029), so the text is safe to embed in HTML and JavaScript; bytes that
// are not valid UTF-8 become \ufffd.
std::string WriteMessage(const Message& m);

// The list as a JSON array, in list order, each endpoint written as the
// "Endpoint" of a message and with "SetAside": `setAside(endpoint)`:
//   [{"Id":"…","Ip":"…","Port":8080,"SetAside":false}]
// and a newline after the array.
std::string WriteEndpointList(const Endpoints& list, const std::function<bool(const Endpoint&)>& setAside);

}  // namespace portlark::balancer
