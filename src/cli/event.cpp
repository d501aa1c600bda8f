/*
 * Decodes one event value into a flat record, going down from the event to its actor and the
 * actor's attributes. Each level stops at its first error and passes it up, so ReadEvent returns
 * either a whole event or that error. Missing legacy fields are filled in last.
 */
#include "cli/event.h"

#include "cli/decode.h"

#include <boost/json/object.hpp>

namespace portlark::cli {
namespace {

util::Status readAttributes(const boost::json::value& v, std::map<std::string, std::string>& out) {
  constexpr std::string_view kRecord = "event actor attributes";
  auto obj = readObject(v, kRecord);
  if (!obj) return obj.error();
  if (!*obj) return {};
  for (const auto& field : **obj) {
    // A fresh string for each attribute, so a null value is stored as an empty text under its key.
    // Keys keep their letter case here, since labels are compared exactly later.
    std::string text;
    if (auto read = readText(field.value(), kRecord, field.key(), text); !read) return read;
    out[std::string(field.key())] = std::move(text);
  }
  return {};
}

util::Status readActor(const boost::json::value& v, event& e) {
  constexpr std::string_view kRecord = "event actor";
  auto obj = readObject(v, kRecord);
  if (!obj) return obj.error();
  if (!*obj) return {};
  for (const auto& field : **obj) {
    // Starts as success, so an unknown key passes the check below.
    util::Status read;
    if (sameKey(field.key(), "ID")) {
      read = readText(field.value(), kRecord, field.key(), e.Actor.ID);
    } else if (sameKey(field.key(), "Attributes")) {
      read = readAttributes(field.value(), e.Actor.Attributes);
    }
    if (!read) return read;
  }
  return {};
}

}  // namespace

util::Result<event> ReadEvent(const boost::json::value& v) {
  constexpr std::string_view kRecord = "event";
  event e;
  auto obj = readObject(v, kRecord);
  if (!obj) return obj.error();
  if (*obj) {
    for (const auto& field : **obj) {
      const std::string_view key = field.key();
      util::Status read;
      if (sameKey(key, "status")) {
        read = readText(field.value(), kRecord, key, e.Status);
      } else if (sameKey(key, "Type")) {
        read = readText(field.value(), kRecord, key, e.Type);
      } else if (sameKey(key, "id")) {
        read = readText(field.value(), kRecord, key, e.ID);
      } else if (sameKey(key, "Action")) {
        read = readText(field.value(), kRecord, key, e.Action);
      } else if (sameKey(key, "Actor")) {
        read = readActor(field.value(), e);
      }
      if (!read) return read.error();
    }
  }
  // Done after the loop because keys can come in any order. With Action "start", Actor.ID "abc"
  // and no legacy fields, Status becomes "start" and ID "abc"; legacy values that are present win.
  if (e.Status.empty()) e.Status = e.Action;
  if (e.ID.empty()) e.ID = e.Actor.ID;
  return e;
}

}  // namespace portlark::cli
