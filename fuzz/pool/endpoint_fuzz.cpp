// ParseEndpoint on any command-line text. It accepts only what can be
// dialled, refuses the rest naming the text, and what it makes of a text
// must travel through String() unchanged, since container mode hands
// endpoints to the balancer container in that form.
#include "pool/endpoint.h"
#include "util/util.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using portlark::balancer::CheckEndpoint;
using portlark::balancer::Endpoint;
using portlark::balancer::ParseEndpoint;

[[noreturn]] void fail(const char* what, std::string_view input, const Endpoint& ep) {
  std::fprintf(stderr, "property broken: %s\ninput: %.*s\nendpoint: Ip=%s Port=%lld Id=%s\n", what,
               static_cast<int>(input.size()), input.data(), ep.Ip.c_str(), static_cast<long long>(ep.Port),
               ep.Id.c_str());
  std::abort();
}

size_t colons(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c == ':';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseEndpoint(text);
  if (!parsed.ok()) {
    // A refusal names the text it refuses, quoted as the usage error shows it.
    const std::string& why = parsed.error().Message();
    const std::string named = "endpoint " + portlark::util::Quote(text) + ": ";
    if (why.compare(0, named.size(), named) != 0 || why.size() == named.size()) {
      fail("a refusal does not name the endpoint and a reason", text, Endpoint{});
    }
    return 0;
  }
  const Endpoint& ep = *parsed;

  // Whatever is accepted can be dialled.
  if (ep.Port < 1 || ep.Port > 65535) fail("a port outside 1 to 65535 was accepted", text, ep);
  if (!CheckEndpoint(ep).ok()) fail("an accepted endpoint fails CheckEndpoint", text, ep);

  if (ep.Addr() + ":" + ep.Id != ep.String()) fail("String() is not Addr():Id", text, ep);
  // Whatever was read, its String() form reads back as the same endpoint,
  // id included (no id is drawn anew for a text that carries one).
  const auto again = ParseEndpoint(ep.String());
  if (!again.ok()) fail("ParseEndpoint(String()) is refused", text, ep);
  if (!(*again == ep)) fail("ParseEndpoint(String()) differs", text, *again);

  // "ip:port:id" with the port written as String() writes it is kept as
  // given.
  if (colons(text) == 2) {
    const size_t first = text.find(':'), last = text.rfind(':');
    if (std::to_string(ep.Port) == text.substr(first + 1, last - first - 1) && ep.String() != text) {
      fail("ip:port:id with a plain port is not kept as written", text, ep);
    }
  }
  // With fewer than three parts, the id is drawn: ten characters, and a
  // different one on another call.
  if (colons(text) < 2) {
    if (ep.Id.size() != 10) fail("a drawn id is not ten characters", text, ep);
    if (ParseEndpoint(text)->Id == ep.Id && ParseEndpoint(text)->Id == ep.Id) fail("the id is not drawn per call", text, ep);
  }
  return 0;
}
