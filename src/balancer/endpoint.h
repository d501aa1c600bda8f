// One destination of the balancer, the ordered list of them, and the text
// forms in which they travel on command lines.
#pragma once

#include "balancer/persistent_map.h"
#include "util/int.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portlark::balancer {

struct Endpoint {
  std::string Id;  // identity; Add and Delete find endpoints by it
  std::string Ip;  // address or host name, dialled unchanged
  util::Int Port = 0;

  // "Ip:Port", the address that is dialled: "10.0.0.5:8080".
  std::string Addr() const;
  // "Ip:Port:Id", the form written to the balancer container's command line.
  std::string String() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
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

// Never fails. "8080" -> 127.0.0.1:8080; "host" -> host:80; "ip:port";
// "ip:port:id". The text is split at every colon; a second part that is not
// an integer gives port 0, one beyond util::Int the nearer limit. Without a third
// part the id is RandomChars(10), which is drawn for every call.
Endpoint ParseEndpoint(std::string_view addr);

}  // namespace portlark::balancer
