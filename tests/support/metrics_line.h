// Container mode prints, after its "Forwarding" line, a command that reads
// the balancer's metrics page, with the run's random token and update port
// in it. Tests that compare the rest of the output byte for byte take that
// line out here, once its form is checked.
#pragma once

#include <regex>
#include <string>

namespace portlark::testing {

// The line as it must read.
inline const std::regex kMetricsLine(
    "Metrics: curl -H 'Authorization: Bearer [A-Za-z0-9]{40}' http://(127\\.0\\.0\\.[0-9]+|\\[[0-9a-f:]+\\]|[A-Za-z0-9.-]+):"
    "[0-9]{1,5}/metrics\n");

// `out` without the metrics line that follows its first "Forwarding" line;
// with "<no metrics line>" in its place when there is none of that form,
// so that the comparison that follows fails and shows why.
inline std::string WithoutMetricsLine(const std::string& out) {
  auto forwarding = out.find("Forwarding ");
  if (forwarding == std::string::npos) return out;
  auto next = out.find('\n', forwarding);
  if (next == std::string::npos) return out;
  ++next;
  auto end = out.find('\n', next);
  const std::string line = end == std::string::npos ? out.substr(next) : out.substr(next, end - next + 1);
  if (!std::regex_match(line, kMetricsLine)) return out.substr(0, next) + "<no metrics line>" + out.substr(next);
  return out.substr(0, next) + out.substr(next + line.size());
}

}  // namespace portlark::testing
