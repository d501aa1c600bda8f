// The one way a run makes a balancer container, for set-up and for the
// revival of one that cannot start again: created from the run's settings
// (image, command line, published ports, the run's labels, the update
// token), attached to the run's network, started. Each step is reported to
// the run as it happens, so that its tear-down knows what exists whatever
// fails next.
#pragma once

#include "container/reconciler.h"
#include "docker/client.h"
#include "forwarding/proxy_protocol.h"
#include "util/int.h"
#include "util/result.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace portlark::container {

class Launcher {
 public:
  // What every balancer container of the run is made with.
  struct Config {
    util::Int hostPort = 0;       // published on every address of the host
    util::Int containerPort = 0;  // the members' port
    std::string policy;
    balancer::ProxyProtocol proxyProtocol = balancer::ProxyProtocol::kOff;
    std::string updateHostIp;  // where the update port is published; empty: every address
    std::map<std::string, std::string> labels;
    std::string updateToken;  // given to the program inside in its environment
  };
  // The run's side of each step; called on the launching thread.
  struct Steps {
    // The container exists, with `destinations` on its command line.
    std::function<void(const std::string& id, const Pool& destinations)> created;
    // Attaches it to the run's network (recording it for the tear-down);
    // the failure ends the launch.
    std::function<util::Status(const std::string& id)> attach;
    // It was started.
    std::function<void(const std::string& id)> started;
  };

  Launcher(std::shared_ptr<docker::Client> client, Config config, Steps steps);

  // Creates a balancer container forwarding to `destinations` (member id
  // and address, on its command line in this order) that publishes its
  // update port on `updatePort`, attaches it and starts it. Its id; or the
  // first step's failure, unchanged (a create that failed reported
  // nothing; after `created`, the container exists). Any one thread at a
  // time.
  util::Result<std::string> Launch(util::Int updatePort,
                                   const std::vector<std::pair<std::string, std::string>>& destinations) const;

 private:
  const std::shared_ptr<docker::Client> client_;
  const Config config_;
  const Steps steps_;
};

}  // namespace portlark::container
