#include "balancer/listen.h"

#include "util/listen_all.h"

#include <boost/asio/ip/v6_only.hpp>

#include <string>

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The kernel caps the backlog at its own maximum (net.core.somaxconn).
constexpr int kBacklog = 65535;

void closeAll(const std::vector<tcp::acceptor*>& acceptors) {
  error_code ignored;
  for (auto* a : acceptors) a->close(ignored);
}

// No-delay on a listening socket is inherited by every socket it accepts,
// which then needs no call of its own to set it.
constexpr util::ListenOptions kListenOptions{.reuseAddress = true, .noDelay = true};

}  // namespace

size_t ListenersFor(size_t loops) { return CanSharePort() && loops > 1 ? loops : 1; }

util::Result<size_t> ListenOn(const std::vector<tcp::acceptor*>& acceptors, util::Int port) {
  auto failure = [&](const error_code& ec) {
    closeAll(acceptors);
    return util::ListenFailure(port, ec);
  };
  if (acceptors.empty()) return failure(asio::error::invalid_argument);

  // The first socket binds without sharing, so it fails wherever anyone
  // holds the port, a group of sharing sockets included. Only once it holds
  // the port does it allow sharing: the kernel checks the flag of the bound
  // socket when the next one binds, so the rest of the group can join it
  // and a later program of ours, binding its first socket the same way,
  // still finds the port taken. (A program of the same user that sets
  // SO_REUSEPORT itself could still join; that is the option's nature.)
  tcp::acceptor& first = *acceptors.front();
  if (auto bound = util::BindAllAddresses(first, port, kListenOptions); !bound.ok()) {
    closeAll(acceptors);
    return bound.error();
  }
  error_code ec;
  // Without sharing the first socket alone serves the port.
  error_code shareEc;
  if (acceptors.size() > 1) SharePort(first, shareEc);
  first.listen(kBacklog, ec);
  if (!ec) first.non_blocking(true, ec);
  if (ec) return failure(ec);
  size_t listening = 1;
  if (acceptors.size() == 1 || shareEc) {
    closeAll({acceptors.begin() + 1, acceptors.end()});
    return listening;
  }

  // From here on a failure only makes the group smaller.
  tcp::endpoint bound = first.local_endpoint(ec);
  while (!ec && listening < acceptors.size()) {
    tcp::acceptor& next = *acceptors[listening];
    next.open(bound.protocol(), ec);
    if (!ec && bound.protocol() == tcp::v6()) next.set_option(asio::ip::v6_only(false), ec);
    if (!ec) next.set_option(tcp::acceptor::reuse_address(kListenOptions.reuseAddress), ec);
    if (!ec) next.set_option(tcp::no_delay(kListenOptions.noDelay), ec);
    if (!ec) SharePort(next, ec);
    if (!ec) next.bind(bound, ec);
    if (!ec) next.listen(kBacklog, ec);
    if (!ec) next.non_blocking(true, ec);
    if (!ec) ++listening;
  }
  closeAll({acceptors.begin() + static_cast<std::ptrdiff_t>(listening), acceptors.end()});
  return listening;
}

bool AcceptCannotGoOn(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  return ec == error::operation_aborted || ec == error::bad_descriptor || ec == error::invalid_argument ||
         ec == error::not_socket || ec == error::operation_not_supported || ec == error::fault;
}

}  // namespace portlark::balancer
