// The balancer image: found among the local images, or pulled.
#pragma once

#include "docker/client.h"
#include "util/result.h"

#include <functional>

namespace portlark::container {

// Returns at once when a local image carries the tag
// "zerevant/portlark:latest" exactly, or else when the daemon finds an image
// by that reference (GET /images/{reference}/json). When the listing or the
// look-up fails (anything but the look-up's 404), returns its error:
// nothing is pulled. Otherwise prints "Required docker image not
// found. Attempting to pull.", pulls every tag of docker.io/zerevant/portlark
// printing one "<status> <id>" line per value (progress-bar values are not
// printed) and an empty line at the clean end. A value carrying an error
// ends the pull with that text. `inFlight` is called with the open pull
// stream, and with nullptr before it goes, so that another thread can
// abandon the pull (JsonStream::Cancel).
util::Status pullImage(docker::Client& client, const std::function<void(docker::JsonStream*)>& inFlight);

}  // namespace portlark::container
