// Reading the daemon's streamed JSON values (pull progress, events) into
// records: keys are matched without regard to the case of ASCII letters,
// unknown keys are skipped, and a null leaves a field as it was.
#pragma once

#include "util/result.h"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace portlark::cli {

// Whether two keys are equal ignoring the case of ASCII letters.
bool sameKey(std::string_view a, std::string_view b);

// The object held by `v`; nullptr for null. Any other kind is an error that
// names `record`.
util::Result<const boost::json::object*> readObject(const boost::json::value& v, std::string_view record);

// Sets `out` from a string value; null leaves it. Any other kind is an
// error that names `record` and `key`.
util::Status readText(const boost::json::value& v, std::string_view record, std::string_view key, std::string& out);

}  // namespace portlark::cli
