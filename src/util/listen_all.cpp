/*
 * Opens, configures and binds an acceptor, trying IPv6 first and IPv4 only when the failure reads
 * as missing IPv6. One error_code runs through the steps of an attempt, so the first failure stops
 * the rest and is the one reported.
 */
#include "util/listen_all.h"

#include <boost/asio/ip/v6_only.hpp>

#include <string>

namespace portlark::util {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// What a system without IPv6 (or with it switched off) answers.
bool meansNoIpv6(const error_code& ec) {
  using boost::system::errc::errc_t;
  return ec == errc_t::address_family_not_supported || ec == errc_t::address_not_available ||
         ec == errc_t::protocol_not_supported || ec == errc_t::invalid_argument;
}

// Options go on between open and bind. A failed attempt is closed again, with a separate
// error_code so that the reason in `ec` survives, and the acceptor can then be opened for the
// other protocol.
void bindAs(tcp::acceptor& acceptor, const tcp& protocol, unsigned short port, const ListenOptions& options,
            error_code& ec) {
  acceptor.open(protocol, ec);
  if (!ec && protocol == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec && options.reuseAddress) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && options.noDelay) acceptor.set_option(tcp::no_delay(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(protocol, port), ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
}

}  // namespace

Error ListenFailure(Int port, const error_code& ec) {
  return Error("listen tcp :" + std::to_string(port) + ": " + ec.message(), ec);
}

Status BindAllAddresses(tcp::acceptor& acceptor, Int port, const ListenOptions& options) {
  if (port < 0 || port > 65535) return Error("listen tcp: address " + std::to_string(port) + ": invalid port");
  // The range check has to come first: 65536 would narrow to 0, which asks the system for any free
  // port.
  auto port16 = static_cast<unsigned short>(port);
  error_code ec;
  bindAs(acceptor, tcp::v6(), port16, options, ec);
  if (ec && meansNoIpv6(ec)) {
    ec.clear();
    bindAs(acceptor, tcp::v4(), port16, options, ec);
  }
  // After a fallback this is the IPv4 attempt's error.
  if (ec) return ListenFailure(port, ec);
  return {};
}

Status ListenAllAddresses(tcp::acceptor& acceptor, Int port, const ListenOptions& options, int backlog) {
  if (auto bound = BindAllAddresses(acceptor, port, options); !bound.ok()) return bound;
  error_code ec;
  acceptor.listen(backlog, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return ListenFailure(port, ec);
  }
  return {};
}

}  // namespace portlark::util
