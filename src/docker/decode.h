// Reading the engine's JSON into typed values: keys are matched as the
// daemon's own clients match them (exactly first, else without regard to the
// case of ASCII letters), unknown keys are skipped, and a null leaves a field
// as it was. The one place where the engine's keys are compared.
#pragma once

#include "util/result.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace portlark::docker {

// Whether two keys are equal ignoring the case of ASCII letters.
bool SameKey(std::string_view a, std::string_view b);

// The member `key` of the object `v` (exact key first, then SameKey);
// nullptr when `v` is not an object or has no such member.
const boost::json::value* Member(const boost::json::value& v, std::string_view key);

// The object held by `v`; nullptr for null. Any other kind is an error that
// names `record`.
util::Result<const boost::json::object*> ReadObject(const boost::json::value& v, std::string_view record);

// Sets `out` from a string value; null leaves it. Any other kind is an
// error that names `record` and `key`.
util::Status ReadText(const boost::json::value& v, std::string_view record, std::string_view key, std::string& out);

}  // namespace portlark::docker
