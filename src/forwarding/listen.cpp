#include "forwarding/listen.h"

#include "util/listen_all.h"

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The kernel caps the backlog at its own maximum (net.core.somaxconn).
constexpr int kBacklog = 65535;

// No-delay on a listening socket is inherited by every socket it accepts,
// which then needs no call of its own to set it.
#if defined(_WIN32)
// There address reuse would let the listener take over a port that another
// program holds, instead of failing with "address in use".
constexpr util::ListenOptions kListenOptions{.noDelay = true};
#else
constexpr util::ListenOptions kListenOptions{.reuseAddress = true, .noDelay = true};
#endif

}  // namespace

util::Status ListenOn(tcp::acceptor& acceptor, util::Int port) {
  if (auto listening = util::ListenAllAddresses(acceptor, port, kListenOptions, kBacklog); !listening.ok()) {
    return listening;
  }
  error_code ec;
  acceptor.non_blocking(true, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return util::ListenFailure(port, ec);
  }
  return {};
}

bool AcceptCannotGoOn(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  return ec == error::operation_aborted || ec == error::bad_descriptor || ec == error::invalid_argument ||
         ec == error::not_socket || ec == error::operation_not_supported || ec == error::fault;
}

}  // namespace portlark::balancer
