/*
 * Turns the command line's version text into a ProxyProtocol and back.
 */
#include "forwarding/proxy_protocol.h"

#include "util/util.h"

#include <string>

namespace portlark::balancer {

util::Result<ProxyProtocol> ParseProxyProtocol(std::string_view text) {
  // The match is exact: "V1" and an empty text both fail, so the name of kOff cannot be parsed
  // back.
  if (text == "v1") return ProxyProtocol::kV1;
  if (text == "v2") return ProxyProtocol::kV2;
  return util::Error("unknown PROXY protocol version " + util::Quote(text) + " (want v1 or v2)");
}

std::string_view ProxyProtocolName(ProxyProtocol version) {
  switch (version) {
    case ProxyProtocol::kV1:
      return "v1";
    case ProxyProtocol::kV2:
      return "v2";
    case ProxyProtocol::kOff:
      break;
  }
  return "";
}

}  // namespace portlark::balancer
