#include "cli/docker.h"

#include "cli/cleanup.h"
#include "cli/cli.h"
#include "cli/container.h"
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

util::Status setupSteps() {
  auto made = docker::Client::FromEnvironment();
  if (!made) return made.error();
  client = std::move(*made);

  if (auto pulled = pullImage(); !pulled) return pulled;

  auto net = network::Create(client);
  if (!net) return net.error();
  portlarkNetwork.emplace(std::move(*net));
  cleanUpFuncs.push_back([] { (void)portlarkNetwork->Stop(); });
  return {};
}

}  // namespace

util::Status pullImage() {
  // A failed listing is not reported: the pull below then follows.
  auto images = client->ImageList();
  if (images) {
    for (const auto& image : *images) {
      for (const auto& tag : image.repoTags) {
        if (tag == kImageTag) return {};
      }
    }
  }

  printOut("Required docker image not found. Attempting to pull.\n");
  auto stream = client->ImagePull(std::string(kPullReference));
  if (!stream) return stream.error();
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

util::Status setupDocker() {
  auto status = setupSteps();
  if (!status) cleanUp();
  return status;
}

}  // namespace portlark::cli
