/*
 * Makes a balancer container in a fixed order of create, attach and start, reporting progress
 * through steps_. The first failure returns at once and undoes nothing, so the removal of a
 * half-made container rests with whoever recorded it.
 */
#include "container/launcher.h"

#include "container/container.h"
#include "pool/endpoint.h"
#include "update_service/update_service.h"

namespace portlark::container {

Launcher::Launcher(std::shared_ptr<docker::Client> client, Config config, Steps steps)
    : client_(std::move(client)), config_(std::move(config)), steps_(std::move(steps)) {}

util::Result<std::string> Launcher::Launch(util::Int updatePort,
                                           const std::vector<std::pair<std::string, std::string>>& destinations) const {
  std::vector<std::string> texts;
  // Each destination carries the members' containerPort; hostPort is only where the balancer
  // itself listens.
  for (const auto& [id, ip] : destinations) texts.push_back(balancer::Endpoint{id, ip, config_.containerPort}.String());
  auto request = balancerContainer(config_.hostPort, updatePort, config_.policy, config_.proxyProtocol, texts,
                                   config_.updateHostIp);
  request.labels = config_.labels;
  request.env = {std::string(balancer::kUpdateTokenVariable) + "=" + config_.updateToken};
  auto id = client_->ContainerCreateFrom(request);
  if (!id) return id.error();
  // Reported before attaching, so that a failure in either later step leaves a container the run
  // already knows of.
  steps_.created(*id, Pool(destinations.begin(), destinations.end()));
  if (auto attached = steps_.attach(*id); !attached) return attached.error();
  if (auto started = client_->ContainerStart(*id); !started) return started.error();
  steps_.started(*id);
  return *id;
}

}  // namespace portlark::container
