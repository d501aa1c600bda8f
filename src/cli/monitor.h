// The event monitor of a label-filtered run: follows the daemon's events and
// keeps the balancer container's destinations in step with the labelled
// containers that start and die.
#pragma once

#include "balancer/message.h"

#include <cstdint>
#include <string>

namespace portlark::cli {

// Reads the daemon's event stream until it ends; blocks the calling thread
// meanwhile. For a container that carries `label` (key=value) and starts,
// connects it to the private network and sends its address on `containerPort`
// to the balancer container's update port, published on host port
// `endpointPort` of `dockerHost` (empty: 127.0.0.1); for one that dies,
// disconnects it and sends its removal. Updates for one container go out one
// after another in the order of their events; those for different containers
// go out side by side. Errors are logged and the next event read; the end of
// the stream is logged once and ends the monitor. When the stream cannot be
// opened at all, the clean-up actions run and the process ends with the
// error (status 1).
void monitor(int64_t endpointPort, int64_t containerPort, const std::string& label, const std::string& dockerHost);

// Whether the container `name` carries the label `label`: split at its first
// "=", the key must be among its labels with exactly that value. False when
// `label` holds no "=", and when the inspect fails (the error is logged).
bool validContainer(const std::string& name, const std::string& label);

// POSTs `msg` as JSON to http://<dockerHost or 127.0.0.1>:<endpointPort>/,
// allowing 10 seconds for the exchange, and logs the outcome: "Added <id>
// <addr>" or "Removed <id> <addr>" for a 200, "Failed: <code> <reason>" for
// any other status, and the error followed by "Set --docker-host flag to fix
// this." when no response came. Blocks the calling thread meanwhile.
void updateContainerEndpoints(const balancer::Message& msg, const std::string& dockerHost, int64_t endpointPort);

}  // namespace portlark::cli
