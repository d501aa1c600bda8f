#include "balancer/endpoint.h"

#include "util/util.h"

#include <algorithm>

namespace portlark::balancer {

std::string Endpoint::Addr() const { return Ip + ":" + std::to_string(Port); }

std::string Endpoint::String() const { return Addr() + ":" + Id; }

std::vector<std::string> Endpoints::Addrs() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& ep : items_) out.push_back(ep.Addr());
  return out;
}

void Endpoints::Add(const Endpoint& ep) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Endpoint& e) { return e.Id == ep.Id; });
  if (it != items_.end()) {
    *it = ep;
  } else {
    items_.push_back(ep);
  }
}

void Endpoints::Delete(std::string_view id) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Endpoint& e) { return e.Id == id; });
  if (it != items_.end()) items_.erase(it);
}

Endpoint ParseEndpoint(std::string_view addr) {
  Endpoint ep;
  std::string candidate = util::RandomChars(10);

  if (auto port = util::ParseInt64(addr)) {
    ep.Ip = "127.0.0.1";
    ep.Port = *port;
  } else {
    ep.Ip = std::string(addr);
    ep.Port = 80;
  }

  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t colon = addr.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(addr.substr(start));
      break;
    }
    parts.push_back(addr.substr(start, colon - start));
    start = colon + 1;
  }

  if (parts.size() >= 2) {
    ep.Ip = std::string(parts[0]);
    ep.Port = util::ParseInt64Clamped(parts[1]).value_or(0);
  }
  ep.Id = parts.size() >= 3 ? std::string(parts[2]) : std::move(candidate);
  return ep;
}

}  // namespace portlark::balancer
