#include "container/monitor.h"

#include "util/log.h"

#include <algorithm>

namespace portlark::container {

Monitor::Monitor(std::shared_ptr<docker::Client> client, Hooks hooks, std::chrono::milliseconds firstPause,
                 std::chrono::milliseconds longestPause)
    : client_(std::move(client)), hooks_(std::move(hooks)), firstPause_(firstPause), longestPause_(longestPause) {}

Monitor::~Monitor() { Stop(); }

void Monitor::Start(std::unique_ptr<docker::JsonStream> opened) {
  thread_ = std::thread([this, stream = std::move(opened)]() mutable { run(std::move(stream)); });
}

void Monitor::Stop() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
    if (current_) current_->Cancel();
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Monitor::stopping() {
  std::lock_guard hold(lock_);
  return stopping_;
}

void Monitor::run(std::unique_ptr<docker::JsonStream> stream) {
  while (stream) {
    {
      docker::EventStream events(std::move(stream));
      follow(events);
    }
    if (stopping()) return;
    stream = reopen();
    if (!stream) return;
    if (hooks_.resync) hooks_.resync();
    if (stopping()) return;
    util::Log("Following the Docker event stream again.");
  }
}

void Monitor::follow(docker::EventStream& stream) {
  {
    std::lock_guard hold(lock_);
    if (stopping_) return;
    current_ = &stream;
  }
  struct Untrack {
    Monitor& m;
    ~Untrack() {
      std::lock_guard hold(m.lock_);
      m.current_ = nullptr;
    }
  } untrack{*this};
  while (true) {
    auto next = stream.Next();
    // A stream cut short by the run's stop, which may come before Stop().
    if (stopping() || (!next && docker::IsCancelled(next.error()))) return;
    if (!next && docker::IsUndecodable(next.error())) {
      util::Log(next.error().Message());
      continue;
    }
    if (!next || !*next) {
      util::Log(next ? std::string("The Docker event stream ended.") : next.error().Message());
      stream.Close();
      return;
    }
    const docker::Event& e = **next;
    const Change change = ChangeFor(e);
    if (change != Change::kNone && !e.id.empty() && hooks_.onChange) hooks_.onChange(e, change);
  }
}

std::unique_ptr<docker::JsonStream> Monitor::reopen() {
  auto pause = firstPause_;
  while (true) {
    {
      std::unique_lock hold(lock_);
      if (wake_.wait_for(hold, pause, [&] { return stopping_; })) return nullptr;
    }
    auto opened = client_->Events();
    if (opened) return std::move(*opened);
    pause = std::min(pause * 2, longestPause_);
  }
}

}  // namespace portlark::container
