#include "docker/event.h"

#include "docker/decode.h"

#include <boost/json/object.hpp>

#include <array>
#include <utility>

namespace portlark::docker {
namespace {

class EventCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "docker-event"; }
  std::string message(int) const override { return "a value of the event stream is not an event"; }
};

const EventCategory& eventCategory() {
  static const EventCategory category;
  return category;
}

util::Error undecodable(const util::Error& why) {
  return util::Error(why.Message(), boost::system::error_code(1, eventCategory()));
}

// The fields of the wire form, before they are typed.
struct wireEvent {
  std::string status;
  std::string type;
  std::string id;
  std::string action;
  std::string healthStatus;  // Podman's
  std::string actorId;
  std::map<std::string, std::string> attributes;
};

util::Status readAttributes(const boost::json::value& v, std::map<std::string, std::string>& out) {
  constexpr std::string_view kRecord = "event actor attributes";
  auto obj = ReadObject(v, kRecord);
  if (!obj) return obj.error();
  if (!*obj) return {};
  for (const auto& field : **obj) {
    std::string text;
    if (auto read = ReadText(field.value(), kRecord, field.key(), text); !read) return read;
    out[std::string(field.key())] = std::move(text);
  }
  return {};
}

util::Status readActor(const boost::json::value& v, wireEvent& e) {
  constexpr std::string_view kRecord = "event actor";
  auto obj = ReadObject(v, kRecord);
  if (!obj) return obj.error();
  if (!*obj) return {};
  for (const auto& field : **obj) {
    util::Status read;
    if (SameKey(field.key(), "ID")) {
      read = ReadText(field.value(), kRecord, field.key(), e.actorId);
    } else if (SameKey(field.key(), "Attributes")) {
      read = readAttributes(field.value(), e.attributes);
    }
    if (!read) return read;
  }
  return {};
}

util::Result<wireEvent> readWire(const boost::json::value& v) {
  constexpr std::string_view kRecord = "event";
  wireEvent e;
  auto obj = ReadObject(v, kRecord);
  if (!obj) return obj.error();
  if (!*obj) return e;
  for (const auto& field : **obj) {
    const std::string_view key = field.key();
    util::Status read;
    if (SameKey(key, "status")) {
      read = ReadText(field.value(), kRecord, key, e.status);
    } else if (SameKey(key, "Type")) {
      read = ReadText(field.value(), kRecord, key, e.type);
    } else if (SameKey(key, "id")) {
      read = ReadText(field.value(), kRecord, key, e.id);
    } else if (SameKey(key, "Action")) {
      read = ReadText(field.value(), kRecord, key, e.action);
    } else if (SameKey(key, "HealthStatus")) {
      read = ReadText(field.value(), kRecord, key, e.healthStatus);
    } else if (SameKey(key, "Actor")) {
      read = readActor(field.value(), e);
    }
    if (!read) return read.error();
  }
  return e;
}

EventAction actionFor(std::string_view text) {
  static constexpr std::pair<std::string_view, EventAction> kActions[] = {
      {"start", EventAction::kStart},     {"pause", EventAction::kPause},
      {"unpause", EventAction::kUnpause}, {"health_status", EventAction::kHealthStatus},
      {"kill", EventAction::kKill},       {"die", EventAction::kDie},
      {"stop", EventAction::kStop},       {"destroy", EventAction::kDestroy},
      {"remove", EventAction::kDestroy},
  };
  for (const auto& [name, action] : kActions) {
    if (text == name) return action;
  }
  return EventAction::kOther;
}

}  // namespace

util::Result<Event> ReadEvent(const boost::json::value& v) {
  auto wire = readWire(v);
  if (!wire) return wire.error();
  Event e;
  e.actionText = !wire->action.empty() ? wire->action : wire->status;
  e.id = !wire->actorId.empty() ? wire->actorId : wire->id;
  e.attributes = std::move(wire->attributes);
  if (wire->type == "container") e.object = EventObject::kContainer;

  // Docker: "health_status: healthy"; Podman: "health_status" and a field.
  constexpr std::string_view kHealthPrefix = "health_status: ";
  std::string_view action = e.actionText;
  if (action.substr(0, kHealthPrefix.size()) == kHealthPrefix) {
    e.action = EventAction::kHealthStatus;
    e.health = std::string(action.substr(kHealthPrefix.size()));
  } else {
    e.action = actionFor(action);
    if (e.action == EventAction::kHealthStatus) e.health = wire->healthStatus;
  }
  if (e.action == EventAction::kKill) {
    if (auto it = e.attributes.find("signal"); it != e.attributes.end()) e.signal = SignalNumber(it->second);
  }
  return e;
}

std::optional<int> SignalNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.size() <= 3 && text.find_first_not_of("0123456789") == std::string_view::npos) {
    int n = 0;
    for (char c : text) n = n * 10 + (c - '0');
    if (n >= 1 && n <= 64) return n;
    return std::nullopt;
  }
  if (text.size() > 3 && SameKey(text.substr(0, 3), "SIG")) text.remove_prefix(3);
  static constexpr std::array<std::pair<std::string_view, int>, 31> kNames = {{
      {"HUP", 1},     {"INT", 2},    {"QUIT", 3},  {"ILL", 4},     {"TRAP", 5},    {"ABRT", 6},   {"IOT", 6},
      {"BUS", 7},     {"FPE", 8},    {"KILL", 9},  {"USR1", 10},   {"SEGV", 11},   {"USR2", 12},  {"PIPE", 13},
      {"ALRM", 14},   {"TERM", 15},  {"STKFLT", 16}, {"CHLD", 17}, {"CONT", 18},   {"STOP", 19},  {"TSTP", 20},
      {"TTIN", 21},   {"TTOU", 22},  {"URG", 23},  {"XCPU", 24},   {"XFSZ", 25},   {"VTALRM", 26}, {"PROF", 27},
      {"WINCH", 28},  {"IO", 29},    {"PWR", 30},
  }};
  for (const auto& [name, number] : kNames) {
    if (SameKey(text, name)) return number;
  }
  return std::nullopt;
}

bool IsUndecodable(const util::Error& error) { return error.Code().category() == eventCategory(); }

util::Result<std::optional<Event>> EventStream::Next() {
  auto next = values_->Next();
  if (!next) return next.error();
  if (!*next) return std::optional<Event>();
  auto e = ReadEvent(**next);
  if (!e) return undecodable(e.error());
  return std::optional<Event>(std::move(*e));
}

}  // namespace portlark::docker
