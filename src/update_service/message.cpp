#include "update_service/message.h"

#include "util/util.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstdint>

namespace portlark::balancer {

namespace json = boost::json;
using boost::system::error_code;

namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// An optional minus sign and digits: JSON's integer form, without fraction
// or exponent.
bool isIntegerText(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Longer than any key the message knows ("Endpoint"), so a longer key kept
// only this far can never match one.
constexpr size_t kKeptKeyBytes = 9;
// Longer than any integer within int64 ("-9223372036854775808") in JSON,
// which allows no leading zeros.
constexpr size_t kKeptNumberBytes = 21;

// Appends what `s` adds to `to` up to `limit` bytes; false once the text
// has grown past the limit.
bool appendBounded(std::string& to, json::string_view s, size_t limit) {
  size_t room = limit - std::min(limit, to.size());
  to.append(s.data(), std::min(room, s.size()));
  return s.size() <= room;
}

// The SAX handler that fills one Message. It tracks where the parser stands
// (top level, inside "Endpoint", or inside a value being skipped) and which
// field the next value belongs to; a value of the wrong type fails the parse.
class MessageHandler {
 public:
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);

  void Reset() {
    msg = Message{};
    level_ = Level::kOutside;
    slot_ = Slot::kTop;
    skipDepth_ = 0;
    inString_ = false;
    key_.clear();
    number_.clear();
    numberTooLong_ = false;
    reason.clear();
  }

  Message msg;
  std::string reason;  // why the message was rejected, when it was

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (skipDepth_ > 0) return ++skipDepth_, true;
    switch (slot_) {
      case Slot::kTop:
        level_ = Level::kMessage;
        return true;
      case Slot::kEndpoint:
        // A repeated "Endpoint" object is read into the same endpoint, so
        // its keys win over the earlier ones and the rest stay.
        level_ = Level::kEndpoint;
        return true;
      case Slot::kSkip:
        skipDepth_ = 1;
        return true;
      default:
        return wrongType(ec);
    }
  }

  bool on_object_end(size_t, error_code&) {
    if (skipDepth_ > 0) return --skipDepth_, true;
    level_ = level_ == Level::kEndpoint ? Level::kMessage : Level::kOutside;
    return true;
  }

  bool on_array_begin(error_code& ec) {
    if (skipDepth_ > 0) return ++skipDepth_, true;
    if (slot_ != Slot::kSkip) return wrongType(ec);
    skipDepth_ = 1;
    return true;
  }

  bool on_array_end(size_t, error_code&) {
    --skipDepth_;
    return true;
  }

  bool on_key_part(json::string_view s, size_t, error_code&) {
    if (skipDepth_ == 0) appendBounded(key_, s, kKeptKeyBytes);
    return true;
  }

  bool on_key(json::string_view s, size_t, error_code&) {
    if (skipDepth_ > 0) return true;
    appendBounded(key_, s, kKeptKeyBytes);
    slot_ = slotOf(key_);
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, size_t, error_code& ec) { return stringPiece(s, ec); }

  bool on_string(json::string_view s, size_t, error_code& ec) {
    bool ok = stringPiece(s, ec);
    inString_ = false;
    return ok;
  }

  bool on_number_part(json::string_view s, error_code&) {
    if (skipDepth_ == 0 && slot_ == Slot::kPort && !appendBounded(number_, s, kKeptNumberBytes)) {
      numberTooLong_ = true;
    }
    return true;
  }

  // The parser's own reading of the value (int64, uint64 or double) is not
  // trusted for "Port": 8e1 and 80.0 would read as integers and
  // 9223372036854775808 as a uint64, so the number's text decides.
  bool on_int64(int64_t, json::string_view s, error_code& ec) { return number(s, ec); }
  bool on_uint64(uint64_t, json::string_view s, error_code& ec) { return number(s, ec); }
  bool on_double(double, json::string_view s, error_code& ec) { return number(s, ec); }

  bool on_bool(bool b, error_code& ec) {
    if (skipDepth_ > 0 || slot_ == Slot::kSkip) return true;
    if (slot_ != Slot::kRemove) return wrongType(ec);
    msg.Remove = b;
    return true;
  }

  // null leaves every field as it stands, whatever its type.
  bool on_null(error_code&) { return true; }

  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  enum class Level { kOutside, kMessage, kEndpoint };
  // Which field the next value is for.
  enum class Slot { kTop, kEndpoint, kRemove, kId, kIp, kPort, kSkip };

  Slot slotOf(std::string_view key) const {
    if (level_ == Level::kMessage) {
      if (equalsIgnoringAsciiCase(key, "Endpoint")) return Slot::kEndpoint;
      if (equalsIgnoringAsciiCase(key, "Remove")) return Slot::kRemove;
    } else {
      if (equalsIgnoringAsciiCase(key, "Id")) return Slot::kId;
      if (equalsIgnoringAsciiCase(key, "Ip")) return Slot::kIp;
      if (equalsIgnoringAsciiCase(key, "Port")) return Slot::kPort;
    }
    return Slot::kSkip;
  }

  bool stringPiece(json::string_view s, error_code& ec) {
    if (skipDepth_ > 0 || slot_ == Slot::kSkip) return true;
    std::string* field = slot_ == Slot::kId ? &msg.Endpoint.Id : slot_ == Slot::kIp ? &msg.Endpoint.Ip : nullptr;
    if (!field) return wrongType(ec);
    if (!inString_) {
      field->clear();  // a later duplicate key replaces the value
      inString_ = true;
    }
    if (!appendBounded(*field, s, kMaxEndpointText)) {
      reason = std::string(slot_ == Slot::kId ? "\"Id\"" : "\"Ip\"") + " is longer than " +
               std::to_string(kMaxEndpointText) + " bytes";
      ec = json::error::string_too_large;
      return false;
    }
    return true;
  }

  bool number(json::string_view s, error_code& ec) {
    if (skipDepth_ > 0 || slot_ == Slot::kSkip) return true;
    if (slot_ != Slot::kPort) return wrongType(ec);
    if (!appendBounded(number_, s, kKeptNumberBytes)) numberTooLong_ = true;
    bool ok = false;
    if (!numberTooLong_ && isIntegerText(number_)) {
      if (auto port = util::ParseInt(number_); port.ok()) {
        msg.Endpoint.Port = *port;
        ok = true;
      }
    }
    number_.clear();
    numberTooLong_ = false;
    if (!ok) {
      reason = util::kIntBits == 64 ? "\"Port\" is not an integer within the int64 range"
                                    : "\"Port\" is not an integer within the int32 range";
      ec = json::error::not_exact;
    }
    return ok;
  }

  bool wrongType(error_code& ec) {
    static constexpr const char* kWanted[] = {
        "the message is not an object or null",  // kTop
        "\"Endpoint\" is not an object",        // kEndpoint
        "\"Remove\" is not a boolean",          // kRemove
        "\"Id\" is not a string",               // kId
        "\"Ip\" is not a string",               // kIp
        "\"Port\" is not a number",             // kPort
        "",                                     // kSkip never fails
    };
    reason = kWanted[static_cast<int>(slot_)];
    ec = json::error::not_object;  // any failure code: `reason` tells which
    return false;
  }

  Level level_ = Level::kOutside;
  Slot slot_ = Slot::kTop;
  int skipDepth_ = 0;  // > 0 while inside an unknown key's array or object
  bool inString_ = false;
  std::string key_;     // the key being read, when it comes in pieces
  std::string number_;  // the number being read, when it comes in pieces
  bool numberTooLong_ = false;  // number_ holds only the number's head
};

json::parse_options parseOptions() {
  json::parse_options opt;  // strict JSON: no comments, no trailing commas
  // Unknown keys may carry nested values; allow more nesting than the
  // default while keeping the recursive parser well inside a thread's stack.
  opt.max_depth = 1000;
  return opt;
}

}  // namespace

struct MessageReader::Impl {
  Impl() : parser(parseOptions()) {}
  json::basic_parser<MessageHandler> parser;
  error_code ec;
  bool started = false;  // a non-empty piece has been written
};

MessageReader::MessageReader() : impl_(std::make_unique<Impl>()) { Reset(); }
MessageReader::~MessageReader() = default;

void MessageReader::Reset() {
  impl_->parser.reset();
  impl_->parser.handler().Reset();
  impl_->ec.clear();
  impl_->started = false;
}

void MessageReader::Write(std::string_view piece) {
  if (piece.empty() || impl_->ec || impl_->parser.done()) return;
  impl_->started = true;
  impl_->parser.write_some(true, piece.data(), piece.size(), impl_->ec);
}

util::Result<Message> MessageReader::Finish() {
  auto& handler = impl_->parser.handler();
  if (!impl_->ec && !impl_->parser.done()) impl_->parser.write_some(false, nullptr, 0, impl_->ec);
  if (impl_->ec) {
    if (!handler.reason.empty()) return util::Error("invalid update message: " + handler.reason);
    if (!impl_->started) return util::Error("invalid update message: the body is empty");
    return util::Error("invalid update message: " + impl_->ec.message());
  }
  return std::move(handler.msg);
}

util::Result<Message> ParseMessage(std::string_view body) {
  MessageReader reader;
  reader.Write(body);
  return reader.Finish();
}

namespace {

// The length of the UTF-8 sequence at s[i], or 0 when it is not valid
// UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto unicodeEscape = [&](unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
  };
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': unicodeEscape(c); break;
        default:
          if (c < 0x20) {
            unicodeEscape(c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      unicodeEscape(0xFFFD);
      ++i;
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript.
      unicodeEscape(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += 3;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  out.push_back('"');
}

}  // namespace

namespace {

// The endpoint's fields, without the braces around them.
void appendEndpointFields(std::string& out, const Endpoint& ep) {
  out += "\"Id\":";
  appendJsonString(out, ep.Id);
  out += ",\"Ip\":";
  appendJsonString(out, ep.Ip);
  out += ",\"Port\":";
  out += std::to_string(ep.Port);
}

}  // namespace

std::string WriteEndpointList(const Endpoints& list, const std::function<bool(const Endpoint&)>& setAside) {
  std::string out = "[";
  for (const auto& ep : list) {
    if (out.size() > 1) out += ',';
    out += '{';
    appendEndpointFields(out, ep);
    out += setAside(ep) ? ",\"SetAside\":true}" : ",\"SetAside\":false}";
  }
  out += "]\n";
  return out;
}

std::string WriteMessage(const Message& m) {
  std::string out;
  out.reserve(64 + m.Endpoint.Id.size() + m.Endpoint.Ip.size());
  out += "{\"Endpoint\":{";
  appendEndpointFields(out, m.Endpoint);
  out += "},\"Remove\":";
  out += m.Remove ? "true" : "false";
  out += "}\n";
  return out;
}

}  // namespace portlark::balancer
