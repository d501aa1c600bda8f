// The parsed command line and the program's fatal-error path.
#pragma once

#include "util/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace portlark::cli {

struct cliConf {
  int64_t HostPort = 0;
  int64_t ContainerPort = 0;  // container mode only
  std::string Filter;         // "id", "name" or "label"
  std::string FilterValue;
  bool Host = false;
  std::vector<std::string> Endpoints;  // host mode
  std::string DockerHost;              // empty means 127.0.0.1
  std::string Policy = "random";
  bool Help = false;
  bool Version = false;
  bool remoteClient = false;  // lets host mode start without endpoints
};

}  // namespace portlark::cli
