// The balancer's figures as the update service's metrics page shows them:
// gathered from every loop's counters (loop_stats.h) and the list at one
// moment, and written in the Prometheus text format, version 0.0.4.
#pragma once

#include "forwarding/loop_stats.h"
#include "pool/endpoint.h"
#include "util/int.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace portlark::balancer {

class EndpointSink;
class PortServer;

// The page names at most this many endpoints, those with the most open
// connections; its totals count every endpoint.
inline constexpr size_t kMaxEndpointSeries = 1000;

struct MetricsSnapshot {
  struct Series {
    std::string id, ip;
    util::Int port = 0;
    EndpointCounts counts;
  };
  TotalCounts totals;
  EndpointCounts all;           // summed over every endpoint, those gone from the list included
  std::vector<Series> endpoints;  // the named ones, most open connections first, then list order
  size_t listed = 0;            // endpoints in the list
  size_t setAside = 0;
  size_t budgetInUse = 0;
  std::optional<size_t> budgetLimit;  // none when the budget is unbounded
  // Update requests answered, by status code, in ascending order of code.
  std::vector<std::pair<int, uint64_t>> updates;
};

// The figures of `copies` (one per loop) for the endpoints of `list`: the
// `maxSeries` with the most open connections named, in list order among
// equals; every endpoint counted in the totals. `forget`, when given, gets
// for each copy the serials it holds that are no longer in the list and
// hold no pair there (for LoopStats::Forget).
MetricsSnapshot Summarize(const Endpoints& list, const std::vector<LoopStats::Copy>& copies, size_t maxSeries,
                          std::vector<std::vector<uint64_t>>* forget = nullptr);

// Takes the list of `pool` and a copy of the counters of every loop of
// `server`, then on `executor` summarizes them (Summarize, with the gauges:
// set aside, budget), lets the loops forget the endpoints gone for good, and
// calls `done` there. The loops only copy their own figures; the rest is
// done on `executor`. `done` is dropped uncalled when a loop stops first.
// Any thread; `pool` and `server` must outlive the call of `done`.
void GatherMetrics(EndpointSink& pool, PortServer& server, const boost::asio::any_io_executor& executor,
                   size_t maxSeries, std::function<void(MetricsSnapshot)> done);

// The page: # HELP and # TYPE before each family, label values escaped.
std::string RenderMetrics(const MetricsSnapshot& m);

// A label value as the text format writes it, without the quotes: \ " and
// a line feed escaped; bytes that are not UTF-8 become U+FFFD.
std::string EscapeLabelValue(std::string_view value);

}  // namespace portlark::balancer
