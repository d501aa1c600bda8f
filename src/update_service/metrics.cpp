/*
 * Turns the connection counters kept by the port server's loops into one snapshot and writes that
 * snapshot as Prometheus text. GatherMetrics hands each loop a task that stores a copy of its
 * counters in a shared Gathering, and the last loop to answer posts finish to the caller's
 * executor. There finish merges the copies with Summarize, adds the gauges, tells the loops which
 * serials to drop and passes the snapshot on. RenderMetrics is a separate step that works from the
 * snapshot alone, so the caller can fill in `updates` between the two.
 */
#include "update_service/metrics.h"

#include "forwarding/budget.h"
#include "forwarding/serve.h"
#include "pool/endpoint_sink.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace portlark::balancer {

namespace asio = boost::asio;

MetricsSnapshot Summarize(const Endpoints& list, const std::vector<LoopStats::Copy>& copies, size_t maxSeries,
                          std::vector<std::vector<uint64_t>>* forget) {
  MetricsSnapshot m;
  m.listed = list.Len();
  std::unordered_map<uint64_t, EndpointCounts> bySerial;
  bySerial.reserve(list.Len());
  // Listed endpoints start at zero, so one that no loop has counted yet still gets its series.
  for (const auto& e : list) bySerial.emplace(e.Serial, EndpointCounts{});
  // One list per copy, so index i here means the same loop as copies[i].
  if (forget) forget->assign(copies.size(), {});
  for (size_t i = 0; i < copies.size(); ++i) {
    const auto& copy = copies[i];
    m.totals.Add(copy.totals);
    // What a loop kept of endpoints it has already forgotten; without it the totals would fall
    // once their serials are dropped.
    m.all.Add(copy.forgotten);
    for (const auto& [serial, counts] : copy.endpoints) {
      m.all.Add(counts);
      // A serial missing from the list still counts in m.all but gets no series. Whether it may be
      // forgotten is decided loop by loop: one with no open pair can drop it while another still
      // holds one.
      auto it = bySerial.find(serial);
      if (it != bySerial.end()) {
        it->second.Add(counts);
      } else if (forget && counts.open == 0) {
        (*forget)[i].push_back(serial);
      }
    }
  }
  // The endpoints in list order, then the most open first; stable, so
  // equals keep list order.
  std::vector<std::pair<const Endpoint*, const EndpointCounts*>> order;
  order.reserve(list.Len());
  // Every serial was put in above, so this lookup inserts nothing, and the pointers into the map
  // stay good until the figures are copied out below.
  for (const auto& e : list) order.emplace_back(&e, &bySerial[e.Serial]);
  const size_t named = std::min(maxSeries, order.size());
  auto moreOpen = [](const auto& a, const auto& b) { return a.second->open > b.second->open; };
  // The whole list is sorted before the cut. With maxSeries 2 and open counts 1, 5, 5 in list
  // order, the second and third endpoints are named, in that order.
  std::stable_sort(order.begin(), order.end(), moreOpen);
  order.resize(named);
  m.endpoints.reserve(named);
  for (const auto& [e, counts] : order) m.endpoints.push_back({e->Id, e->Ip, e->Port, *counts});
  return m;
}

namespace {

// The copies of one gathering, filled in by the loops as they answer.
struct Gathering {
  Gathering(EndpointSink& p, PortServer& s, asio::any_io_executor e, size_t m, std::function<void(MetricsSnapshot)> d,
            Endpoints l)
      : pool(p), server(s), executor(std::move(e)), maxSeries(m), done(std::move(d)), list(std::move(l)) {}
  // Held by reference, so both must live until finish has run.
  EndpointSink& pool;
  PortServer& server;
  asio::any_io_executor executor;
  size_t maxSeries;
  std::function<void(MetricsSnapshot)> done;
  Endpoints list;
  std::mutex lock;
  std::vector<LoopStats::Copy> copies;  // guarded by lock
  // Loops that have not stored their copy yet; finish is posted when it reaches zero.
  std::atomic<size_t> waiting{0};
};

// Runs once, on the executor. It reads the copies without the lock because the count reaches zero
// only after every loop has stored its own.
void finish(const std::shared_ptr<Gathering>& g) {
  std::vector<std::vector<uint64_t>> forget;
  MetricsSnapshot m = Summarize(g->list, g->copies, g->maxSeries, &forget);
  m.setAside = g->pool.Health().SetAsideCount();
  m.budgetInUse = PairBudget::Get().Held();
  size_t limit = PairBudget::Get().Size();
  // The largest size_t stands for no limit; budgetLimit then stays empty and the page shows +Inf.
  if (limit != static_cast<size_t>(-1)) m.budgetLimit = limit;
  for (size_t i = 0; i < forget.size(); ++i) {
    if (forget[i].empty()) continue;
    // The task takes the serials with it, so it does not depend on `forget`, which ends with this
    // function.
    g->server.WithStats(i, [serials = std::move(forget[i])](LoopStats& stats) { stats.Forget(serials); });
  }
  g->done(std::move(m));
}

}  // namespace

void GatherMetrics(EndpointSink& pool, PortServer& server, const asio::any_io_executor& executor, size_t maxSeries,
                   std::function<void(MetricsSnapshot)> done) {
  // The list first: an endpoint absent from it was removed before any loop
  // copied its figures, so a loop that then holds no pair on it holds none
  // for good (no pick can give it any more).
  auto g = std::make_shared<Gathering>(pool, server, executor, maxSeries, std::move(done), pool.Snapshot());
  const size_t loops = server.LoopCount();
  g->copies.resize(loops);
  // Set before any task is handed out, since a loop may answer while the others are still being
  // asked.
  g->waiting.store(loops);
  // With no loop nobody would bring the count to zero, so finish is posted from here; `done` still
  // runs on the executor and not inside this call.
  if (loops == 0) {
    asio::post(executor, [g] { finish(g); });
    return;
  }
  for (size_t i = 0; i < loops; ++i) {
    server.WithStats(i, [g, i](LoopStats& stats) {
      // Taken before locking, so loops wait for each other only during the move into the slot.
      LoopStats::Copy copy = stats.Take();
      {
        std::lock_guard hold(g->lock);
        g->copies[i] = std::move(copy);
      }
      // fetch_sub gives the value before the subtraction: three loops see 3, 2 and 1, so exactly
      // one of them posts finish.
      if (g->waiting.fetch_sub(1) == 1) asio::post(g->executor, [g] { finish(g); });
    });
  }
}

namespace {

void appendNumber(std::string& out, uint64_t n) {
  // The largest uint64_t has 20 digits, so the conversion cannot run out of room and `ec` needs no
  // check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// Must come once per family, ahead of its samples. The help text is written unescaped, so it must
// hold no backslash or line feed.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// `labels` is the finished list without braces, with values already escaped; when it is empty the
// braces are left out too.
void sample(std::string& out, std::string_view name, std::string_view labels, uint64_t value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ");
  appendNumber(out, value);
  out.append("\n");
}

// A family of one sample without labels.
void single(std::string& out, std::string_view name, std::string_view type, std::string_view help, uint64_t value) {
  family(out, name, type, help);
  sample(out, name, "", value);
}

std::string endpointLabels(const MetricsSnapshot::Series& s) {
  std::string labels = "id=\"" + EscapeLabelValue(s.id) + "\",address=\"" + EscapeLabelValue(s.ip) + "\",port=\"";
  appendNumber(labels, static_cast<uint64_t>(s.port));
  labels.append("\"");
  return labels;
}

// `value` goes in unescaped, so it must hold no quote, backslash or line feed.
std::string withLabel(std::string_view labels, std::string_view name, std::string_view value) {
  std::string out(labels);
  if (!out.empty()) out.append(",");
  out.append(name).append("=\"").append(value).append("\"");
  return out;
}

// One family of per-endpoint figures: the named endpoints' series.
template <class Value>
void perEndpoint(std::string& out, const MetricsSnapshot& m, const std::vector<std::string>& labels,
                 std::string_view name, std::string_view type, std::string_view help, Value value) {
  family(out, name, type, help);
  // labels[i] belongs to m.endpoints[i]. The format wants a family's samples together, hence one
  // pass over the endpoints per family.
  for (size_t i = 0; i < m.endpoints.size(); ++i) sample(out, name, labels[i], value(m.endpoints[i].counts));
}

}  // namespace

// Single-byte cases fall through to the increment at the loop's end; the multi-byte ones advance
// `i` themselves and continue.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // A whole sequence is kept; any byte that does not begin one is
      // replaced, so the page stays UTF-8 whatever an id holds.
      size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      // Checked first so that the reads at i + k stay inside `value`: a lone E2 as the last byte
      // asks for three bytes and is replaced.
      bool whole = len != 0 && i + len <= value.size();
      for (size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(value[i + k]) & 0xC0) == 0x80;
      if (whole) {
        // Neither overlong forms nor surrogates nor beyond U+10FFFF.
        const auto c1 = static_cast<unsigned char>(value[i + 1]);
        // Turned down here are, for example, C0 80 (overlong), ED A0 80 (surrogate U+D800) and F4
        // 90 80 80 (U+110000).
        whole = !(len == 2 && c < 0xC2) && !(len == 3 && c == 0xE0 && c1 < 0xA0) &&
                !(len == 3 && c == 0xED && c1 >= 0xA0) && !(len == 4 && c == 0xF0 && c1 < 0x90) &&
                !(len == 4 && (c > 0xF4 || (c == 0xF4 && c1 >= 0x90)));
      }
      if (!whole) {
        out.append("\xEF\xBF\xBD");
        // Only one byte is passed over, so the next is judged afresh: E2 28 A1 becomes U+FFFD,
        // "(", U+FFFD.
        ++i;
        continue;
      }
      out.append(value.substr(i, len));
      i += len;
      continue;
    }
    ++i;
  }
  return out;
}

std::string RenderMetrics(const MetricsSnapshot& m) {
  std::string out;
  // Only an estimate to spare reallocations; the string grows if the page is longer.
  out.reserve(1024 + m.endpoints.size() * 1200);
  std::vector<std::string> labels;
  labels.reserve(m.endpoints.size());
  // Built once, as every per-endpoint family repeats the same labels.
  for (const auto& s : m.endpoints) labels.push_back(endpointLabels(s));

  perEndpoint(out, m, labels, "portlark_endpoint_open_connections", "gauge",
              "Connections assigned to the endpoint and not closed, dialling or piping.",
              [](const EndpointCounts& c) { return c.open; });
  perEndpoint(out, m, labels, "portlark_endpoint_connections_total", "counter",
              "Dials of the endpoint that connected.", [](const EndpointCounts& c) { return c.connections; });
  perEndpoint(out, m, labels, "portlark_endpoint_sent_bytes_total", "counter",
              "Bytes from clients written to the endpoint.", [](const EndpointCounts& c) { return c.sent; });
  perEndpoint(out, m, labels, "portlark_endpoint_received_bytes_total", "counter",
              "Bytes from the endpoint written to its clients.", [](const EndpointCounts& c) { return c.received; });
  family(out, "portlark_endpoint_failed_dials_total", "counter", "Dials of the endpoint that failed, by reason.");
  for (size_t i = 0; i < m.endpoints.size(); ++i) {
    // Every reason gets a sample, zeros included; the enum's values serve as indexes into
    // `failed`.
    for (size_t r = 0; r < kDialFailReasons; ++r) {
      sample(out, "portlark_endpoint_failed_dials_total",
             withLabel(labels[i], "reason", NameOf(static_cast<DialFailReason>(r))), m.endpoints[i].counts.failed[r]);
    }
  }

  // Unlike the series above, these include endpoints left unnamed or gone from the list, so they
  // can exceed the sum of the named ones.
  single(out, "portlark_open_connections", "gauge", "Connections assigned to any endpoint and not closed.", m.all.open);
  single(out, "portlark_connections_total", "counter", "Dials of any endpoint that connected.", m.all.connections);
  single(out, "portlark_sent_bytes_total", "counter", "Bytes from clients written to endpoints.", m.all.sent);
  single(out, "portlark_received_bytes_total", "counter", "Bytes from endpoints written to clients.", m.all.received);
  family(out, "portlark_failed_dials_total", "counter", "Dials of any endpoint that failed, by reason.");
  for (size_t r = 0; r < kDialFailReasons; ++r) {
    sample(out, "portlark_failed_dials_total", withLabel("", "reason", NameOf(static_cast<DialFailReason>(r))),
           m.all.failed[r]);
  }

  single(out, "portlark_connections_accepted_total", "counter", "Connections accepted on the balancer's port.", m.totals.accepted);
  family(out, "portlark_connections_ended_total", "counter", "Accepted connections that ended, by reason.");
  for (size_t r = 0; r < kEndReasons; ++r) {
    sample(out, "portlark_connections_ended_total", withLabel("", "reason", NameOf(static_cast<EndReason>(r))),
           m.totals.ended[r]);
  }
  single(out, "portlark_dials_retried_total", "counter", "Dials of another endpoint after a failed one.", m.totals.retried);

  single(out, "portlark_connection_budget_in_use", "gauge", "Places of the connection budget held by pairs.", m.budgetInUse);
  family(out, "portlark_connection_budget_limit", "gauge", "Pairs the connection budget allows at once.");
  if (m.budgetLimit) {
    sample(out, "portlark_connection_budget_limit", "", *m.budgetLimit);
  } else {
    // Written out by hand because sample takes integers only.
    out.append("portlark_connection_budget_limit +Inf\n");
  }
  single(out, "portlark_endpoints", "gauge", "Endpoints in the list.", m.listed);
  single(out, "portlark_endpoints_set_aside", "gauge", "Endpoints set aside for failing their dials.", m.setAside);

  family(out, "portlark_update_requests_total", "counter", "Requests to the update service, by the answer's status.");
  // GatherMetrics leaves `updates` empty; unless the caller fills it, the family has its header
  // and no samples.
  for (const auto& [code, n] : m.updates) {
    std::string label = "code=\"";
    appendNumber(label, static_cast<uint64_t>(code));
    label.append("\"");
    sample(out, "portlark_update_requests_total", label, n);
  }
  return out;
}

}  // namespace portlark::balancer
