#include "balancer/balancer.h"

#include "forwarding/budget.h"
#include "forwarding/listen.h"
#include "update_service/metrics.h"
#include "util/log.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::unique_ptr<Balancer> Balancer::New(util::Int port, Endpoints endpoints, std::string_view policy) {
  return std::unique_ptr<Balancer>(new Balancer(port, std::move(endpoints), policy));
}

// A pool that has lost many endpoints has the loops forget their figures,
// as a read of the metrics page does.
Balancer::Balancer(util::Int port, Endpoints endpoints, std::string_view policy)
    : EndpointPool(std::move(endpoints), policy,
                   [this] { GatherMetrics(*this, *server_, pool_->NextExecutor(), 0, [](MetricsSnapshot) {}); }),
      port_(port), pool_(std::make_unique<util::IoPool>()), server_(PortServer::Make(*this, *pool_)) {
  // A loop makes its reactor (epoll, eventfd and timerfd descriptors) when
  // its first socket is made, and throws if that fails. Making them now
  // keeps a later shortage of descriptors an error code of one connection.
  for (size_t i = 0; i < pool_->Size(); ++i) tcp::socket warmUp(pool_->Next());
}

// The pool first: a name lookup under way there may still answer a pair of
// the server's loops, which must then still be there to drop it.
Balancer::~Balancer() {
  pool_->Stop();
  server_.reset();
}

util::Status Balancer::Start(std::stop_token stop, const std::function<void(util::Int port)>& onListening) {
  tcp::acceptor listener(pool_->Next());
  auto listening = ListenOn(listener, port_);
  if (!listening.ok()) return listening.error();

  error_code ec;
  auto local = listener.local_endpoint(ec);
  // Appended, not added: GCC 12 at -O3 sees an overlapping copy in "[" + string&& (its bug 105329).
  std::string address = local.address().is_v6() ? std::string("[").append(local.address().to_string()).append("]")
                                                : local.address().to_string();
  address.append(":").append(std::to_string(local.port()));
  listeningPort_.store(local.port());
  // Counted now, with the listening socket and every loop's own
  // descriptors open.
  PairBudget::Get().Fit();
  if (onListening) onListening(local.port());
  auto served = server_->Serve(std::move(listener), address, proxy_, stop);
  listeningPort_.store(0);
  if (!served.ok()) return served.error();
  util::Log("Connection is closed for port:", Port());
  return {};
}

util::Status Balancer::ListenForEndpoints(util::Int port, std::stop_token stop, std::optional<std::string> token) {
  return UpdateService(Updates(), {}, std::move(token)).Run(port, stop);
}

}  // namespace portlark::balancer
