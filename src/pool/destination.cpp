#include "pool/destination.h"

#include "util/util.h"

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// "127.0.0.1:9", "[::1]:9": how the network layer writes an address.
std::string endpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

util::Result<Destination> ParseDestination(std::string_view dest) {
  size_t colon = dest.rfind(':');
  if (colon == std::string_view::npos) {
    return util::Error("dial tcp: address " + std::string(dest) + ": missing port in address");
  }
  std::string host(dest.substr(0, colon));
  std::string_view portText = dest.substr(colon + 1);
  auto port = util::ParseInt64(portText);
  if (!port.ok() || *port < 0 || *port > 65535) {
    return util::Error("dial tcp: address " + std::string(dest) + ": invalid port");
  }
  Destination out;
  out.port = static_cast<unsigned short>(*port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The system's parsers stop at a NUL, so "127.0.0.1\0evil" would be dialled
  // as 127.0.0.1: such a text names no host at all.
  if (host.find('\0') != std::string::npos) {
    return util::Error("dial tcp: address " + std::string(dest) + ": host holds a NUL byte");
  }
  if (host.empty()) {
    out.addresses = {{asio::ip::address_v4::loopback(), out.port}, {asio::ip::address_v6::loopback(), out.port}};
    return out;
  }
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    out.addresses = {{literal, out.port}};
  } else {
    out.lookUp = std::move(host);
  }
  return out;
}

util::Error DialFailure(const tcp::endpoint& ep, bool makingSocket, const error_code& ec) {
  return util::Error("dial tcp " + endpointText(ep) + (makingSocket ? ": socket: " : ": connect: ") + ec.message(),
                     ec);
}

util::Error NoSuitableAddress(std::string_view dest) {
  return util::Error("dial tcp " + std::string(dest) + ": no suitable address found");
}

}  // namespace portlark::balancer
