#include "pool/resolver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace portlark::balancer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using Answer = util::Result<std::vector<tcp::endpoint>>;

// Lookups that may run at once. A name whose lookup hangs holds one thread
// for as long as the system's resolver tries, whatever the ports and the
// number of clients asking for it (they share that one), so this many
// names must hang before others queue. Threads are started as lookups
// need them, and stay.
constexpr size_t kLookupThreads = 64;
// Past the system's own first retry (5 s by default), short of what a
// client waits before giving up on a connection that shows no sign of life.
constexpr std::chrono::seconds kLookupDeadline{10};

// One caller waiting for an answer for its port. Its timer ends the wait,
// either at the deadline or cancelled when the answer is handed over; both
// live on the caller's loop.
struct Waiter {
  Waiter(const asio::any_io_executor& executor, unsigned short p) : timer(executor), port(p) {}
  asio::steady_timer timer;
  const unsigned short port;
  std::optional<Answer> answer;  // set on the caller's loop
};

// Lookups are by name alone: the port only fills in the addresses.
using Key = std::string;

// A lookup queued or running, and who waits for it.
struct Lookup {
  explicit Lookup(Key k) : key(std::move(k)) {}
  const Key key;
  std::vector<std::shared_ptr<Waiter>> waiters;  // guarded by the pool's mutex_
};

// The name's addresses, with port 0.
Answer resolveNow(asio::io_context& scratch, const Key& host) {
  tcp::resolver resolver(scratch);
  error_code ec;
  auto results = resolver.resolve(host, "0", tcp::resolver::numeric_service, ec);
  if (ec) return util::Error("dial tcp: lookup " + host + ": " + ec.message(), ec);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

class LookupPool {
 public:
  // Never destroyed: its threads may still be inside a lookup when the
  // process ends.
  static LookupPool& Get() {
    static LookupPool* pool = new LookupPool;
    return *pool;
  }

  void Ask(Key key, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    auto [it, added] = inFlight_.try_emplace(key, nullptr);
    if (added) {
      it->second = std::make_shared<Lookup>(std::move(key));
      queue_.push_back(it->second);
    }
    it->second->waiters.push_back(waiter);
    if (!added) return;
    // Each idle thread takes one queued lookup; one that would be left over
    // gets a thread of its own while there are threads to be had.
    if (queue_.size() > idle_ && threads_ < kLookupThreads) {
      try {
        std::thread([this] { run(); }).detach();
        ++threads_;
        ++idle_;
      } catch (const std::system_error&) {
        // No thread to be had now: the lookup waits for a running one, or
        // its callers' deadlines.
      }
    }
    ready_.notify_one();
  }

  // Forgets `waiter`; once this returns, no answer is handed to it.
  void GiveUp(const Key& key, const Waiter* waiter) {
    std::lock_guard lock(mutex_);
    auto it = inFlight_.find(key);
    if (it == inFlight_.end()) return;
    std::erase_if(it->second->waiters, [&](const auto& w) { return w.get() == waiter; });
  }

 private:
  LookupPool() = default;

  void run() {
    asio::io_context scratch;  // the synchronous resolver's, never run
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !queue_.empty(); });
      std::shared_ptr<Lookup> lookup = std::move(queue_.front());
      queue_.pop_front();
      if (lookup->waiters.empty()) {
        inFlight_.erase(lookup->key);  // every caller gave up while it queued
        continue;
      }
      --idle_;
      lock.unlock();
      Answer answer = resolveNow(scratch, lookup->key);
      lock.lock();
      ++idle_;
      inFlight_.erase(lookup->key);
      // Handed over under the lock: a caller that gives up (its loop may be
      // going away) waits for this, and is then no longer listed.
      for (auto& waiter : lookup->waiters) {
        asio::post(waiter->timer.get_executor(), [waiter, answer]() mutable {
          if (answer.ok()) {
            for (auto& address : *answer) address.port(waiter->port);
          }
          waiter->answer = std::move(answer);
          waiter->timer.cancel();
        });
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<Key, std::shared_ptr<Lookup>> inFlight_;  // queued or running; guarded by mutex_
  std::deque<std::shared_ptr<Lookup>> queue_;        // guarded by mutex_
  size_t threads_ = 0;                               // guarded by mutex_
  size_t idle_ = 0;  // threads not inside a lookup; guarded by mutex_
};

}  // namespace

asio::awaitable<Answer> LookUp(std::string host, unsigned short port) {
  Key key(std::move(host));
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, port);
  waiter->timer.expires_after(kLookupDeadline);
  LookupPool::Get().Ask(key, waiter);
  // Also when this frame is destroyed with its loop: nothing may then be
  // posted to that loop any more.
  struct GiveUp {
    ~GiveUp() { LookupPool::Get().GiveUp(key, waiter); }
    const Key& key;
    const Waiter* waiter;
  } giveUp{key, waiter.get()};

  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waiter->answer) co_return std::move(*waiter->answer);
  co_return util::Error("dial tcp: lookup " + key + ": no answer within " +
                            std::to_string(kLookupDeadline.count()) + " s",
                        asio::error::timed_out);
}

}  // namespace portlark::balancer
