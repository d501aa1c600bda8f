// One destination of the balancer, the ordered list of them, and the text
// forms in which they travel on command lines.
#pragma once

#include "pool/open_count.h"
#include "pool/persistent_map.h"
#include "util/int.h"
#include "util/result.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portlark::balancer {

struct Endpoint {
  std::string Id;  // identity; Add and Delete find endpoints by it
  std::string Ip;  // address or host name, dialled unchanged
  util::Int Port = 0;
  // Its open connections, attached by the balancer when its policy counts
  // them (least_conn); null otherwise. Not part of the endpoint's value.
  std::shared_ptr<OpenCount> Open{};
  // Which endpoint the balancer's counters count it as: given when it joins
  // the balancer's list and kept while it comes back unchanged (0 outside
  // the list). Not part of the endpoint's value either.
  uint64_t Serial = 0;

  // "Ip:Port", the address that is dialled: "10.0.0.5:8080"; an IPv6 Ip
  // is put in brackets unless it came in them, "[::1]:8080".
  std::string Addr() const;
  // "Addr():Id", the form written to the balancer container's command line,
  // which ParseEndpoint reads back.
  std::string String() const;

  friend bool operator==(const Endpoint& a, const Endpoint& b) {
    return a.Id == b.Id && a.Ip == b.Ip && a.Port == b.Port;
  }
};

// Ordered by construction; Add appends, Delete keeps the order of the rest.
// Ids need not be unique: Add and Delete act on the first match. A value
// whose copies share their structure: copying costs O(1), indexing, Add and
// Delete O(log n), and a change never disturbs a copy taken before it, so a
// copy may be read on one thread while the original changes on another. A
// single value is not synchronised; its owner guards it.
class Endpoints {
  // Every endpoint carries a place, a number that only grows as endpoints are
  // appended and is kept when one is replaced, so list order is place order.
  struct IdPlace {
    std::string id;
    uint64_t place;
  };
  struct IdPlaceLess {
    using is_transparent = void;
    bool operator()(const IdPlace& a, const IdPlace& b) const { return less(a.id, a.place, b.id, b.place); }
    bool operator()(const IdPlace& a, std::pair<std::string_view, uint64_t> b) const {
      return less(a.id, a.place, b.first, b.second);
    }
    bool operator()(std::pair<std::string_view, uint64_t> a, const IdPlace& b) const {
      return less(a.first, a.second, b.id, b.place);
    }
    static bool less(std::string_view ai, uint64_t ap, std::string_view bi, uint64_t bp) {
      int c = ai.compare(bi);
      return c < 0 || (c == 0 && ap < bp);
    }
  };
  struct Unit {};
  using ByPlace = PersistentMap<uint64_t, Endpoint>;

 public:
  Endpoints() = default;
  explicit Endpoints(std::vector<Endpoint> items);

  size_t Len() const { return byPlace_.size(); }
  bool empty() const { return byPlace_.empty(); }
  // O(log n); i < Len(). The reference lives as long as this value.
  const Endpoint& operator[](size_t i) const { return byPlace_.at(i).second; }

  // In list order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Endpoint;
    using difference_type = std::ptrdiff_t;
    using pointer = const Endpoint*;
    using reference = const Endpoint&;
    const_iterator() = default;
    const Endpoint& operator*() const { return (*it_).second; }
    const Endpoint* operator->() const { return &(*it_).second; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++it_;
      return old;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class Endpoints;
    explicit const_iterator(ByPlace::const_iterator it) : it_(it) {}
    ByPlace::const_iterator it_;
  };
  const_iterator begin() const { return const_iterator(byPlace_.begin()); }
  const_iterator end() const { return const_iterator(byPlace_.end()); }

  // The first endpoint with this id, if any; O(log n). The pointer lives as
  // long as this value and no longer than its next change.
  const Endpoint* Find(std::string_view id) const;

  // Each endpoint's Addr(), in list order.
  std::vector<std::string> Addrs() const;
  // Replaces the first endpoint with ep.Id in place, else appends ep.
  void Add(const Endpoint& ep);
  // Removes the first endpoint with this id; nothing when there is none.
  void Delete(std::string_view id);

  // Equal endpoints in the same order.
  friend bool operator==(const Endpoints& a, const Endpoints& b);

 private:
  // The place of the first endpoint with `id`, if any.
  std::optional<uint64_t> firstPlace(std::string_view id) const;

  ByPlace byPlace_;
  PersistentMap<IdPlace, Unit, IdPlaceLess> byId_;  // every (Id, place) of byPlace_
  uint64_t nextPlace_ = 0;                          // above every place in use
};

// The first and last port an endpoint may name.
inline constexpr util::Int kFirstPort = 1;
inline constexpr util::Int kLastPort = 65535;

// Whether `ep` names something that can be dialled: a port from 1 to 65535,
// and an Ip that is empty (this machine), a host name or IPv4 address
// without spaces, control characters or NUL, or an IPv6 address with or
// without brackets. The Id is not looked at. Fails with
//   port 0 is not from 1 to 65535
//   Ip "a b" holds a space or a control character
//   Ip "a:b" is not an IPv6 address          (a colon or bracket in anything else)
[[nodiscard]] util::Status CheckEndpoint(const Endpoint& ep);

// Reads an endpoint text of the command line: "8080" -> 127.0.0.1:8080;
// "host" -> host:80; "host:port"; "host:port:id" (whatever follows a third
// colon is ignored); an IPv6 address in brackets as the host, "[::1]:9000",
// kept without them. A port is decimal, from 1 to 65535 on every build; a
// text of digits alone is a port. Without an id, the id is RandomChars(10),
// drawn for every call. Fails, naming the text, when it is empty or when
// what it holds does not pass CheckEndpoint:
//   endpoint "host:": port "" is not a number from 1 to 65535
[[nodiscard]] util::Result<Endpoint> ParseEndpoint(std::string_view text);

}  // namespace portlark::balancer
