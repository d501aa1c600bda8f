/*
 * Keeps an ordered endpoint list in two persistent maps and parses the text form of an endpoint.
 * byPlace_ maps a growing place number to each endpoint and so gives the list order; byId_ holds
 * (Id, place) pairs and tells which place an Id has first. Add and Delete find that place through
 * firstPlace and then update the maps, which must name the same places.
 */
#include "balancer/endpoint.h"

#include "util/util.h"

#include <algorithm>

namespace portlark::balancer {

std::string Endpoint::Addr() const { return Ip + ":" + std::to_string(Port); }

std::string Endpoint::String() const { return Addr() + ":" + Id; }

Endpoints::Endpoints(std::vector<Endpoint> items) {
  std::vector<std::pair<IdPlace, Unit>> ids;
  ids.reserve(items.size());
  std::vector<std::pair<uint64_t, Endpoint>> places;
  places.reserve(items.size());
  for (auto& ep : items) {
    // Copies the Id, so it has to come before ep is moved from.
    ids.push_back({{ep.Id, nextPlace_}, {}});
    places.emplace_back(nextPlace_++, std::move(ep));
  }
  // Places were handed out in ascending order, so only ids needs sorting: Ids b, a, b become
  // (a,1), (b,0), (b,2).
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
  // No place is below 0, so the lower bound is the first entry of this id, or another id or no key
  // when there is none.
  auto [key, unit] = byId_.lowerBound(std::pair<std::string_view, uint64_t>(id, 0));
  if (!key || key->id != id) return std::nullopt;
  return key->place;
}

void Endpoints::Add(const Endpoint& ep) {
  if (auto place = firstPlace(ep.Id)) {
    byPlace_.assign(*place, ep);  // same Id, same place: byId_ stays
    return;
  }
  // Above every place in use, so ep comes last in list order.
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
  // Places are not compared, so lists with different histories can be equal. The length check
  // comes first because std::equal reads b for as long as a lasts.
  return a.Len() == b.Len() && std::equal(a.begin(), a.end(), b.begin());
}

Endpoint ParseEndpoint(std::string_view addr) {
  Endpoint ep;
  std::string candidate = util::RandomChars(10);

  if (auto port = util::ParseInt(addr)) {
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
    ep.Port = util::ParseIntClamped(parts[1]).value_or(0);
  }
  ep.Id = parts.size() >= 3 ? std::string(parts[2]) : std::move(candidate);
  return ep;
}

}  // namespace portlark::balancer
