#include "forwarding/loop_pair.h"

#include "forwarding/descriptor_moves.h"
#include "forwarding/direction.h"
#include "forwarding/idle_sweep.h"
#include "forwarding/loop_stats.h"
#include "forwarding/pair_end.h"
#include "forwarding/pair_settings.h"
#include "forwarding/proxy_header.h"
#include "pool/destination.h"
#include "pool/dial_choice.h"
#include "pool/resolver.h"
#include "util/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Every event a socket of a pair can need, registered once: readable,
// writable, the peer's end of stream, an urgent mark in the stream (which
// makes reads stop short of it), and (always reported) errors and hang-ups.
constexpr uint32_t kPairEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;
constexpr uint32_t kConn = 0;    // tag of the accepted socket
constexpr uint32_t kClient = 1;  // tag of the dialled socket

error_code errorOf(int err) { return error_code(err, boost::system::system_category()); }

// The pending failure of `fd` (a reset, a refused or unreachable peer); 0
// when there is none.
int pendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// How often a pair that passes on a reset looks whether the side it is to
// reset has taken what was sent to it: at first soon, since on a quick link
// it has, then less often.
constexpr std::chrono::milliseconds kFirstDrainCheck{2};
constexpr std::chrono::milliseconds kLongestDrainCheck{200};

// Bytes sent on `fd` that its peer has not acknowledged yet; 0 when that
// cannot be told.
int unacknowledged(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

// Closes `fd` with a reset instead of an end of stream.
void closeWithReset(int fd) {
  linger now{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

class LoopPair;

// The half-closed pairs of this thread's loop and the timer that sweeps them.
struct Sweep {
  IdleSet<LoopPair> set;
  bool armed = false;
};
thread_local Sweep sweep;

void armSweep(EventLoop& loop) {
  sweep.armed = true;
  loop.After(sweep.set.Turn(), [&loop] {
    sweep.armed = false;
    if (sweep.set.Sweep()) armSweep(loop);
  });
}

class LoopPair final : public Watcher {
 public:
  LoopPair(EventLoop& loop, int conn, PairBudget::Place place, ProxyProtocol proxy)
      : loop_(loop), conn_(conn), ways_{{conn_, client_, true}, {client_, conn_, true}}, place_(std::move(place)),
        proxy_(proxy) {
    token_ = loop_.Register(this, true);
  }

  // Leaves no descriptor behind, whatever stage the pair ended in, and
  // counts why it ended.
  ~LoopPair() {
    LoopStats& stats = LoopStats::ThisThread();
    if (counts_) stats.Release(counts_);
    PairEnded(stats.Totals().ended, reset_ ? resetReason() : end_, dial_ && dial_->why ? &*dial_->why : nullptr);
    sweep.set.Leave(*this);
    if (reset_ && reset_->check) loop_.Cancel(*reset_->check);
    if (dial_) endDialTimers();
    if (conn_ >= 0) ::close(conn_);
    if (client_ >= 0) ::close(client_);
    loop_.Unregister(token_);
  }

  void Start(DialPick pick, const asio::any_io_executor& lookups, DialChoice& choice) {
    dial_ = std::make_unique<Dial>(choice, lookups);
    if (auto added = loop_.Add(conn_, kPairEvents, token_, kConn); !added.ok()) {
      choice.Dialled(pick, DialOutcome::kAbandoned);
      failDial(added.error());
      return;
    }
    tryEndpoint(std::move(pick));
  }

  void OnEvents(uint32_t events, uint32_t tag) override {
    if (dial_) {
      if (tag == kConn && clientLeft(events)) {
        // Its place goes back at once, not when the dial would have ended.
        dial_->choice.Dialled(dial_->pick, DialOutcome::kAbandoned);
        end_ = EndReason::kClientLeft;
        delete this;
        return;
      }
      // An end of stream reported before the ways start (the client's while
      // dialling, the endpoint's with its first bytes) is not reported again.
      if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ways_[tag].SetShortReadDrains(false);
      noteEnd(tag, events);
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI)) readable_[tag] = true;
      if (tag == kClient) connectDone(events);
      return;
    }
    if ((events & EPOLLERR) && pendingError(socketOf(tag)) != 0) {
      // Reading the error took it: the socket now gives what it still holds
      // and then an end of stream, which passOnRest reads as the reset.
      broke(tag);
      return;
    }
    // The way that reads this socket, and the way that writes to it.
    Way& reader = ways_[tag];
    if (events & (EPOLLRDHUP | EPOLLHUP)) {
      // The end of the stream is already reported: no later edge will tell
      // of it again, so a short read must not be taken for an empty socket.
      reader.SetShortReadDrains(false);
    }
    noteEnd(tag, events);
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI)) {
      if (waiting_[tag] == Wait::kRead) {
        if (!step(tag)) return;
      } else {
        reader.MayHaveData();
      }
    }
    uint32_t writer = 1 - tag;
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && waiting_[writer] == Wait::kWrite) step(writer);
  }

  void OnTurn(uint32_t tag) override {
    if (waiting_[tag] == Wait::kTurn) step(tag);
  }

  void Abandon() override { delete this; }

  // For the idle sweep (IdleSet's Member), on the pair's loop.
  uint32_t& SweepIndex() { return sweepIndex_; }
  bool TakeMoved() { return TakeMovedEither(ways_); }
  void EndIdle() {
    if (reset_) closeWithReset(socketOf(1 - reset_->broken));
    end_ = EndReason::kIdleAfterHalfClose;  // unless a reset came first
    delete this;
  }

 private:
  using Way = Direction<DescriptorMoves>;
  enum class Wait : uint8_t { kNone, kRead, kWrite, kTurn, kDone };

  // What the pair needs once one socket has failed (its peer reset it),
  // while the bytes it sent before are still passed on to the other.
  struct Resetting {
    uint32_t broken = 0;  // tag of the failed socket
    std::optional<EventLoop::TimerKey> check;  // the next look at the other's queue
    std::chrono::milliseconds wait = kFirstDrainCheck;
    int queued = -1;  // the other's unacknowledged bytes at the last look
    EventLoop::Clock::time_point lastTaken;  // when the other last took some
  };

  int socketOf(uint32_t tag) const { return tag == kConn ? conn_ : client_; }
  static EndReason resetOf(uint32_t tag) { return tag == kConn ? EndReason::kResetByClient : EndReason::kResetByEndpoint; }
  EndReason resetReason() const { return resetOf(reset_->broken); }

  // Socket `tag` failed. A reset is passed on as a reset: nothing more can
  // be written to `tag`, what it received before the failure still goes to
  // the other side, and then the other side is reset. A failure of both
  // sockets closes the pair. False when the pair is gone.
  bool broke(uint32_t tag) {
    if (reset_) {
      if (reset_->broken == tag) return true;
      delete this;
      return false;
    }
    beginReset(tag);
    return passOnRest(tag);
  }

  void beginReset(uint32_t tag) {
    reset_ = std::make_unique<Resetting>();
    reset_->broken = tag;
    reset_->lastTaken = EventLoop::Clock::now();
    waiting_[1 - tag] = Wait::kDone;
    armResetCheck();
  }

  void armResetCheck() {
    reset_->check = loop_.After(reset_->wait, [this] {
      reset_->check.reset();
      reset_->wait = std::min(reset_->wait * 2, kLongestDrainCheck);
      checkReset();
    });
  }

  // A side that takes nothing for kResetDrainQuietLimit is reset with what
  // it has not taken: the other side is gone, and a reader that has stopped
  // must not hold the pair.
  void checkReset() {
    int fd = socketOf(1 - reset_->broken);
    int queued = unacknowledged(fd);
    auto now = EventLoop::Clock::now();
    if (queued != reset_->queued) {
      reset_->queued = queued;
      reset_->lastTaken = now;
    }
    bool allSent = waiting_[reset_->broken] == Wait::kDone;
    if ((allSent && queued == 0) || now - reset_->lastTaken >= kResetDrainQuietLimit) {
      closeWithReset(fd);
      delete this;
      return;
    }
    armResetCheck();
  }

  // Moves on what the failed socket `tag` still holds; no edge will report
  // it, so a short read does not mean the socket is empty.
  bool passOnRest(uint32_t tag) {
    ways_[tag].SetShortReadDrains(false);
    // No end of stream follows these bytes, so none may wait for one to
    // ride on (MSG_MORE): the reset would discard them.
    ways_[tag].SetShortReadEnds(false);
    ways_[tag].MayHaveData();
    switch (waiting_[tag]) {
      case Wait::kDone:
        return resetOther();
      case Wait::kNone:
      case Wait::kRead:
        return step(tag);
      case Wait::kWrite:
      case Wait::kTurn:
        return true;  // goes on when its wait ends
    }
    return true;
  }

  // Way `way` failed: the socket it read from, or the one it wrote to.
  bool failed(uint32_t way) {
    bool writing = ways_[way].FailedWriting();
    uint32_t tag = writing ? 1 - way : way;
    if (reset_ && reset_->broken != tag) {
      delete this;  // both sides have failed
      return false;
    }
    if (!reset_) beginReset(tag);
    waiting_[way] = Wait::kDone;
    // A failed read took the last of what the socket held.
    if (!writing) return resetOther();
    return passOnRest(tag);
  }

  // Everything from the failed socket is written: resets the other at once
  // when its peer has taken it all, else at the next check, since a reset
  // discards what is still queued.
  bool resetOther() {
    int fd = socketOf(1 - reset_->broken);
    // Pushes out a last segment held back for an end of stream to ride on
    // (MSG_MORE), which will not come.
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (unacknowledged(fd) > 0) return true;
    closeWithReset(fd);
    delete this;
    return false;
  }

  // What the pair needs only until it is connected.
  struct Dial {
    Dial(DialChoice& c, const asio::any_io_executor& l) : choice(c), lookups(l) {}
    DialChoice& choice;
    asio::any_io_executor lookups;
    DialPick pick;                     // the endpoint of this try
    std::vector<std::string> tried;    // the endpoints of earlier tries
    std::vector<tcp::endpoint> addresses;
    size_t next = 0;                   // the address to try next
    tcp::endpoint trying;              // the one client_ connects to
    std::optional<util::Error> first;  // this try's first failure
    std::optional<util::Error> why;    // a failure of the pair's own, logged with its end
    uint32_t lookup = 0;               // which try a lookup's answer is for
    std::string lookingUp;             // the host of the lookup under way, if any
    EventLoop::Clock::time_point lookupStart;
    // One timer at a time, for the nearer of the connect's deadline and the
    // client's: one timer per connection on the healthy path.
    std::optional<EventLoop::TimerKey> timer;
    EventLoop::Clock::time_point clientDeadline = EventLoop::Clock::now() + kClientDialDeadline;
  };

  // A client that ends or resets its connection while it is dialled for
  // has given up: one that sent nothing before its end of stream has
  // nothing to wait for. One that sent bytes first may be waiting for the
  // answer with its sending half closed; its dial goes on.
  bool clientLeft(uint32_t events) const {
    if (events & (EPOLLHUP | EPOLLERR)) return true;
    if (!(events & EPOLLRDHUP)) return false;
    int queued = 0;
    return ::ioctl(conn_, FIONREAD, &queued) == 0 && queued == 0;
  }

  void endDialTimers() {
    if (dial_->timer) loop_.Cancel(*dial_->timer);
    dial_->timer.reset();
  }

  // Sets the dial's timer for `deadline`, or the client's if that is nearer.
  void armDialTimer(EventLoop::Clock::time_point deadline) {
    endDialTimers();
    auto at = std::min(deadline, dial_->clientDeadline);
    dial_->timer = loop_.After(at - EventLoop::Clock::now(), [this] {
      dial_->timer.reset();
      if (EventLoop::Clock::now() >= dial_->clientDeadline) {
        outOfTime();
      } else {
        connectTimedOut();
      }
    });
  }

  // One try: `pick`'s addresses in turn, looked up first when it names a
  // host.
  void tryEndpoint(DialPick pick) {
    dial_->pick = std::move(pick);
    dial_->addresses.clear();
    dial_->next = 0;
    dial_->first.reset();
    counts_ = LoopStats::ThisThread().Assign(dial_->pick.serial);
    auto parsed = ParseDestination(dial_->pick.addr);
    if (!parsed.ok()) {
      endpointFailed(parsed.error(), DialFailReason::kOther);
      return;
    }
    if (parsed->lookUp.empty()) {
      dial_->addresses = std::move(parsed->addresses);
      connectNext();
      return;
    }
    // The loop goes on meanwhile; the answer finds the pair by its token,
    // and finds nothing if the pair or its loop has gone since.
    armDialTimer(dial_->clientDeadline);
    dial_->lookingUp = parsed->lookUp;
    dial_->lookupStart = EventLoop::Clock::now();
    uint32_t lookup = ++dial_->lookup;
    asio::co_spawn(
        dial_->lookups,
        [loop = &loop_, token = token_, lookup, host = std::move(parsed->lookUp),
         port = parsed->port]() mutable -> asio::awaitable<void> {
          auto answer = co_await LookUp(std::move(host), port);
          loop->Post([loop, token, lookup, answer = std::move(answer)]() mutable {
            if (auto* pair = static_cast<LoopPair*>(loop->Find(token))) pair->resolved(lookup, std::move(answer));
          });
        },
        asio::detached);
  }

  void resolved(uint32_t lookup, util::Result<std::vector<tcp::endpoint>> answer) {
    if (!dial_ || lookup != dial_->lookup) return;  // for a try given up since
    dial_->lookingUp.clear();
    if (!answer.ok()) {
      endpointFailed(answer.error(), ClassifyDialFailure(true, answer.error().Code()));
      return;
    }
    dial_->addresses = std::move(*answer);
    connectNext();
  }

  // This try failed: the client is dialled to another endpoint while it has
  // tries and time left, else closed. The failure is logged by the count of
  // failed dials (endpoint_health.h).
  void endpointFailed(const util::Error& why, DialFailReason reason) {
    dial_->choice.Dialled(dial_->pick, DialOutcome::kFailed, &why);
    triedFailed(reason);
    dial_->tried.push_back(dial_->pick.addr);
    if (dial_->tried.size() < kTriesPerClient) {
      if (auto next = dial_->choice.Next(dial_->tried)) {
        ++LoopStats::ThisThread().Totals().retried;
        tryEndpoint(std::move(*next));
        return;
      }
    }
    closeClient();
  }

  // Counts the failed try on its endpoint, which the pair no longer holds;
  // the pair ends so unless another try follows.
  void triedFailed(DialFailReason reason) {
    ++counts_->failed[static_cast<size_t>(reason)];
    LoopStats::ThisThread().Release(std::exchange(counts_, nullptr));
    end_ = EndAfterDial(reason);
  }

  // The client's time for its dials is over.
  void outOfTime() {
    if (client_ >= 0) dropAttempt();
    // Worded as the lookup's own deadline would have it, which a first try's
    // lookup shares with the client.
    auto lookedUp = std::chrono::round<std::chrono::seconds>(EventLoop::Clock::now() - dial_->lookupStart);
    util::Error why(dial_->lookingUp.empty()
                        ? "dial tcp " + dial_->pick.addr + ": i/o timeout"
                        : "dial tcp: lookup " + dial_->lookingUp + ": no answer within " +
                              std::to_string(lookedUp.count()) + " s",
                    errorOf(ETIMEDOUT));
    dial_->choice.Dialled(dial_->pick, DialOutcome::kFailed, &why);
    triedFailed(dial_->lookingUp.empty() ? DialFailReason::kTimedOut : DialFailReason::kLookupTimedOut);
    closeClient();
  }

  void connectTimedOut() {
    failedAttempt(dial_->trying, false, errorOf(ETIMEDOUT));
    dropAttempt();
    connectNext();
  }

  // Gives up the socket of the attempt under way.
  void dropAttempt() {
    endDialTimers();
    // Out of the set by hand: a copy of the descriptor held elsewhere for a
    // moment (a child between fork and exec) would keep it there, and its
    // news would pass for the next attempt's.
    loop_.Remove(client_);
    ::close(client_);
    client_ = -1;
    readable_[kClient] = false;  // that socket's news
    ways_[kClient].SetShortReadDrains(true);
    ways_[kClient].SetShortReadEnds(false);
  }

  void closeClient() {
    int fd = std::exchange(conn_, -1);
    if (::close(fd) != 0) util::Log(errorOf(errno).message());
    delete this;
  }

  // Tries the addresses in turn until one connects or is under way.
  void connectNext() {
    while (dial_->next < dial_->addresses.size()) {
      const tcp::endpoint& ep = dial_->addresses[dial_->next++];
      int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) {
        failedAttempt(ep, true, errorOf(errno));
        continue;
      }
      int one = 1;
      // Best effort, as the setter after a connect would be.
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The handshake's last acknowledgement is held for the client's first
      // bytes to carry, one packet fewer; connected() sends it at once when
      // there are none yet.
      int zero = 0;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &zero, sizeof zero);
      int rc;
      do {
        rc = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
      } while (rc != 0 && errno == EINTR);
      if (rc != 0 && errno != EINPROGRESS) {
        failedAttempt(ep, false, errorOf(errno));
        ::close(fd);
        continue;
      }
      if (auto added = loop_.Add(fd, kPairEvents, token_, kClient); !added.ok()) {
        failedAttempt(ep, false, added.error().Code());
        ::close(fd);
        continue;
      }
      client_ = fd;
      dial_->trying = ep;
      if (rc == 0) {
        connected();
        return;
      }
      armDialTimer(EventLoop::Clock::now() + kConnectDeadline);
      return;
    }
    if (dial_->first) {
      endpointFailed(*dial_->first, ClassifyDialFailure(false, dial_->first->Code()));
    } else {
      endpointFailed(NoSuitableAddress(dial_->pick.addr), DialFailReason::kLookupFailed);
    }
  }

  void connectDone(uint32_t events) {
    int err = 0;
    if (events & (EPOLLERR | EPOLLHUP)) {
      err = pendingError(client_);
      if (err == 0 && !(events & EPOLLOUT)) err = ECONNRESET;
    } else if (!(events & EPOLLOUT)) {
      return;  // not yet
    }
    if (err == 0) {
      connected();
      return;
    }
    failedAttempt(dial_->trying, false, errorOf(err));
    dropAttempt();
    connectNext();
  }

  // The readiness is the socket's state when the wait collected it: with the
  // peer's end in it, every byte before that end is queued. An urgent mark
  // among them (EPOLLPRI) would cut a read short before the end.
  void noteEnd(uint32_t tag, uint32_t events) {
    if (events & EPOLLRDHUP) ways_[tag].SetShortReadEnds(!(events & EPOLLPRI));
  }

  void failedAttempt(const tcp::endpoint& ep, bool makingSocket, const error_code& ec) {
    if (!dial_->first) dial_->first = DialFailure(ep, makingSocket, ec);
  }

  // The pair could not even begin to dial (its client's socket could not
  // be watched): said in the log, since no count of failed dials tells it.
  void failDial(const util::Error& why) {
    dial_->why = why;
    end_ = EndReason::kError;
    closeClient();
  }

  void connected() {
    dial_->choice.Dialled(dial_->pick, DialOutcome::kConnected);
    ++counts_->connections;
    ways_[kConn].CountInto(&counts_->sent);
    ways_[kClient].CountInto(&counts_->received);
    open_ = std::move(dial_->pick.open);
    endDialTimers();
    dial_.reset();
    bool splice = SpliceForNewPairs();
    for (uint32_t way : {kConn, kClient}) ways_[way].AllowSplice(splice);
    if (proxy_ != ProxyProtocol::kOff && !preloadProxyHeader()) return;
    // A socket that has reported nothing to read has nothing: both were
    // registered before the pair started, so what comes later is reported.
    for (uint32_t way : {kConn, kClient}) {
      if (!readable_[way]) {
        waiting_[way] = Wait::kRead;
      } else if (!step(way)) {
        return;
      }
    }
    // Back to the system's prompt acknowledgements. Where nothing went out,
    // the held one leaves now: without it the endpoint would not see its
    // connection until the system's timer (200 ms), and a server that speaks
    // first would wait that long. Where the client's bytes carried it, the
    // endpoint's reply must still be acknowledged at once: a server under
    // Nagle's rule that writes its reply in two pieces sends the second only
    // then, and a held acknowledgement would cost every such reply 40 ms.
    int one = 1;
    (void)::setsockopt(client_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }

  // The header goes ahead of the client's bytes, in the same send as those
  // already come; only now that the dial is done, so a retried dial never
  // sent one. False when the pair is gone.
  bool preloadProxyHeader() {
    auto peer = [](int fd, bool local) -> std::optional<tcp::endpoint> {
      tcp::endpoint ep;
      socklen_t len = static_cast<socklen_t>(ep.capacity());
      int rc = local ? ::getsockname(fd, ep.data(), &len) : ::getpeername(fd, ep.data(), &len);
      if (rc != 0) return std::nullopt;
      ep.resize(len);
      return ep;
    };
    ProxyHeader header = EncodeProxyHeader(proxy_, peer(conn_, false), peer(conn_, true));
    // Read whether or not the client's readiness has been reported yet: the
    // endpoint's may come first in the same wait.
    IoStatus read = ways_[kConn].Preload(header.bytes.data(), header.size, true);
    if (read == IoStatus::kFailed) return failed(kConn);
    // Flushed by the way's first step.
    readable_[kConn] = true;
    return true;
  }

  // Moves what one way can move now and notes what it waits for. False when
  // the pair is gone.
  bool step(uint32_t way) {
    Way& d = ways_[way];
    switch (d.Advance()) {
      case Next::kWaitRead:
        waiting_[way] = Wait::kRead;
        return true;
      case Next::kWaitWrite:
        waiting_[way] = Wait::kWrite;
        return true;
      case Next::kYield:
        waiting_[way] = Wait::kTurn;
        loop_.Defer(token_, way);
        return true;
      case Next::kEndOfStream:
        waiting_[way] = Wait::kDone;
        if (reset_) return resetOther();  // the failed socket has given its last
        // The last way to end closes both; closing sends the end of stream.
        if (--running_ == 0) {
          end_ = EndReason::kFinished;
          delete this;
          return false;
        }
        if (::shutdown(d.To(), SHUT_WR) != 0) {
          end_ = resetOf(1 - way);  // the side that way writes to is gone
          delete this;
          return false;
        }
        // The other way may now wait for ever on a peer that neither sends
        // nor closes.
        if (sweep.set.Join(*this, HalfClosedQuietLimit()) && !sweep.armed) armSweep(loop_);
        return true;
      case Next::kFailed:
        return failed(way);
    }
    return true;
  }

  EventLoop& loop_;
  EventLoop::Token token_ = 0;
  int conn_;        // accepted from the client
  int client_ = -1;  // dialled to the endpoint
  Way ways_[2];     // conn_ -> client_, client_ -> conn_
  Wait waiting_[2] = {Wait::kNone, Wait::kNone};
  bool readable_[2] = {false, false};  // readiness to read reported while dialling
  int running_ = 2;  // ways that have not reached end of stream
  std::unique_ptr<Dial> dial_;  // set from the start until connected
  std::unique_ptr<Resetting> reset_;  // set once a socket has failed
  PairBudget::Place place_;     // given back with the pair's sockets
  OpenHold open_;               // the endpoint's count, once connected
  EndpointCounts* counts_ = nullptr;  // the endpoint's figures on this loop, from each pick to its end
  EndReason end_ = EndReason::kError;  // why the pair ends, when no reset says it
  ProxyProtocol proxy_;  // the header the endpoint's stream opens with; beside the byte above, in padding
  uint32_t sweepIndex_ = IdleSet<LoopPair>::kNotListed;  // listed once half-closed
};

}  // namespace

void PipeOnLoop(EventLoop& loop, int conn, DialPick first, PairBudget::Place place,
                const asio::any_io_executor& lookups, DialChoice& choice, ProxyProtocol proxy) {
  (new LoopPair(loop, conn, std::move(place), proxy))->Start(std::move(first), lookups, choice);
}

}  // namespace portlark::balancer
