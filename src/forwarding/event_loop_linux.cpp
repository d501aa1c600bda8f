/*
 * Runs epoll loops, each on a thread of its own, that hand readiness to watchers found by slot
 * index and generation. Each round of run waits, calls the watchers of the ready descriptors, then
 * runs deferred turns, due timers and, after a wake-up, posted work. Post may be called from other
 * threads, as it takes a lock and signals an eventfd; slots, deferred turns and timers have no
 * lock and belong to the loop's thread.
 */
#include "forwarding/event_loop.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace portlark::balancer {

using boost::system::error_code;

namespace {

// Readiness handed out per wait: enough that a busy loop needs few waits,
// few enough that one wait's share of work stays short.
constexpr int kEventsPerWait = 256;
// The data word of the wake-up descriptor; no slot has this index.
constexpr uint32_t kWakeIndex = UINT32_MAX;

// Index in the low 32 bits, tag in bit 32, generation above it: index 5, generation 3 and tag 1
// give a high word of 7, which run splits into 7 >> 1 = 3 and 7 & 1 = 1.
uint64_t dataOf(uint32_t index, uint32_t generation, uint32_t tag) {
  return (static_cast<uint64_t>(generation & 0x7fffffffu) << 33) | (static_cast<uint64_t>(tag & 1u) << 32) | index;
}

error_code lastError() { return error_code(errno, boost::system::system_category()); }

}  // namespace

util::Result<std::unique_ptr<EventLoop>> EventLoop::Start() {
  int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) {
    // Taken before any close, which could overwrite errno.
    auto ec = lastError();
    return util::Error("epoll_create1: " + ec.message(), ec);
  }
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    auto ec = lastError();
    ::close(epollFd);
    return util::Error("eventfd: " + ec.message(), ec);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeIndex;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) {
    auto ec = lastError();
    ::close(wakeFd);
    ::close(epollFd);
    return util::Error("epoll_ctl: " + ec.message(), ec);
  }
  std::unique_ptr<EventLoop> loop(new EventLoop(epollFd, wakeFd));
  loop->thread_ = std::thread([l = loop.get()] { l->run(); });
  return loop;
}

EventLoop::EventLoop(int epollFd, int wakeFd) : epollFd_(epollFd), wakeFd_(wakeFd) {}

// Must not run on the loop's own thread, which cannot join itself. The descriptors are closed only
// after the join, since run uses them until it returns.
EventLoop::~EventLoop() {
  stopping_.store(true);
  {
    std::lock_guard lock(postedLock_);
    wakePending_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(wakeFd_);
  ::close(epollFd_);
}

void EventLoop::Post(std::function<void()> work) {
  bool wake;
  {
    std::lock_guard lock(postedLock_);
    posted_.push_back(std::move(work));
    // Only the post that finds no wake-up pending writes, so ten posts before the loop comes round
    // cost one write.
    wake = !std::exchange(wakePending_, true);
  }
  if (wake) {
    uint64_t one = 1;
    // Fails only when the counter is full, which a pending wake-up is already.
    (void)!::write(wakeFd_, &one, sizeof one);
  }
}

EventLoop::Token EventLoop::Register(Watcher* watcher, bool owned) {
  uint32_t index;
  if (!freeSlots_.empty()) {
    index = freeSlots_.back();
    freeSlots_.pop_back();
  } else {
    index = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& slot = slots_[index];
  slot.watcher = watcher;
  slot.owned = owned;
  // A separate load and store loses no count only while a single thread does the writing.
  if (owned) owned_.store(owned_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return (static_cast<uint64_t>(slot.generation) << 32) | index;
}

// A stale token changes nothing, so a second call cannot put the slot on the free list twice. The
// new generation makes old tokens and events already fetched miss the slot's next user. The
// descriptor stays in epoll until Remove or its close.
void EventLoop::Unregister(Token token) {
  auto index = static_cast<uint32_t>(token);
  if (Find(token) == nullptr) return;
  Slot& slot = slots_[index];
  if (slot.owned) owned_.store(owned_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  slot.watcher = nullptr;
  slot.owned = false;
  slot.generation = (slot.generation + 1) & 0x7fffffffu;
  freeSlots_.push_back(index);
}

Watcher* EventLoop::Find(Token token) const {
  auto index = static_cast<uint32_t>(token);
  auto generation = static_cast<uint32_t>(token >> 32);
  if (index >= slots_.size()) return nullptr;
  const Slot& slot = slots_[index];
  return slot.generation == generation ? slot.watcher : nullptr;
}

util::Status EventLoop::Add(int fd, uint32_t events, Token token, uint32_t tag) {
  epoll_event ev{};
  ev.events = events;
  // Only the lowest bit of the tag survives, enough to tell two descriptors of one registration
  // apart.
  ev.data.u64 = dataOf(static_cast<uint32_t>(token), static_cast<uint32_t>(token >> 32), tag);
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    auto ec = lastError();
    return util::Error("epoll_ctl: " + ec.message(), ec);
  }
  return {};
}

void EventLoop::Remove(int fd) { (void)::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::Defer(Token token, uint32_t tag) { deferred_.emplace_back(token, tag); }

EventLoop::TimerKey EventLoop::After(Clock::duration after, std::function<void()> fire) {
  // The running number keeps keys distinct when two timers share a deadline.
  TimerKey key{Clock::now() + after, nextTimer_++};
  timers_.emplace(key, std::move(fire));
  return key;
}

void EventLoop::Cancel(const TimerKey& key) { timers_.erase(key); }

int EventLoop::timeoutMs() const {
  if (!deferred_.empty()) return 0;
  if (timers_.empty()) return -1;
  auto wait = timers_.begin()->first.first - Clock::now();
  if (wait <= Clock::duration::zero()) return 0;
  // Rounded up, so a timer is never found not yet due after the wait.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  // A wait of 1.2 ms becomes 2; the cap keeps the value within int, and a longer timer just takes
  // several rounds.
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

void EventLoop::run() {
  threadId_.store(std::this_thread::get_id());
  epoll_event events[kEventsPerWait];
  while (!stopping_.load(std::memory_order_relaxed)) {
    int n = ::epoll_wait(epollFd_, events, kEventsPerWait, timeoutMs());
    if (n < 0) n = 0;  // interrupted
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      uint64_t data = events[i].data.u64;
      auto index = static_cast<uint32_t>(data);
      if (index == kWakeIndex) {
        woken = true;
        continue;
      }
      if (index >= slots_.size()) continue;
      Slot& slot = slots_[index];
      // A registration given up earlier in this batch, or one of a slot
      // taken again since: not this watcher's news.
      if (slot.watcher == nullptr || slot.generation != static_cast<uint32_t>(data >> 33)) continue;
      slot.watcher->OnEvents(events[i].events, static_cast<uint32_t>(data >> 32) & 1u);
    }
    runDeferred();
    runTimers();
    if (woken) runPosted();
  }
  // Owned watchers end with the loop, on its thread, so whatever they hold
  // per thread (buffers, pipes) goes back where it came from.
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (slot.watcher != nullptr && slot.owned) {
      Watcher* w = slot.watcher;
      // Cleared first, so an Unregister made from Abandon finds no watcher and returns.
      slot.watcher = nullptr;
      w->Abandon();
    }
  }
  timers_.clear();
  deferred_.clear();
  std::lock_guard lock(postedLock_);
  posted_.clear();
}

void EventLoop::runPosted() {
  // The counter is drained before wakePending_ is cleared. The other way round, the read could
  // swallow the signal of a post made in between, and with the flag still set no later post would
  // write.
  uint64_t count;
  (void)!::read(wakeFd_, &count, sizeof count);
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(postedLock_);
    // Run outside the lock, so that work may itself call Post; what it adds waits for the next
    // round.
    work.swap(posted_);
    wakePending_ = false;
  }
  for (auto& w : work) w();
}

void EventLoop::runDeferred() {
  if (deferred_.empty()) return;
  std::vector<std::pair<Token, uint32_t>> turns;
  // Turns deferred by OnTurn land in the emptied vector and run next round, after a wait with zero
  // timeout, so descriptors still get their share.
  turns.swap(deferred_);
  for (const auto& [token, tag] : turns) {
    if (Watcher* w = Find(token)) w->OnTurn(tag);
  }
  // Keep the larger vector's room for the next turns.
  if (deferred_.empty()) {
    turns.clear();
    deferred_.swap(turns);
  }
}

void EventLoop::runTimers() {
  auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto fire = std::move(timers_.begin()->second);
    // Erased before the call, so fire may set or cancel timers, its own included.
    timers_.erase(timers_.begin());
    fire();
  }
}

EventLoops::EventLoops() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  size_t count = 1;
  // Counts the CPUs this process may use: 4 allowed out of 64 give 4 loops. If the call fails, one
  // loop is started.
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) count = std::max(1, CPU_COUNT(&cpus));
  for (size_t i = 0; i < count; ++i) {
    auto loop = EventLoop::Start();
    if (!loop.ok()) {
      // Fewer loops than CPUs will do; a failure is kept only when not even the first one started.
      if (loops_.empty()) failure_ = loop.error().Message();
      break;
    }
    loops_.push_back(std::move(*loop));
  }
}

}  // namespace portlark::balancer
