// One sweep per loop over the connection pairs that are half-closed, so that
// one whose remaining direction stays silent ends after a bounded time with
// no timer of its own: the sweep wakes every quarter of that time and ends
// the members that moved no byte over four turns in a row. A member that
// moves bytes is never ended; it costs the sweep a pointer and a count of
// its quiet turns while listed.
// IdleSet is the list and the rule; IdleSweep runs it on an Asio loop, the
// Linux event loop runs it on its own timer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <vector>

namespace portlark::balancer {

// Member provides, all used on its loop's thread only:
//   uint32_t& SweepIndex();  // kNotListed unless listed; the sweep's own
//   bool TakeMoved();        // bytes moved since the last call?
//   void EndIdle();          // ends the member, which then calls Leave
template <class Member>
class IdleSet {
 public:
  static constexpr uint32_t kNotListed = UINT32_MAX;
  static constexpr uint8_t kQuietTurnsToEnd = 4;

  // Lists `m`, to be ended once it has moved nothing for about `quietFor`
  // (between that and a quarter more). True when the set was empty, so the
  // caller must start calling Sweep every Turn().
  bool Join(Member& m, std::chrono::steady_clock::duration quietFor) {
    if (m.SweepIndex() != kNotListed) return false;
    m.SweepIndex() = static_cast<uint32_t>(members_.size());
    m.TakeMoved();
    members_.push_back({&m, 0});
    turn_ = quietFor / kQuietTurnsToEnd;
    return members_.size() == 1;
  }

  // Unlists `m`; nothing when it is not listed.
  void Leave(Member& m) {
    uint32_t at = m.SweepIndex();
    if (at == kNotListed) return;
    members_[at] = members_.back();
    members_[at].member->SweepIndex() = at;
    members_.pop_back();
    m.SweepIndex() = kNotListed;
  }

  // One turn: ends the members quiet for kQuietTurnsToEnd turns. True while
  // members are left, so another turn is due.
  bool Sweep() {
    // From the back, so that a member ended (and swapped out) here is one
    // already visited.
    for (size_t i = members_.size(); i-- > 0;) {
      if (i >= members_.size()) continue;
      Listed& listed = members_[i];
      if (listed.member->TakeMoved()) {
        listed.quietTurns = 0;
      } else if (++listed.quietTurns >= kQuietTurnsToEnd) {
        listed.member->EndIdle();  // which leaves: `listed` is another's now
      }
    }
    return !members_.empty();
  }

  std::chrono::steady_clock::duration Turn() const { return turn_; }

  // Forgets every member without ending it, for a loop that is going away
  // with its members.
  void Clear() {
    for (Listed& listed : members_) listed.member->SweepIndex() = kNotListed;
    members_.clear();
  }

 private:
  struct Listed {
    Member* member;
    uint8_t quietTurns;  // sweeps in a row that found it had moved nothing
  };
  std::vector<Listed> members_;
  std::chrono::steady_clock::duration turn_{};
};

template <class Member>
class IdleSweep final : public boost::asio::execution_context::service {
 public:
  using key_type = IdleSweep;
  static inline boost::asio::execution_context::id id;
  static constexpr uint32_t kNotListed = IdleSet<Member>::kNotListed;

  explicit IdleSweep(boost::asio::io_context& loop) : service(loop), timer_(loop) {}

  // The sweep of the loop behind `executor`, made on first use; null when
  // that is not an io_context.
  static IdleSweep* Of(const boost::asio::any_io_executor& executor) {
    auto* loop = executor.target<boost::asio::io_context::executor_type>();
    return loop ? &boost::asio::use_service<IdleSweep>(loop->context()) : nullptr;
  }

  void Join(Member& m, std::chrono::steady_clock::duration quietFor) {
    set_.Join(m, quietFor);
    if (!armed_) arm();
  }
  void Leave(Member& m) { set_.Leave(m); }

 private:
  void shutdown() override {
    // Members still listed are destroyed with the loop after this; they must
    // not reach back into the sweep.
    set_.Clear();
    timer_.cancel();
  }

  void arm() {
    armed_ = true;
    timer_.expires_after(set_.Turn());
    timer_.async_wait([this](const boost::system::error_code& ec) {
      armed_ = false;
      if (ec) return;
      if (set_.Sweep()) arm();
    });
  }

  IdleSet<Member> set_;
  boost::asio::steady_timer timer_;
  bool armed_ = false;
};

}  // namespace portlark::balancer
