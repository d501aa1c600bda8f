/*
 * Hands a descriptor to an Asio socket, then edits the state flags Asio keeps for it, through a
 * derived class because impl_ is protected.
 */
#if defined(__linux__)

#include "balancer/adopt.h"

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class OwnedSocket : public tcp::socket {
 public:
  using tcp::socket::socket;

  void markOwnedAndNonBlocking() {
    namespace ops = asio::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::non_blocking);
  }
};

}  // namespace

tcp::socket AdoptOwnedNonBlocking(const asio::any_io_executor& executor, const tcp& protocol, int fd,
                                  boost::system::error_code& ec) {
  OwnedSocket socket(executor);
  socket.assign(protocol, fd, ec);
  // assign writes the state itself, so the flags can be edited only after it has succeeded.
  if (!ec) socket.markOwnedAndNonBlocking();
  return socket;  // moved, with the flags in the implementation
}

}  // namespace portlark::balancer

#endif  // __linux__
