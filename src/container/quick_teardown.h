// The tear-down of a container-mode run: the requests under one overall
// deadline, side by side where they can be and the most important first, so
// that the user's containers are off the private network before the run's
// own objects go, and the run ends within seconds even when the daemon does
// not answer. What it could not do is said, by name.
#pragma once

#include "docker/client.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace portlark::container {

// What a run made and attached on the Docker host.
struct TearDownTargets {
  struct Balancer {
    std::string id;
    bool keep = false;  // killed and kept (the run got going); else removed
  };

  std::string networkId;    // empty: no network was made
  std::string networkName;  // for the log
  // The network is the user's (a Swarm service's overlay network): only the
  // run's balancer containers are detached from it, and it stays.
  bool networkIsTheUsers = false;
  // The containers the run attached, its balancer containers left out.
  std::vector<std::string> containers;
  std::vector<Balancer> balancers;
};

// What a tear-down left, one line each, as logged.
struct TearDownReport {
  std::vector<std::string> lines;
  // Nothing of the run is left: the network is removed (or there was none,
  // or it is the user's),
  // every container is detached from it and every balancer container is
  // killed or removed. A listing that ran out of time alone leaves nothing
  // when the network went all the same.
  bool complete = true;
};

// Tears `targets` down through `client`, every request ending by `deadline`
// and early enough to leave `reserve` for each stage after its own, and
// returns once all have ended (by `deadline` and a little more at worst):
//   1. the network is inspected while the run's containers are forcibly
//      detached;
//   2. the balancer containers, and any other container the inspect listed,
//      are forcibly detached;
//   3. the network is removed (unless a container could not be detached),
//      while each balancer container is killed or removed.
// On the user's network (networkIsTheUsers) nothing is inspected, only the
// balancer containers are detached, and nothing is removed but what `keep`
// says of them.
// A container that no longer exists or is no longer attached counts as
// detached, as does a network or balancer container already gone. What the
// deadline cut short, or left no time for, is logged one line each
// ("Cleanup ran out of time: ...") and so is what the daemon refused or
// could not be asked ("Cleanup could not ...: <error>"); the lines are
// returned in the same words. Any thread; `client` is shared with nobody's
// deadline but its own (see Client::WithTimeout).
TearDownReport QuickTearDown(const std::shared_ptr<docker::Client>& client, const TearDownTargets& targets,
                             std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds reserve);

}  // namespace portlark::container
