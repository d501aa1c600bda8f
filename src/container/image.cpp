#include "container/image.h"

#include "util/print.h"
#include "docker/pull_progress.h"
#include "portlark/version.h"

#include <cstdio>
#include <string_view>

namespace portlark::container {
namespace {

constexpr std::string_view kImageTag = kImage;
// Every tag of the image's repository on the default public registry.
constexpr std::string_view kPullReference = kImagePull;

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
  // Podman lists the image it built as "localhost/zerevant/portlark:latest";
  // the daemon's own resolution of the reference finds it either way.
  auto exists = client.ImageExists(std::string(kImageTag));
  if (!exists) return exists.error();
  if (*exists) return {};

  util::PrintOut("Required docker image not found. Attempting to pull.\n");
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
      util::PrintOut("\n");
      values.Close();
      return {};
    }
    auto p = docker::ReadPullProgress(**next);
    if (!p) {
      values.Close();
      return p.error();
    }
    if (!p->error.empty()) {
      values.Close();
      return util::Error(p->error);
    }
    if (!p->progress.empty() || p->hasTotal) continue;
    util::PrintOut(p->status + " " + p->id + "\n");
  }
}

}  // namespace portlark::container
