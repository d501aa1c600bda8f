// Which of the port's listening sockets each loop takes connections from.
// Where the port is shared between one socket per loop (SO_REUSEPORT), the
// system hashes each connection to one socket, and so to one loop: a loop
// whose thread is descheduled or busy would hold its connections back while
// others idle. So besides its own socket every loop watches the sockets of
// the next few loops, and takes from one of them only when connections wait
// there and its own loop has taken none for kNeighbourDelay. A loop that
// keeps up keeps its connections; one that falls behind is helped within
// about that delay. Both the watching and the decision are here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace portlark::balancer {

// How many other loops' sockets each loop watches.
inline constexpr size_t kNeighbours = 2;
// How long connections wait at a socket, its loop taking none, before a
// neighbour takes them.
inline constexpr std::chrono::microseconds kNeighbourDelay{500};
// While the owner keeps up, a neighbour looks again after a pause that
// doubles from kNeighbourDelay up to this, so watching costs a few wake-ups
// per second, not one per connection.
inline constexpr std::chrono::microseconds kLongestWatchPause{4000};

// The sockets, by index among `listeners`, that loop `loop` watches besides
// its own: the next kNeighbours after it, wrapping around, never itself,
// none twice. Empty for a single socket. So every socket is watched by the
// same number of other loops.
std::vector<size_t> NeighboursOf(size_t loop, size_t listeners);

// One loop's watch over one neighbour's socket. `taken` is the count of
// connections the neighbour's own loop has taken so far. Not thread-safe:
// used by the watching loop alone.
class NeighbourWatch {
 public:
  // Connections wait at the socket: how long to give its own loop first.
  std::chrono::microseconds Noticed(uint64_t taken) {
    takenWhenNoticed_ = taken;
    return kNeighbourDelay;
  }
  // After that delay: true to take what waits now (its loop took nothing
  // meanwhile); false when its loop kept up, and then Pause() says how long
  // to wait before watching again.
  bool TakeNow(uint64_t taken);
  std::chrono::microseconds Pause() const { return pause_; }

 private:
  uint64_t takenWhenNoticed_ = 0;
  std::chrono::microseconds pause_{0};
};

}  // namespace portlark::balancer
