// One destination of the balancer, the ordered list of them, and the text
// forms in which they travel on command lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace portlark::balancer {

struct Endpoint {
  std::string Id;  // identity; Add and Delete find endpoints by it
  std::string Ip;  // address or host name, dialled unchanged
  int64_t Port = 0;

  // "Ip:Port", the address that is dialled: "10.0.0.5:8080".
  std::string Addr() const;
  // "Ip:Port:Id", the form written to the balancer container's command line.
  std::string String() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Ordered by construction; Add appends, Delete keeps the order of the rest.
// Ids need not be unique: Add and Delete act on the first match. Not
// synchronised; its owner guards it.
class Endpoints {
 public:
  Endpoints() = default;
  explicit Endpoints(std::vector<Endpoint> items) : items_(std::move(items)) {}

  size_t Len() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Endpoint& operator[](size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // Each endpoint's Addr(), in list order.
  std::vector<std::string> Addrs() const;
  // Replaces the first endpoint with ep.Id in place, else appends ep.
  void Add(const Endpoint& ep);
  // Removes the first endpoint with this id; nothing when there is none.
  void Delete(std::string_view id);

  friend bool operator==(const Endpoints&, const Endpoints&) = default;

 private:
  std::vector<Endpoint> items_;
};

// Never fails. "8080" -> 127.0.0.1:8080; "host" -> host:80; "ip:port";
// "ip:port:id". The text is split at every colon; a second part that is not
// an integer gives port 0, one beyond int64 the nearer limit. Without a third
// part the id is RandomChars(10), which is drawn for every call.
Endpoint ParseEndpoint(std::string_view addr);

}  // namespace portlark::balancer
