/*
 * Runs two threads that share three fields under one lock. The events thread reads the stream
 * until it ends or fails, reopens it with growing pauses, then raises now_ so that the list thread
 * lists at once; otherwise that thread lists on a timer. Stop() sets stopping_, cancels the stream
 * being read, wakes both waits and joins.
 */
#include "swarm/follower.h"

#include "util/log.h"

#include <algorithm>

namespace portlark::swarm {

Follower::Follower(std::shared_ptr<docker::Client> client, List list, std::chrono::milliseconds interval,
                   std::chrono::milliseconds firstPause, std::chrono::milliseconds longestPause)
    : client_(std::move(client)),
      list_(std::move(list)),
      interval_(interval),
      firstPause_(firstPause),
      longestPause_(longestPause) {}

Follower::~Follower() { Stop(); }

void Follower::Start(std::unique_ptr<docker::JsonStream> opened) {
  events_ = std::thread([this, stream = std::move(opened)]() mutable { readEvents(std::move(stream)); });
  lists_ = std::thread([this] { listLoop(); });
}

void Follower::Stop() {
  {
    // Set under the lock, so that a thread between testing the flag and going to sleep cannot miss
    // the wake-up.
    std::lock_guard hold(lock_);
    stopping_ = true;
    if (current_) current_->Cancel();
  }
  wake_.notify_all();
  for (auto* t : {&events_, &lists_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
}

void Follower::listLoop() {
  auto next = std::chrono::steady_clock::now() + interval_;
  while (true) {
    {
      std::unique_lock hold(lock_);
      wake_.wait_until(hold, next, [&] { return stopping_ || now_; });
      if (stopping_) return;
      // Cleared before the list starts, so a reopening during a slow list brings another list
      // right after it.
      now_ = false;
    }
    // The next list is an interval after this one began, however long it
    // takes: a slow manager is not asked more often.
    next = std::chrono::steady_clock::now() + interval_;
    list_();
  }
}

void Follower::readEvents(std::unique_ptr<docker::JsonStream> stream) {
  while (stream) {
    if (!follow(*stream)) return;
    stream.reset();
    stream = reopen();
    if (!stream) return;
    {
      std::lock_guard hold(lock_);
      now_ = true;
    }
    wake_.notify_all();
    util::Log("Following the Docker event stream again.");
  }
}

bool Follower::follow(docker::JsonStream& stream) {
  {
    std::lock_guard hold(lock_);
    if (stopping_) return false;
    current_ = &stream;
  }
  struct Untrack {
    // Runs on every return and clears current_ before readEvents() destroys the stream, so Stop()
    // never cancels a dead one.
    Follower& f;
    ~Untrack() {
      std::lock_guard hold(f.lock_);
      f.current_ = nullptr;
    }
  } untrack{*this};
  while (true) {
    // What the event says needs no reading: the next list, at most an
    // interval away, sees what it changed.
    auto next = stream.Next();
    {
      std::lock_guard hold(lock_);
      if (stopping_) return false;
    }
    // A value holding nothing is the stream's end; an error is a failed read or a cancel.
    if (next && *next) continue;
    if (!next && docker::IsCancelled(next.error())) return false;
    util::Log(next ? std::string("The Docker event stream ended.") : next.error().Message());
    stream.Close();
    return true;
  }
}

std::unique_ptr<docker::JsonStream> Follower::reopen() {
  auto pause = firstPause_;
  while (true) {
    {
      std::unique_lock hold(lock_);
      if (wake_.wait_for(hold, pause, [&] { return stopping_; })) return nullptr;
    }
    auto opened = client_->EventsOf({"service", "node"});
    if (opened) return std::move(*opened);
    // With the default pauses: 500 ms, 1 s, 2 s, 4 s, 8 s, then 10 s each time.
    pause = std::min(pause * 2, longestPause_);
  }
}

}  // namespace portlark::swarm
