#include "pool/endpoint.h"

#include "util/util.h"

#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>

namespace portlark::balancer {

namespace {

bool isIpv6Literal(std::string_view text) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

// An optional sign and at least one digit: a port, whatever its value.
bool isDecimal(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string Endpoint::Addr() const {
  // The dialler splits at the last colon, so an IPv6 address needs its
  // brackets to be read back from this text by anyone else.
  const bool bareIpv6 = Ip.find(':') != std::string::npos && Ip.front() != '[';
  return (bareIpv6 ? "[" + Ip + "]" : Ip) + ":" + std::to_string(Port);
}

std::string Endpoint::String() const { return Addr() + ":" + Id; }

Endpoints::Endpoints(std::vector<Endpoint> items) {
  std::vector<std::pair<IdPlace, Unit>> ids;
  ids.reserve(items.size());
  std::vector<std::pair<uint64_t, Endpoint>> places;
  places.reserve(items.size());
  for (auto& ep : items) {
    ids.push_back({{ep.Id, nextPlace_}, {}});
    places.emplace_back(nextPlace_++, std::move(ep));
  }
  std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return IdPlaceLess()(a.first, b.first); });
  byPlace_ = ByPlace::FromSorted(std::move(places));
  byId_ = decltype(byId_)::FromSorted(std::move(ids));
}

std::vector<std::string> Endpoints::Addrs() const {
  std::vector<std::string> out;
  out.reserve(Len());
  for (const auto& ep : *this) out.push_back(ep.Addr());
  return out;
}

std::optional<uint64_t> Endpoints::firstPlace(std::string_view id) const {
  auto [key, unit] = byId_.lowerBound(std::pair<std::string_view, uint64_t>(id, 0));
  if (!key || key->id != id) return std::nullopt;
  return key->place;
}

const Endpoint* Endpoints::Find(std::string_view id) const {
  auto place = firstPlace(id);
  if (!place) return nullptr;
  return byPlace_.find(*place);
}

void Endpoints::Add(const Endpoint& ep) {
  if (auto place = firstPlace(ep.Id)) {
    byPlace_.assign(*place, ep);  // same Id, same place: byId_ stays
    return;
  }
  uint64_t place = nextPlace_++;
  byPlace_.assign(place, ep);
  byId_.assign({ep.Id, place}, {});
}

void Endpoints::Delete(std::string_view id) {
  auto place = firstPlace(id);
  if (!place) return;
  byPlace_.erase(*place);
  byId_.erase(std::pair<std::string_view, uint64_t>(id, *place));
}

bool operator==(const Endpoints& a, const Endpoints& b) {
  return a.Len() == b.Len() && std::equal(a.begin(), a.end(), b.begin());
}

util::Status CheckEndpoint(const Endpoint& ep) {
  if (ep.Port < kFirstPort || ep.Port > kLastPort) {
    return util::Error("port " + std::to_string(ep.Port) + " is not from 1 to 65535");
  }
  // The system's parsers stop at a NUL or read around a space, so such a
  // text would be dialled as some other host than the one written.
  for (unsigned char c : ep.Ip) {
    if (c <= 0x20 || c == 0x7f) return util::Error("Ip " + util::Quote(ep.Ip) + " holds a space or a control character");
  }
  if (ep.Ip.find_first_of(":[]") != std::string::npos) {
    std::string_view inner = ep.Ip;
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
    if (!isIpv6Literal(inner)) return util::Error("Ip " + util::Quote(ep.Ip) + " is not an IPv6 address");
  }
  return {};
}

util::Result<Endpoint> ParseEndpoint(std::string_view text) {
  auto refuse = [&](const std::string& why) { return util::Error("endpoint " + util::Quote(text) + ": " + why); };
  if (text.empty()) return refuse("empty");

  std::string_view host = text;
  std::optional<std::string_view> afterHost;  // what follows the host's colon
  if (isDecimal(text)) {
    host = "127.0.0.1";
    afterHost = text;
  } else if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return refuse("\"[\" without \"]\"");
    host = text.substr(1, close - 1);
    if (!isIpv6Literal(host)) return refuse(util::Quote(host) + " in brackets is not an IPv6 address");
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return refuse("\"]\" is followed by " + util::Quote(rest) + ", not by \":\"");
      afterHost = rest.substr(1);
    }
  } else if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    if (isIpv6Literal(text)) return refuse("an IPv6 address goes in brackets, as in [::1]:80");
    host = text.substr(0, colon);
    afterHost = text.substr(colon + 1);
  }

  Endpoint ep;
  ep.Ip = std::string(host);
  ep.Port = 80;
  std::optional<std::string_view> id;
  if (afterHost) {
    std::string_view portText = afterHost->substr(0, afterHost->find(':'));
    if (portText.size() < afterHost->size()) {
      std::string_view rest = afterHost->substr(portText.size() + 1);
      id = rest.substr(0, rest.find(':'));
    }
    auto port = util::ParseInt64(portText);
    if (!port.ok() || *port < kFirstPort || *port > kLastPort) {
      return refuse("port " + util::Quote(portText) + " is not a number from 1 to 65535");
    }
    ep.Port = static_cast<util::Int>(*port);
  }
  if (auto checked = CheckEndpoint(ep); !checked.ok()) return refuse(checked.error().Message());
  ep.Id = id ? std::string(*id) : util::RandomChars(10);
  return ep;
}

}  // namespace portlark::balancer
