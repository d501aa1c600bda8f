#include "docker/decode.h"

namespace portlark::docker {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "a number";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array: return "an array";
    case boost::json::kind::object: return "an object";
  }
  return "a value";
}

}  // namespace

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const boost::json::value* Member(const boost::json::value& v, std::string_view key) {
  const boost::json::object* object = v.if_object();
  if (!object) return nullptr;
  if (auto it = object->find(key); it != object->end()) return &it->value();
  for (const auto& field : *object) {
    if (SameKey(field.key(), key)) return &field.value();
  }
  return nullptr;
}

util::Result<const boost::json::object*> ReadObject(const boost::json::value& v, std::string_view record) {
  if (v.is_null()) return static_cast<const boost::json::object*>(nullptr);
  if (const auto* obj = v.if_object()) return obj;
  return util::Error("cannot read " + std::string(record) + ": " + std::string(kindName(v)) + " is not an object");
}

util::Status ReadText(const boost::json::value& v, std::string_view record, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (const auto* s = v.if_string()) {
    out.assign(s->data(), s->size());
    return {};
  }
  return util::Error("cannot read " + std::string(record) + ": \"" + std::string(key) + "\" is " +
                     std::string(kindName(v)) + ", not a string");
}

}  // namespace portlark::docker
