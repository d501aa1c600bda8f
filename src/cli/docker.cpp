#include "cli/docker.h"

#include "cli/cli.h"
#include "cli/decode.h"

#include <boost/json/object.hpp>

#include <cstdio>
#include <string_view>

namespace portlark::cli {
namespace {

constexpr std::string_view kImageTag = "zerevant/portlark:latest";
// Every tag of the image's repository on the default public registry.
constexpr std::string_view kPullReference = "docker.io/zerevant/portlark";

// One value of the pull's progress stream.
struct progress {
  std::string Status;
  std::string ID;
  std::string Error;
  std::string Progress;
  bool hasTotal = false;  // "progressDetail" names a total: a progress-bar value
};

// Newer engines leave out the preformatted "progress" text and send only the
// counts, so a total in "progressDetail" marks a progress bar as well. The
// counts were never part of the record, so a malformed detail is not an error.
bool detailHasTotal(const boost::json::value& detail) {
  const auto* obj = detail.if_object();
  if (!obj) return false;
  for (const auto& field : *obj) {
    if (!sameKey(field.key(), "total")) continue;
    const auto& total = field.value();
    if ((total.is_int64() && total.get_int64() != 0) || (total.is_uint64() && total.get_uint64() != 0) ||
        (total.is_double() && total.get_double() != 0)) {
      return true;
    }
  }
  return false;
}

util::Result<progress> readProgress(const boost::json::value& v) {
  constexpr std::string_view kRecord = "pull progress";
  progress p;
  auto obj = readObject(v, kRecord);
  if (!obj) return obj.error();
  if (!*obj) return p;
  for (const auto& field : **obj) {
    const std::string_view key = field.key();
    util::Status read;
    if (sameKey(key, "status")) {
      read = readText(field.value(), kRecord, key, p.Status);
    } else if (sameKey(key, "id")) {
      read = readText(field.value(), kRecord, key, p.ID);
    } else if (sameKey(key, "error")) {
      read = readText(field.value(), kRecord, key, p.Error);
    } else if (sameKey(key, "progress")) {
      read = readText(field.value(), kRecord, key, p.Progress);
    } else if (sameKey(key, "progressDetail")) {
      p.hasTotal = p.hasTotal || detailHasTotal(field.value());
    }
    if (!read) return read.error();
  }
  return p;
}

}  // namespace

util::Status pullImage(docker::Client& client, const std::function<void(docker::JsonStream*)>& inFlight) {
  // A listing that failed says nothing about the image: a pull would only
  // hide why (an unreachable daemon, a wrong CA, a bad API version).
  auto images = client.ImageList();
  if (!images) return images.error();
  for (const auto& image : *images) {
    for (const auto& tag : image.repoTags) {
      if (tag == kImageTag) return {};
    }
  }

  printOut("Required docker image not found. Attempting to pull.\n");
  auto stream = client.ImagePull(std::string(kPullReference));
  if (!stream) return stream.error();
  inFlight(stream->get());
  struct Untrack {
    const std::function<void(docker::JsonStream*)>& inFlight;
    ~Untrack() { inFlight(nullptr); }
  } untrack{inFlight};
  auto& values = **stream;
  while (true) {
    auto next = values.Next();
    if (!next) {
      values.Close();
      return next.error();
    }
    if (!*next) {
      printOut("\n");
      values.Close();
      return {};
    }
    auto p = readProgress(**next);
    if (!p) {
      values.Close();
      return p.error();
    }
    if (!p->Error.empty()) {
      values.Close();
      return util::Error(p->Error);
    }
    if (!p->Progress.empty() || p->hasTotal) continue;
    printOut(p->Status + " " + p->ID + "\n");
  }
}

}  // namespace portlark::cli
