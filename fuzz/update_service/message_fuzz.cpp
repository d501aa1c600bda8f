// The update message reader on bodies from the network. Beyond not crashing,
// the reader must not care how the body is cut into pieces, must forget one
// message when the next starts, and must read back what WriteMessage writes.
#include "update_service/message.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using portlark::balancer::Message;
using portlark::balancer::MessageReader;
using portlark::util::Result;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "property broken: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

// The same message, or both refused. The reason may differ: a body with two
// faults is refused for whichever the parser meets first, and where a piece
// ends decides that (a quote, "w" and a control character is a top-level
// string when the pieces end after "w", and a bad character when not).
bool sameOutcome(const Result<Message>& a, const Result<Message>& b) {
  if (a.ok() != b.ok()) return false;
  return !a.ok() || *a == *b;
}

// Piece lengths from a small generator seeded by the body, so each input is
// cut the same way on every run.
std::vector<size_t> pieceLengths(std::string_view body) {
  uint32_t state = 2166136261u;
  for (unsigned char c : body) state = (state ^ c) * 16777619u;
  std::vector<size_t> lengths;
  for (size_t used = 0; used < body.size();) {
    state = state * 1103515245u + 12345u;
    size_t n = 1 + (state >> 16) % 17;
    lengths.push_back(n);
    used += n;
  }
  return lengths;
}

Result<Message> readInPieces(MessageReader& reader, std::string_view body, const std::vector<size_t>& lengths) {
  reader.Reset();
  size_t at = 0;
  for (size_t n : lengths) {
    if (at >= body.size()) break;
    reader.Write(body.substr(at, n));
    // Empty pieces come from callers that read zero bytes; they change nothing.
    reader.Write(std::string_view());
    at += n;
  }
  return reader.Finish();
}

// Whether `text` is valid UTF-8, judged by Boost.JSON's own reader.
bool validUtf8(const std::string& text) {
  std::string quoted = boost::json::serialize(boost::json::string(text));
  boost::system::error_code ec;
  boost::json::parse(quoted, ec);
  return !ec;
}

// What WriteMessage promises about its output: one line of JSON whose
// strings hold no raw control character, < > & or line separators.
void checkWritten(const std::string& written, std::string_view input) {
  if (written.empty() || written.back() != '\n') fail("WriteMessage does not end with a newline", input);
  for (size_t i = 0; i + 1 < written.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(written[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') fail("WriteMessage left a character unescaped", input);
    if (c == 0xE2 && i + 2 < written.size() && static_cast<unsigned char>(written[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(written[i + 2]) == 0xA8 || static_cast<unsigned char>(written[i + 2]) == 0xA9)) {
      fail("WriteMessage left U+2028 or U+2029 unescaped", input);
    }
  }
  boost::system::error_code ec;
  boost::json::parse(written, ec);
  if (ec) fail("WriteMessage wrote text that is not JSON", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  // The input as a body from the network.
  const Result<Message> whole = portlark::balancer::ParseMessage(body);
  // One reader for the whole run, as a connection keeps one for all its
  // requests: nothing of an earlier message may leak into this one.
  static MessageReader reader;
  if (!sameOutcome(whole, readInPieces(reader, body, std::vector<size_t>(size, 1)))) {
    fail("byte-by-byte reading differs from reading the whole body", body);
  }
  if (!sameOutcome(whole, readInPieces(reader, body, pieceLengths(body)))) {
    fail("reading in pieces differs from reading the whole body", body);
  }
  if (whole.ok()) {
    const std::string written = portlark::balancer::WriteMessage(*whole);
    checkWritten(written, body);
    auto again = portlark::balancer::ParseMessage(written);
    if (!again.ok() || !(*again == *whole)) fail("a message read from JSON does not survive WriteMessage", body);
  }

  // The input as the fields of a message to write: any bytes, valid UTF-8
  // or not. Strings stay short of any length bound a reader may set.
  if (size >= 2) {
    Message m;
    const size_t split = std::min<size_t>(data[0], size - 1);
    m.Endpoint.Id.assign(body.substr(1, std::min<size_t>(split, 200)));
    m.Endpoint.Ip.assign(body.substr(1 + split, 200));
    m.Remove = (data[size - 1] & 1) != 0;
    int64_t port = 0;
    for (size_t i = 0; i < 8 && i < size; ++i) port = static_cast<int64_t>((static_cast<uint64_t>(port) << 8) | data[i]);
    m.Endpoint.Port = static_cast<decltype(m.Endpoint.Port)>(port);

    const std::string written = portlark::balancer::WriteMessage(m);
    checkWritten(written, body);
    auto read = portlark::balancer::ParseMessage(written);
    if (!read.ok()) fail("a written message cannot be read back", body);
    if (read->Remove != m.Remove || read->Endpoint.Port != m.Endpoint.Port) {
      fail("Port or Remove changed on the way through JSON", body);
    }
    if (validUtf8(m.Endpoint.Id) && read->Endpoint.Id != m.Endpoint.Id) fail("Id changed on the way through JSON", body);
    if (validUtf8(m.Endpoint.Ip) && read->Endpoint.Ip != m.Endpoint.Ip) fail("Ip changed on the way through JSON", body);
    // Bytes that are not UTF-8 are replaced once; what was read is UTF-8 and
    // goes through again unchanged.
    if (!validUtf8(read->Endpoint.Id) || !validUtf8(read->Endpoint.Ip)) fail("the text read back is not UTF-8", body);
    auto twice = portlark::balancer::ParseMessage(portlark::balancer::WriteMessage(*read));
    if (!twice.ok() || !(*twice == *read)) fail("a replaced text changed again on the way through JSON", body);
  }
  return 0;
}
