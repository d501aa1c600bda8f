#include "forwarding/listen.h"

#include "util/listen_all.h"

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The kernel caps the backlog at its own maximum (net.core.somaxconn).
constexpr int kBacklog = 65535;

}  // namespace

util::Status ListenForClients(tcp::acceptor& acceptor, util::Int port) {
  // No-delay on a listening socket is inherited by every socket it accepts,
  // which then needs no call of its own to set it.
  const util::ListenOptions options{.reuseAddress = ReuseAddressIsSafe(), .noDelay = true};
  return util::ListenAllAddresses(acceptor, port, options, kBacklog);
}

util::Status ListenOn(tcp::acceptor& acceptor, util::Int port) {
  if (auto listening = ListenForClients(acceptor, port); !listening.ok()) return listening;
  error_code ec;
  acceptor.non_blocking(true, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return util::ListenFailure(port, ec);
  }
  return {};
}

}  // namespace portlark::balancer
