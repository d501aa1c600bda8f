// The connection pair on Asio's reactor, where there is no event loop of
// our own (the Linux pair is loop_pair_linux.cpp).

#include "forwarding/handle.h"

#include "forwarding/connect.h"
#include "forwarding/direction.h"
#include "forwarding/idle_sweep.h"
#include "forwarding/loop_stats.h"
#include "forwarding/pair_end.h"
#include "forwarding/pair_settings.h"
#include "forwarding/proxy_header.h"
#include "forwarding/socket_failure.h"
#include "forwarding/socket_moves.h"
#include "pool/destination.h"
#include "pool/resolver.h"
#include "util/log.h"
#include "util/result.h"
#include "util/util.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Whether a short read may be taken to mean that the socket is empty, so
// that the direction waits at once: not with edge-only readiness (kqueue's
// EV_CLEAR), where an end of stream that came with the last data would never
// wake the wait.
constexpr bool kShortReadDrains = false;
// Room for a pending wait or post with its handler: 152 bytes with Boost
// 1.81 on 64-bit systems. A larger one still works, from the heap.
constexpr size_t kOpSlotSize = 160;
// How often a stuck pair looks for a reset on the socket it cannot read.
constexpr std::chrono::seconds kStuckCheckInterval{1};
// How often a client that is dialled for is looked at for a reset: no wait
// wakes for one on Windows either, and its place must come back at once.
constexpr std::chrono::milliseconds kDialResetCheckInterval{250};
// How often a pair that passes on a reset looks how far it has come.
constexpr std::chrono::milliseconds kResetCheckInterval{50};
// The system cannot tell here what the peer has acknowledged, and a reset
// discards what it has not: once the last bytes are written, the reset
// waits this long, many round trips of the links a balancer serves.
constexpr std::chrono::milliseconds kResetAfterLastWrite{500};


// One client's dials: its connection, the socket dialled for it, the two
// deadlines and its place in the budget. Shared by the dialling coroutine
// and the handlers that end a try early (a deadline, the client leaving).
struct ClientDial {
  ClientDial(tcp::socket c, PairBudget::Place p)
      : conn(std::move(c)), client(conn.get_executor()), connectTimer(conn.get_executor()),
        clientTimer(conn.get_executor()), resetCheck(conn.get_executor()), place(std::move(p)) {}

  // Ends what is under way: the connect fails, and the coroutine, once
  // back, finds why in the flags.
  void stopTry() {
    error_code ignored;
    client.close(ignored);
    connectTimer.cancel();
  }

  tcp::socket conn;
  tcp::socket client;
  asio::steady_timer connectTimer;
  asio::steady_timer clientTimer;
  asio::steady_timer resetCheck;  // the watch's look for a reset
  PairBudget::Place place;
  bool left = false;         // the client gave up; conn is closed and place given back
  bool outOfTime = false;    // kClientDialDeadline passed
  bool connectTimedOut = false;
  bool done = false;         // connected: the handlers leave everything alone
  DialFailReason failure = DialFailReason::kOther;  // of the latest failed try
};

// The client gave up: the try under way ends, and its place comes back.
void clientLeft(const std::shared_ptr<ClientDial>& d) {
  d->left = true;
  d->stopTry();
  d->clientTimer.cancel();
  d->resetCheck.cancel();
  error_code ignored;
  d->conn.close(ignored);
  d->place = {};
}

void checkForReset(const std::shared_ptr<ClientDial>& d) {
  d->resetCheck.expires_after(kDialResetCheckInterval);
  d->resetCheck.async_wait([d](const error_code& ec) {
    if (ec || d->done || d->left) return;
    if (SocketFailed(d->conn)) {
      clientLeft(d);
      return;
    }
    checkForReset(d);
  });
}

// A client that ends or resets its connection while it is dialled for has
// given up. One that sends bytes first may be waiting for the answer with
// its sending half closed; it is no longer watched, and its deadline bounds
// its dial.
void watchClient(const std::shared_ptr<ClientDial>& d) {
  d->conn.async_wait(tcp::socket::wait_read, [d](const error_code& ec) {
    if (ec || d->done || d->left) return;
    char byte;
    error_code peek;
    size_t n = d->conn.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek);
    if (peek == asio::error::would_block || peek == asio::error::try_again || (!peek && n > 0)) {
      d->resetCheck.cancel();
      return;
    }
    clientLeft(d);
  });
  checkForReset(d);
}

// Connects d.client to the first address of `dest` that answers within
// kConnectDeadline (and the client's time); the first failure otherwise.
// A failure says in d->failure what kind it is.
asio::awaitable<util::Status> dial(const std::shared_ptr<ClientDial>& d, std::string_view dest) {
  auto parsed = ParseDestination(dest);
  if (!parsed.ok()) {
    d->failure = DialFailReason::kOther;
    co_return parsed.error();
  }
  // Not a conditional expression: GCC 12 mishandles a co_await inside one.
  util::Result<std::vector<tcp::endpoint>> endpoints = std::move(parsed->addresses);
  if (!parsed->lookUp.empty()) endpoints = co_await LookUp(std::move(parsed->lookUp), parsed->port);
  if (!endpoints.ok()) {
    d->failure = ClassifyDialFailure(true, endpoints.error().Code());
    co_return endpoints.error();
  }
  std::optional<util::Error> first;
  for (const auto& ep : *endpoints) {
    if (d->left || d->outOfTime) break;
    error_code ec;
    d->client.close(ec);
    d->connectTimedOut = false;
    d->connectTimer.expires_after(kConnectDeadline);
    d->connectTimer.async_wait([d](const error_code& timerEc) {
      if (timerEc || d->done) return;
      d->connectTimedOut = true;
      error_code ignored;
      d->client.close(ignored);
    });
    ConnectResult connected = co_await ConnectTo(d->client, ep);
    d->connectTimer.cancel();
    if (!connected.ec && d->client.is_open()) co_return util::Status();
    error_code why = d->connectTimedOut || d->outOfTime ? error_code(asio::error::timed_out) : connected.ec;
    if (!first) {
      first = DialFailure(ep, connected.makingSocket, why);
      d->failure = ClassifyDialFailure(false, why);
    }
  }
  error_code ignored;
  d->client.close(ignored);
  if (!first) {
    first = NoSuitableAddress(dest);
    // The client's time ran out before any address was tried.
    d->failure = d->outOfTime ? DialFailReason::kTimedOut : DialFailReason::kLookupFailed;
  }
  co_return *first;
}

// Memory for the one operation a direction has pending at a time (a wait,
// or a turn given to other pairs), kept inside the pair so that an idle pair
// is a single allocation beside its two sockets. An operation that does not
// fit, or comes while the slot is taken, goes to the heap.
class OpSlot {
 public:
  void* allocate(size_t size) {
    if (!busy_ && size <= sizeof(storage_)) {
      busy_ = true;
      return storage_;
    }
    return ::operator new(size);
  }
  void deallocate(void* p) {
    if (p == storage_) {
      busy_ = false;
    } else {
      ::operator delete(p);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[kOpSlotSize];
  bool busy_ = false;
};

template <typename T>
struct SlotAllocator {
  using value_type = T;
  explicit SlotAllocator(OpSlot* s) noexcept : slot(s) {}
  template <typename U>
  SlotAllocator(const SlotAllocator<U>& other) noexcept : slot(other.slot) {}
  T* allocate(size_t n) { return static_cast<T*>(slot->allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { slot->deallocate(p); }
  template <typename U>
  bool operator==(const SlotAllocator<U>& other) const noexcept { return slot == other.slot; }

  OpSlot* slot;
};


// The two connections of a pair and its two directions, owned by the
// pending operations of the directions: the pair goes when the last of them
// completes (or is dropped when its loop shuts down). Everything runs on the
// pair's one loop, so nothing here needs a lock.
class Pair;
using Sweep = IdleSweep<Pair>;
using Way = Direction<SocketMoves>;

class Pair {
 public:
  // `counts` are the endpoint's figures on `stats`, the pair's loop's.
  Pair(tcp::socket accepted, tcp::socket dialled, PairBudget::Place place, OpenHold open,
       LoopStats& stats, EndpointCounts* counts)
      : conn_(std::move(accepted)), client_(std::move(dialled)), ways_{{conn_, client_, kShortReadDrains}, {client_, conn_, kShortReadDrains}},
        place_(std::move(place)), open_(std::move(open)), stats_(stats), counts_(counts) {
    ways_[0].CountInto(&counts_->sent);
    ways_[1].CountInto(&counts_->received);
  }

  // Counts why the pair ended.
  ~Pair() {
    leaveSweep();
    stats_.Release(counts_);
    PairEnded(stats_.Totals().ended, end_.value_or(EndReason::kError));
  }

  // With a `header`, the endpoint's stream opens with it, in one send with
  // what the client has sent by now.
  static void Start(const std::shared_ptr<Pair>& pair, const ProxyHeader* header) {
    if (header && pair->ways_[0].Preload(header->bytes.data(), header->size, true) == IoStatus::kFailed) {
      failed(pair, 0);
    }
    step(pair, 0);
    step(pair, 1);
  }

  // For the idle sweep (IdleSweep's Member), on the pair's loop.
  uint32_t& SweepIndex() { return sweepIndex_; }
  bool TakeMoved() { return TakeMovedEither(ways_); }
  void EndIdle() {
    endAs(EndReason::kIdleAfterHalfClose);
    closeBoth();
  }

 private:
  // Resumes one direction when its operation completes; carries the
  // ownership of the pair and allocates from the direction's slot.
  struct Resume {
    using allocator_type = SlotAllocator<void>;
    allocator_type get_allocator() const noexcept { return allocator_type(&pair->slots_[way]); }

    void operator()(const error_code& ec) {
      if (ec == asio::error::operation_aborted) {
        pair->closeBoth();
      } else if (ec) {
        // Wine reports a reset to the wait, and the read after it then
        // finds a plain end of stream.
        broke(pair, writing ? 1 - way : way);
      } else {
        step(pair, way);
      }
    }
    void operator()() { step(pair, way); }

    std::shared_ptr<Pair> pair;
    int way;
    bool writing = false;  // the wait is for room to write to To()
  };

  // A stuck direction waits on something other than its From() socket, and
  // no other wait of the pair is on that socket, so a reset there would go
  // unseen for as long as the other side stays quiet. A wait for an error
  // does not help: Windows reports resets to no such wait. So while a
  // direction is stuck the pair looks at its From() socket now and then,
  // without taking data. The check holds the pair weakly: it never keeps an
  // ended pair alive.
  struct Check {
    void operator()(const error_code& ec) {
      auto p = pair.lock();
      if (ec || !p) return;  // the pair ended, or the check was set anew
      p->checking_ = false;
      if (p->broken_ >= 0) {
        checkReset(p);
        return;
      }
      bool any = false;
      for (int way = 0; way < 2; ++way) {
        if (!p->stuck_[way]) continue;
        if (SocketFailed(p->ways_[way].From())) {
          broke(p, way);
          return;
        }
        any = true;
      }
      if (any) startCheck(p);
    }

    std::weak_ptr<Pair> pair;
  };

  // At end of stream the peer learns it through a shutdown of our sending
  // half; the pair closes when both ways have ended, or at once when one
  // way failed (which makes the other way's pending wait fail too).
  static void step(const std::shared_ptr<Pair>& pair, int way) {
    if (pair->done_[way]) return;  // stopped by a reset; its wait has ended
    Way& d = pair->ways_[way];
    switch (d.Advance()) {
      case Next::kWaitRead:
        pair->stuck_[way] = false;
        d.From().async_wait(tcp::socket::wait_read, Resume{pair, way});
        return;
      case Next::kWaitWrite:
        d.To().async_wait(tcp::socket::wait_write, Resume{pair, way, true});
        watch(pair, way);
        return;
      case Next::kYield:
        pair->stuck_[way] = false;
        asio::post(d.From().get_executor(), Resume{pair, way});
        return;
      case Next::kEndOfStream: {
        if (pair->broken_ >= 0) {
          lastWritten(pair, way);  // the failed socket has given its last
          return;
        }
        // Wine hands out a reset that came after the data as an end of
        // stream; the socket still tells it.
        if (SocketFailed(d.From())) {
          broke(pair, way);
          if (pair->broken_ == way) lastWritten(pair, way);
          return;
        }
        pair->ended_[way] = true;
        error_code ec;
        d.To().shutdown(tcp::socket::shutdown_send, ec);
        if (ec || --pair->running_ == 0) {
          // A side that cannot take the end any more is gone.
          pair->endAs(ec ? (way == 0 ? EndReason::kResetByEndpoint : EndReason::kResetByClient) : EndReason::kFinished);
          pair->closeBoth();
        } else {
          watch(pair, way);  // a peer that ended its stream may still reset
          // The other direction may now wait for ever on a peer that
          // neither sends nor closes.
          if (auto* sweep = Sweep::Of(d.From().get_executor())) sweep->Join(*pair, HalfClosedQuietLimit());
        }
        return;
      }
      case Next::kFailed:
        failed(pair, way);
        return;
    }
  }

  // Socket `tag` (ways_[tag] reads it) failed. A reset is passed on as a
  // reset: nothing more is written to `tag`, what it received before the
  // failure still goes to the other side, and then the other side is reset.
  // A failure of both sockets closes the pair.
  static void broke(const std::shared_ptr<Pair>& pair, int tag) {
    if (pair->broken_ >= 0) {
      if (pair->broken_ != tag) pair->closeBoth();
      return;
    }
    beginReset(pair, tag);
    // Its way goes on when its wait ends; one that had ended already has
    // passed on all there was.
    if (pair->ended_[tag]) lastWritten(pair, tag);
  }

  // Way `way` failed: the socket it read from, or the one it wrote to.
  static void failed(const std::shared_ptr<Pair>& pair, int way) {
    bool writing = pair->ways_[way].FailedWriting();
    int tag = writing ? 1 - way : way;
    if (pair->broken_ >= 0 && pair->broken_ != tag) {
      pair->closeBoth();  // both sides have failed
      return;
    }
    if (pair->broken_ < 0) beginReset(pair, tag);
    pair->done_[way] = true;
    // A failed read took the last of what the socket held.
    if (!writing) lastWritten(pair, way);
    if (pair->ended_[tag] && !pair->done_[tag]) lastWritten(pair, tag);
  }

  static void beginReset(const std::shared_ptr<Pair>& pair, int tag) {
    pair->endAs(tag == 0 ? EndReason::kResetByClient : EndReason::kResetByEndpoint);
    pair->broken_ = tag;
    pair->done_[1 - tag] = true;
    pair->lastTaken_ = std::chrono::steady_clock::now();
    // Bounded by the reset's own rule from now on.
    pair->leaveSweep();
    if (!pair->checkTimer_) pair->checkTimer_ = std::make_unique<asio::steady_timer>(pair->conn_.get_executor());
    pair->checking_ = true;
    pair->checkTimer_->expires_after(kResetCheckInterval);  // ends a check already pending
    pair->checkTimer_->async_wait(Check{pair});
  }

  static void lastWritten(const std::shared_ptr<Pair>& pair, int way) {
    pair->done_[way] = true;
    pair->lastTaken_ = std::chrono::steady_clock::now();
  }

  // The other side is reset once it has had time to take the last bytes,
  // or once it has taken none for kResetDrainQuietLimit: the side that
  // reset is gone, and a reader that has stopped must not hold the pair.
  static void checkReset(const std::shared_ptr<Pair>& pair) {
    auto now = std::chrono::steady_clock::now();
    int tag = pair->broken_;
    bool allWritten = pair->done_[tag];
    if (!allWritten && pair->ways_[tag].TakeMoved()) pair->lastTaken_ = now;
    auto waited = now - pair->lastTaken_;
    if ((allWritten && waited >= kResetAfterLastWrite) || waited >= kResetDrainQuietLimit) {
      error_code ignored;
      tcp::socket& other = tag == 0 ? pair->client_ : pair->conn_;
      other.set_option(asio::socket_base::linger(true, 0), ignored);
      pair->closeBoth();
      return;
    }
    pair->checking_ = true;
    pair->checkTimer_->expires_after(kResetCheckInterval);
    pair->checkTimer_->async_wait(Check{pair});
  }

  // Marks `way` as stuck, so that its From() socket is checked for a reset
  // until the direction reads from it again.
  static void watch(const std::shared_ptr<Pair>& pair, int way) {
    pair->stuck_[way] = true;
    if (!pair->checking_) startCheck(pair);
  }

  static void startCheck(const std::shared_ptr<Pair>& pair) {
    if (!pair->checkTimer_) pair->checkTimer_ = std::make_unique<asio::steady_timer>(pair->conn_.get_executor());
    pair->checking_ = true;
    pair->checkTimer_->expires_after(kStuckCheckInterval);
    pair->checkTimer_->async_wait(Check{pair});
  }

  // The first reason found is why the pair ends: the waits that closing
  // the sockets ends may report failures of their own (Wine does).
  void endAs(EndReason reason) {
    if (!end_) end_ = reason;
  }

  void leaveSweep() {
    if (sweepIndex_ == Sweep::kNotListed) return;
    if (auto* sweep = Sweep::Of(conn_.get_executor())) sweep->Leave(*this);
  }

  void closeBoth() {
    leaveSweep();
    error_code ignored;
    conn_.close(ignored);
    client_.close(ignored);
    if (checkTimer_) checkTimer_->cancel();
  }

  tcp::socket conn_;    // accepted from the client
  tcp::socket client_;  // dialled to the endpoint
  Way ways_[2];         // conn_ -> client_, client_ -> conn_
  OpSlot slots_[2];     // the pending operation of each way
  // Whether ways_[i] waits to write or has ended its stream, so that only a
  // check can see a reset on its From() socket.
  bool stuck_[2] = {false, false};
  bool checking_ = false;  // a check is pending on checkTimer_
  bool ended_[2] = {false, false};  // ways_[i] reached the end of its stream
  // Set once a socket has failed: the way that wrote to it is done, and so
  // is the way that read it once it has passed on the rest.
  bool done_[2] = {false, false};
  int broken_ = -1;  // which socket failed (the way that reads it), if one has
  std::chrono::steady_clock::time_point lastTaken_;  // the reset's last progress
  // Made when the pair first gets stuck: pairs that never do pay 8 bytes.
  std::unique_ptr<asio::steady_timer> checkTimer_;
  int running_ = 2;     // directions that have not reached end of stream
  PairBudget::Place place_;  // given back with the pair's sockets
  OpenHold open_;            // the endpoint's count, dropped with them
  LoopStats& stats_;         // the pair's loop's, which outlive it
  EndpointCounts* counts_;   // the endpoint's figures there
  std::optional<EndReason> end_;  // why the pair ends, once known
  uint32_t sweepIndex_ = IdleSweep<Pair>::kNotListed;  // listed once half-closed
};

}  // namespace

asio::awaitable<void> handleConn(tcp::socket conn, DialPick pick, PairBudget::Place place, DialChoice& choice,
                                 ProxyProtocol proxy) {
  error_code ignored;
  conn.set_option(tcp::no_delay(true), ignored);
  // The pair's reads and writes, and the watch's peek, must report
  // would-block instead of waiting.
  if (!conn.non_blocking()) conn.non_blocking(true, ignored);
  LoopStats& stats = LoopStats::Of(conn.get_executor());
  auto d = std::make_shared<ClientDial>(std::move(conn), std::move(place));
  d->clientTimer.expires_after(kClientDialDeadline);
  d->clientTimer.async_wait([d](const error_code& ec) {
    if (ec || d->done) return;
    d->outOfTime = true;
    d->stopTry();
  });
  watchClient(d);

  std::vector<std::string> tried;
  EndpointCounts* counts = nullptr;
  for (;;) {
    counts = stats.Assign(pick.serial);
    util::Status dialled = co_await dial(d, pick.addr);
    if (d->left) {
      choice.Dialled(pick, DialOutcome::kAbandoned);
      stats.Release(counts);
      PairEnded(stats.Totals().ended, EndReason::kClientLeft);
      co_return;
    }
    if (dialled.ok()) {
      choice.Dialled(pick, DialOutcome::kConnected);
      ++counts->connections;
      break;
    }
    // Logged by the count of failed dials (endpoint_health.h).
    choice.Dialled(pick, DialOutcome::kFailed, &dialled.error());
    ++counts->failed[static_cast<size_t>(d->failure)];
    stats.Release(counts);
    tried.push_back(pick.addr);
    std::optional<DialPick> next;
    if (!d->outOfTime && tried.size() < kTriesPerClient) next = choice.Next(tried);
    if (!next) {
      d->done = true;
      d->clientTimer.cancel();
      d->resetCheck.cancel();
      error_code ec;
      d->conn.close(ec);
      if (ec) util::Log(ec.message());
      PairEnded(stats.Totals().ended, EndAfterDial(d->failure));
      co_return;
    }
    ++stats.Totals().retried;
    pick = std::move(*next);
  }
  d->done = true;
  d->clientTimer.cancel();
  d->resetCheck.cancel();
  d->conn.cancel(ignored);  // the watch
  if (!d->client.non_blocking()) d->client.non_blocking(true, ignored);

  // Made only now that the dial is done: a retried dial sent none.
  std::optional<ProxyHeader> header;
  if (proxy != ProxyProtocol::kOff) {
    auto address = [](const tcp::endpoint& ep, const error_code& ec) {
      return ec ? std::nullopt : std::optional<tcp::endpoint>(ep);
    };
    error_code peerEc, localEc;
    tcp::endpoint peer = d->conn.remote_endpoint(peerEc);
    tcp::endpoint local = d->conn.local_endpoint(localEc);
    header = EncodeProxyHeader(proxy, address(peer, peerEc), address(local, localEc));
  }
  Pair::Start(std::make_shared<Pair>(std::move(d->conn), std::move(d->client), std::move(d->place),
                                     std::move(pick.open), stats, counts),
              header ? &*header : nullptr);
}

}  // namespace portlark::balancer
