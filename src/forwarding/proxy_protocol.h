// Whether, and in which version, the balancer opens every connection to an
// endpoint with a PROXY protocol header that names the client (the
// encoding is proxy_header.h). Light, so the command line can hold it.
#pragma once

#include "util/result.h"

#include <cstdint>
#include <string_view>

namespace portlark::balancer {

enum class ProxyProtocol : uint8_t {
  kOff,  // the endpoint gets the client's bytes alone
  kV1,   // the text line ("PROXY TCP4 ...\r\n")
  kV2,   // the binary header
};

// "v1" or "v2"; anything else fails with
//   unknown PROXY protocol version "<text>" (want v1 or v2)
[[nodiscard]] util::Result<ProxyProtocol> ParseProxyProtocol(std::string_view text);

// "v1" or "v2" again, as the command line takes it; "" for kOff.
std::string_view ProxyProtocolName(ProxyProtocol version);

}  // namespace portlark::balancer
