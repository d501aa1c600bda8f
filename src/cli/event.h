// One value of the daemon's event stream, decoded: keys matched without
// regard to letter case, unknown keys skipped.
#pragma once

#include "util/result.h"

#include <boost/json/value.hpp>

#include <map>
#include <string>

namespace portlark::cli {

// Engines from API 1.52 on no longer send the legacy "status" and "id";
// ReadEvent fills them from Action and Actor.ID then.
struct event {
  std::string Status;
  std::string Type;
  std::string ID;
  std::string Action;
  struct {
    std::string ID;
    std::map<std::string, std::string> Attributes;
  } Actor;
};

// The event in `v`; null gives an event with nothing set. A value of
// another shape (a field of another type) is an error naming the field.
util::Result<event> ReadEvent(const boost::json::value& v);

}  // namespace portlark::cli
