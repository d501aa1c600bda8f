// One value of an image pull's progress stream (POST /images/create),
// decoded. Keys are matched as in decode.h.
#pragma once

#include "util/result.h"

#include <boost/json/value.hpp>

#include <string>

namespace portlark::docker {

struct PullProgress {
  std::string status;
  std::string id;
  std::string error;     // set: the pull failed with these words
  std::string progress;  // the preformatted progress bar, when sent
  bool hasTotal = false;  // "progressDetail" names a total: a progress-bar value
};

// The progress value in `v`; null gives an empty one. A field of another
// type is an error naming it.
util::Result<PullProgress> ReadPullProgress(const boost::json::value& v);

}  // namespace portlark::docker
