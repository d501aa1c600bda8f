#include "cli/update_client.h"

#include "docker/connection.h"
#include "docker/pipeline.h"
#include "util/log.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <future>
#include <iterator>
#include <set>

namespace portlark::cli {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds kRetryPause{200};
// Well inside the update service's keep-alive idle limit (2 minutes), so an
// idle connection is seldom found closed by the other end.
constexpr std::chrono::seconds kKeepIdle{60};
// Requests written before their answers are read; bounded so that neither
// side's buffers fill while the other waits.
constexpr size_t kMaxBatch = 64;

// The connection's own deadline reads as the system's timeout: this is the
// balancer's port, not the daemon.
util::Error worded(const util::Error& error) {
  if (error.Code() == docker::DeadlineExceededCode()) return util::Error::FromCode(asio::error::timed_out);
  return error;
}

bool isCancel(const util::Error& error) { return error.Code() == asio::error::operation_aborted; }
bool isDeadline(const util::Error& error) { return error.Code() == docker::DeadlineExceededCode(); }

}  // namespace

UpdateClient::UpdateClient(std::string dockerHost, util::Int port, std::string token,
                           std::shared_ptr<docker::Canceller> canceller, Options options)
    : host_(dockerHost.empty() ? "127.0.0.1" : std::move(dockerHost)),
      authorization_(token.empty() ? std::string() : "Bearer " + token),
      port_(port),
      options_(options),
      canceller_(canceller ? std::move(canceller) : std::make_shared<docker::Canceller>()) {
  const size_t n = std::max<size_t>(1, options_.connections);
  senders_.resize(n);
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { laneLoop(i); });
}

UpdateClient::~UpdateClient() {
  Stop();
  for (auto& t : threads_) t.join();
}

bool UpdateClient::stopped() const {
  std::lock_guard hold(lock_);
  return stopped_ || canceller_->Cancelled();
}

void UpdateClient::Stop() {
  std::deque<Item> dropped;
  {
    std::lock_guard hold(lock_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  canceller_->Cancel();
  changed_.notify_all();
  for (auto& item : dropped) {
    if (item.done) item.done(false);
  }
}

void UpdateClient::Post(const balancer::Message& msg, Clock::time_point retryUntil, std::function<void(bool)> done) {
  {
    std::lock_guard hold(lock_);
    if (!stopped_ && !canceller_->Cancelled()) {
      queue_.push_back(Item{msg, retryUntil, std::move(done), false, {}});
      changed_.notify_all();
      return;
    }
  }
  if (done) done(false);
}

bool UpdateClient::Send(const balancer::Message& msg, Clock::time_point retryUntil) {
  auto outcome = std::make_shared<std::promise<bool>>();
  auto result = outcome->get_future();
  Post(msg, retryUntil, [outcome](bool ok) { outcome->set_value(ok); });
  return result.get();
}

std::vector<UpdateClient::Item> UpdateClient::takeBatch(size_t lane, Clock::time_point now,
                                                        Clock::time_point& wakeAt) {
  wakeAt = Clock::time_point::max();
  // The lowest idle sender goes first, so that one connection carries the
  // updates while answers flow.
  for (size_t i = 0; i < lane; ++i) {
    if (!senders_[i].busy) return {};
  }
  // New updates wait for a batch that is being answered, unless it has
  // stalled: then they take another connection.
  for (const auto& s : senders_) {
    if (s.busy && now < s.moved + options_.stall) wakeAt = std::min(wakeAt, s.moved + options_.stall);
  }
  if (wakeAt != Clock::time_point::max()) return {};
  std::vector<Item> batch;
  std::set<std::string> held;  // ids with an earlier update still to go
  for (auto it = queue_.begin(); it != queue_.end() && batch.size() < kMaxBatch;) {
    const std::string& id = it->msg.Endpoint.Id;
    if (now < it->notBefore) wakeAt = std::min(wakeAt, it->notBefore);
    if (held.count(id) || inFlight_.count(id) || now < it->notBefore) {
      held.insert(id);
      ++it;
      continue;
    }
    batch.push_back(std::move(*it));
    it = queue_.erase(it);
  }
  for (const auto& item : batch) ++inFlight_[item.msg.Endpoint.Id];
  if (!batch.empty()) {
    senders_[lane].busy = true;
    senders_[lane].moved = now;
  }
  return batch;
}

void UpdateClient::finish(Item& item, bool ok) {
  {
    std::lock_guard hold(lock_);
    auto found = inFlight_.find(item.msg.Endpoint.Id);
    if (found != inFlight_.end() && --found->second == 0) inFlight_.erase(found);
  }
  changed_.notify_all();
  if (item.done) item.done(ok);
}

void UpdateClient::requeue(std::vector<Item> items) {
  {
    std::unique_lock hold(lock_);
    if (stopped_) {
      hold.unlock();
      for (auto& item : items) finish(item, false);
      return;
    }
    const auto resume = Clock::now() + kRetryPause;
    // Back at the front, in their order: nothing of theirs was sent since.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      auto found = inFlight_.find(it->msg.Endpoint.Id);
      if (found != inFlight_.end() && --found->second == 0) inFlight_.erase(found);
      it->notBefore = resume;
      queue_.push_front(std::move(*it));
    }
  }
  changed_.notify_all();
}

void UpdateClient::laneLoop(size_t lane) {
  std::unique_ptr<docker::Pipeline> pipe;
  util::Int pipePort = 0;
  Clock::time_point lastUsed;

  auto progress = [&] {
    std::lock_guard hold(lock_);
    senders_[lane].moved = Clock::now();
  };
  // The outcome of an item that got no answer: tried again later while its
  // retryUntil allows, else logged.
  std::vector<Item> again;
  auto fail = [&](Item& item, const util::Error& error) {
    if (stopped()) return finish(item, false);
    if (Clock::now() + kRetryPause < item.retryUntil) {
      again.push_back(std::move(item));
      return;
    }
    util::Log(worded(error).Message());
    // Advice for a port that was never reachable from here; once one POST
    // was answered, a failure is a balancer that is (re)starting.
    if (!answered_) util::Log("Set --docker-host flag to fix this.");
    finish(item, false);
  };

  while (true) {
    std::vector<Item> batch;
    {
      std::unique_lock hold(lock_);
      while (true) {
        // Once cancelled, what is taken fails at once, unlogged.
        if (stopped_) return;
        Clock::time_point wakeAt;
        batch = takeBatch(lane, Clock::now(), wakeAt);
        if (!batch.empty()) break;
        if (wakeAt == Clock::time_point::max()) {
          changed_.wait(hold);
        } else {
          changed_.wait_until(hold, wakeAt);
        }
      }
    }

    std::deque<Item> pending(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    again.clear();
    while (!pending.empty()) {
      const util::Int port = port_;
      if (pipe && (pipePort != port || Clock::now() - lastUsed > kKeepIdle)) pipe.reset();
      if (!pipe) {
        auto connected = docker::ConnectTcp(host_, std::to_string(port), Clock::now() + options_.timeLimit, canceller_);
        if (!connected) {
          for (auto& item : pending) fail(item, connected.error());
          pending.clear();
          break;
        }
        pipe = std::make_unique<docker::Pipeline>(std::move(*connected));
        pipePort = port;
      }
      std::vector<docker::HttpRequest> requests;
      for (const auto& item : pending) {
        docker::HttpRequest request;
        request.method = boost::beast::http::verb::post;
        request.target = "/";
        request.host = host_ + ":" + std::to_string(port);
        request.jsonBody = balancer::WriteMessage(item.msg);
        if (!authorization_.empty()) request.headers.emplace_back("Authorization", authorization_);
        requests.push_back(std::move(request));
      }
      pipe->SetDeadline(Clock::now() + options_.timeLimit);
      util::Status status = pipe->Send(requests);
      lastUsed = Clock::now();
      progress();
      bool closing = false;  // the server said it closes after its answer
      // A write cut short may still have been answered in part; a deadline or
      // a cancel leaves nothing to read.
      const bool readable = status || (!isDeadline(status.error()) && !isCancel(status.error()));
      while (readable && !pending.empty()) {
        pipe->SetDeadline(Clock::now() + options_.timeLimit);
        auto answer = pipe->Receive();
        if (!answer) {
          status = answer.error();
          break;
        }
        answered_ = true;
        lastUsed = Clock::now();
        progress();
        Item item = std::move(pending.front());
        pending.pop_front();
        const bool ok = answer->status == 200;
        if (!stopped()) {
          if (ok) {
            util::Log(item.msg.Remove ? "Removed" : "Added", item.msg.Endpoint.Id, item.msg.Endpoint.Addr());
          } else {
            util::Log("Failed:", std::to_string(answer->status) + " " + answer->reason);
          }
        }
        finish(item, ok && !stopped());
        if (!answer->keepAlive) {
          closing = true;
          break;
        }
      }
      if (pending.empty() && !closing) break;
      pipe.reset();
      if (closing) continue;  // the rest were never read: written again as they are
      const util::Error error = status.error();
      if (isCancel(error) || stopped()) {
        for (auto& item : pending) finish(item, false);
        pending.clear();
        break;
      }
      if (isDeadline(error)) {
        for (auto& item : pending) fail(item, error);
        pending.clear();
        break;
      }
      // A cut connection: the unanswered updates may or may not have been
      // applied. Writing them again is harmless, since an update is
      // idempotent (an addition replaces the endpoint of its id, a removal
      // of an absent id changes nothing), but only once each, on a fresh
      // connection and in their order, so that a balancer that cuts every
      // connection is not fed for ever.
      std::deque<Item> resend;
      for (auto& item : pending) {
        if (item.resent) {
          fail(item, error);
        } else {
          item.resent = true;
          resend.push_back(std::move(item));
        }
      }
      pending = std::move(resend);
    }
    {
      std::lock_guard hold(lock_);
      senders_[lane].busy = false;
    }
    changed_.notify_all();
    if (!again.empty()) requeue(std::move(again));
  }
}

}  // namespace portlark::cli
