// One value of the engine's event stream, decoded into a typed event, and
// the stream of them. The engines' dialects meet here: Docker names a health
// change "health_status: healthy", Podman sends a plain "health_status" with
// a HealthStatus field (on every probe, and one probe behind the container's
// own state); Podman says "remove" where Docker says "destroy".
#pragma once

#include "docker/client.h"
#include "util/result.h"

#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace portlark::docker {

// What the event is about (its Type, compared exactly).
enum class EventObject {
  kOther,
  kContainer,
};

// What happened (its Action, compared exactly). Only those that container
// mode acts on are told apart.
enum class EventAction {
  kOther,
  kStart,
  kPause,
  kUnpause,
  kHealthStatus,  // a health probe ran or the health changed; see Event::health
  kKill,          // a signal was sent; see Event::signal
  kDie,
  kStop,
  kDestroy,  // Docker's "destroy", Podman's "remove"
};

struct Event {
  EventObject object = EventObject::kOther;
  EventAction action = EventAction::kOther;
  std::string actionText;  // as the engine sent it ("health_status: healthy"), for messages
  std::string id;          // Actor.ID, or the legacy "id"
  std::map<std::string, std::string> attributes;  // Actor.Attributes
  // kHealthStatus: the health the event names ("healthy", "unhealthy",
  // "starting"); empty when it names none. Podman's lags a probe behind, so
  // the container's own state (inspect) is what to trust.
  std::string health;
  // kKill: the signal's number, from the "signal" attribute (Docker sends
  // "15"; a name such as "SIGTERM" is read too); nullopt when the engine
  // does not say (Podman 4.3 does not) or says something unreadable.
  std::optional<int> signal;
};

// The event in `v`; null gives an event with nothing set. A value of
// another shape (a field of another type) is an error naming the field.
// Keys are matched as in decode.h. Engines from API 1.52 on no longer send
// the legacy "status" and "id"; Action and Actor.ID are read first anyway.
util::Result<Event> ReadEvent(const boost::json::value& v);

// A signal given as a number ("15") or a name with or without "SIG", in any
// letter case ("SIGTERM", "term"), as a container's StopSignal may be
// written; nullopt for anything else. Names are those of Linux, where the
// engines run.
std::optional<int> SignalNumber(std::string_view text);

// Whether the error says a value of the stream was not an event; the stream
// goes on after it.
bool IsUndecodable(const util::Error& error);

// The events of a GET /events stream. Not for concurrent use, but for
// Cancel().
class EventStream {
 public:
  explicit EventStream(std::unique_ptr<JsonStream> values) : values_(std::move(values)) {}

  // The next event; nullopt when the stream ended cleanly; an error when it
  // was cut or is not well-formed JSON (the stream is over then), or when
  // one value is not an event (IsUndecodable; the next call reads on).
  util::Result<std::optional<Event>> Next();
  // As JsonStream::Close and JsonStream::Cancel.
  void Close() { values_->Close(); }
  void Cancel() { values_->Cancel(); }

 private:
  std::unique_ptr<JsonStream> values_;
};

}  // namespace portlark::docker
