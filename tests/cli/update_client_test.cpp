// The update client against a fake update service on loopback: a burst on
// one kept-alive connection, the resend after a cut connection, the deadline
// of a service that never answers, and the cut of a stop.
#include "cli/update_client.h"

#include "container_fixture.h"
#include "docker/canceller.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace portlark::cli {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr size_t kAlways = std::numeric_limits<size_t>::max();

// An update service that answers 200 to each request in turn on each
// connection and records the bodies it answered (the updates it applied).
// The `n`th connection is closed after cutAfter[n] answers (kAlways when
// the list is shorter); a silent one reads and never answers.
class FakeUpdateService {
 public:
  struct Script {
    std::vector<size_t> cutAfter;
    bool silent = false;
    bool holdFirst = false;  // the first answer waits for Release()
  };

  explicit FakeUpdateService(Script script) : script_(std::move(script)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeUpdateService() {
    stopping_ = true;
    {
      tcp::socket wake(ioc_);
      boost::system::error_code ec;
      wake.connect(acceptor_.local_endpoint(), ec);
      accepting_.join();
    }
    {
      std::lock_guard hold(lock_);
      for (auto* s : open_) {
        boost::system::error_code ec;
        s->shutdown(tcp::socket::shutdown_both, ec);
      }
    }
    for (auto& t : serving_) t.join();
  }

  uint16_t Port() const { return port_; }
  size_t Accepted() const {
    std::lock_guard hold(lock_);
    return accepted_;
  }
  std::vector<std::string> Applied() const {
    std::lock_guard hold(lock_);
    return applied_;
  }
  // Every request read, answered or not.
  std::vector<std::string> Received() const {
    std::lock_guard hold(lock_);
    return received_;
  }
  bool WaitForReceived(size_t n) const {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, 10s, [&] { return received_.size() >= n; });
  }
  void Release() { held_.Open(); }
  // The Authorization header of every request read.
  std::vector<std::string> Authorizations() const {
    std::lock_guard hold(lock_);
    return authorizations_;
  }
  // The most bytes that had arrived past a request before it was answered:
  // more than none when the client wrote requests ahead of their answers.
  size_t Ahead() const {
    std::lock_guard hold(lock_);
    return ahead_;
  }

 private:
  void acceptLoop() {
    for (size_t n = 0;; ++n) {
      auto socket = std::make_unique<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (stopping_) return;
      if (ec) continue;
      std::lock_guard hold(lock_);
      ++accepted_;
      open_.push_back(socket.get());
      const size_t cut = n < script_.cutAfter.size() ? script_.cutAfter[n] : kAlways;
      serving_.emplace_back([this, s = std::move(socket), cut]() mutable { serve(*s, cut); });
    }
  }

  void serve(tcp::socket& socket, size_t cutAfter) {
    boost::beast::flat_buffer buffer;
    for (size_t answered = 0; answered < cutAfter;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      {
        std::lock_guard hold(lock_);
        received_.push_back(req.body());
        authorizations_.emplace_back(req[http::field::authorization]);
        ahead_ = std::max(ahead_, buffer.size());
      }
      changed_.notify_all();
      if (script_.silent) continue;
      if (script_.holdFirst && first_.exchange(false)) held_.Wait();
      http::response<http::string_body> res{http::status::ok, 11};
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      {
        // Applied before it is answered, as the balancer does.
        std::lock_guard hold(lock_);
        applied_.push_back(req.body());
      }
      http::write(socket, res, ec);
      if (ec) break;
      ++answered;
    }
    // A lingering close: the answers sent reach the client before the end
    // of the stream, which a close with unread requests would reset away.
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    char sink[4096];
    while (!ec) socket.read_some(asio::buffer(sink), ec);
    socket.close(ec);
  }

  const Script script_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepting_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  size_t accepted_ = 0;                // guarded by lock_
  size_t ahead_ = 0;                   // guarded by lock_
  std::vector<tcp::socket*> open_;     // guarded by lock_; owned by their threads
  std::vector<std::thread> serving_;   // guarded by lock_ while accepting
  std::vector<std::string> applied_;   // guarded by lock_
  std::vector<std::string> received_;  // guarded by lock_
  std::vector<std::string> authorizations_;  // guarded by lock_
  testing::Gate held_;
  std::atomic<bool> first_{true};
};

class Logged {
 public:
  Logged() {
    util::SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard hold(lock_);
      lines_.emplace_back(line);
    });
  }
  ~Logged() { util::SetLogSinkForTesting({}); }
  size_t Count(const std::string& text) const {
    std::lock_guard hold(lock_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  size_t Size() const {
    std::lock_guard hold(lock_);
    return lines_.size();
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// `port` tells the updates of one container apart.
balancer::Message update(const std::string& id, bool remove, util::Int port = 80) {
  balancer::Message msg;
  msg.Endpoint.Id = id;
  msg.Endpoint.Ip = remove ? "" : "10.0.0.9";
  msg.Endpoint.Port = port;
  msg.Remove = remove;
  return msg;
}

// Posts every message at once and waits for every outcome: how many were 200.
size_t postAll(UpdateClient& client, const std::vector<balancer::Message>& msgs) {
  std::vector<std::future<bool>> outcomes;
  for (const auto& msg : msgs) {
    auto promise = std::make_shared<std::promise<bool>>();
    outcomes.push_back(promise->get_future());
    client.Post(msg, {}, [promise](bool ok) { promise->set_value(ok); });
  }
  size_t ok = 0;
  for (auto& o : outcomes) {
    EXPECT_EQ(o.wait_for(20s), std::future_status::ready);
    if (o.wait_for(0s) == std::future_status::ready) ok += o.get() ? 1 : 0;
  }
  return ok;
}

std::vector<std::string> bodies(const std::vector<balancer::Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(balancer::WriteMessage(m));
  return out;
}

// The first answer is held until the burst is posted, so that the rest
// must go out together behind it.
TEST(UpdateClientTest, BurstOfRemovalsGoesOutOnOneConnection) {
  FakeUpdateService service({{}, false, true});
  Logged log;
  std::vector<balancer::Message> msgs;
  for (int i = 0; i < 50; ++i) msgs.push_back(update("c" + std::to_string(i), true));
  UpdateClient client("", service.Port(), "t0k3n");
  auto outcome = std::async(std::launch::async, [&] { return postAll(client, msgs); });
  ASSERT_TRUE(service.WaitForReceived(1));
  service.Release();
  EXPECT_EQ(outcome.get(), 50u);
  EXPECT_EQ(service.Accepted(), 1u);
  EXPECT_GT(service.Ahead(), 0u);
  EXPECT_EQ(service.Applied(), bodies(msgs));
  EXPECT_EQ(log.Count("Removed c"), 50u);
  EXPECT_EQ(service.Authorizations(), std::vector<std::string>(50, "Bearer t0k3n"));
  // Kept alive: a later update goes on the same connection.
  EXPECT_TRUE(client.Send(update("late", false)));
  EXPECT_EQ(service.Accepted(), 1u);
}

// A connection cut with updates unanswered: each of those is written once
// more, on a fresh connection, and they are applied in their order (three
// containers' additions and removals alternate, so the order shows). A
// first update's answer is held while the 50 are posted, so that they go
// out as one pipelined batch behind it.
TEST(UpdateClientTest, UnansweredUpdatesAreResentOnceAfterACut) {
  struct Case {
    const char* name;
    std::vector<size_t> cutAfter;  // answers per connection, the first update's included
    size_t applied;                // of the 50, the first ones
  };
  const Case cases[] = {
      {"cut after 7 of them", {8}, 50},
      {"cut before them (the kept connection was closed)", {1}, 50},
      {"cut after 10 twice: the rest fail after their one resend", {11, 10, 10}, 20},
      {"cut after 10, then at once", {11, 0, 0}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpdateService service({c.cutAfter, false, true});
    Logged log;
    UpdateClient client("", service.Port(), "t0k3n");
    const auto first = update("first", false);
    auto firstDone = std::async(std::launch::async, [&] { return client.Send(first); });
    ASSERT_TRUE(service.WaitForReceived(1));
    std::vector<balancer::Message> msgs;
    for (int i = 0; i < 50; ++i) msgs.push_back(update("c" + std::to_string(i % 3), i % 2 == 1, 1000 + i));
    std::vector<std::future<bool>> outcomes;
    for (const auto& msg : msgs) {
      auto promise = std::make_shared<std::promise<bool>>();
      outcomes.push_back(promise->get_future());
      client.Post(msg, {}, [promise](bool ok) { promise->set_value(ok); });
    }
    service.Release();
    EXPECT_TRUE(firstDone.get());
    size_t ok = 0;
    for (auto& o : outcomes) {
      ASSERT_EQ(o.wait_for(20s), std::future_status::ready);
      ok += o.get() ? 1 : 0;
    }
    EXPECT_EQ(ok, c.applied);
    EXPECT_EQ(service.Accepted(), 2u);
    auto want = bodies(msgs);
    want.resize(c.applied);
    want.insert(want.begin(), balancer::WriteMessage(first));
    EXPECT_EQ(service.Applied(), want);
    // Written at most twice: the first time and the one resend.
    auto received = service.Received();
    for (const auto& body : bodies(msgs)) EXPECT_LE(std::count(received.begin(), received.end(), body), 2) << body;
    // Resent ones carry the token too.
    EXPECT_EQ(service.Authorizations(), std::vector<std::string>(received.size(), "Bearer t0k3n"));
    // One line per update: its outcome, or why it failed (the host had
    // answered, so without the advice).
    EXPECT_EQ(log.Size(), 51u);
    EXPECT_EQ(log.Count("Set --docker-host flag"), 0u);
  }
}

TEST(UpdateClientTest, ServiceThatNeverAnswersEndsAtTheDeadline) {
  FakeUpdateService service({{}, true});
  Logged log;
  UpdateClient::Options options;
  options.timeLimit = 300ms;
  UpdateClient client("", service.Port(), "", nullptr, options);
  const auto start = std::chrono::steady_clock::now();
  std::vector<balancer::Message> msgs;
  for (int i = 0; i < 5; ++i) msgs.push_back(update("c" + std::to_string(i), true));
  EXPECT_EQ(postAll(client, msgs), 0u);
  // Generous: a hang would take for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(service.Received().size(), 5u);
  // A batch that timed out leaves its connection; later ones take another.
  EXPECT_LE(service.Accepted(), msgs.size());
  EXPECT_EQ(log.Count("Connection timed out"), 5u);
}

// Ctrl-C: the run's canceller (or Stop()) ends the POSTs in flight at once,
// with a long deadline still far off; nothing is logged and later posts send
// nothing.
TEST(UpdateClientTest, CancelCutsThePostsInFlight) {
  struct Case {
    const char* name;
    bool throughStop;
  };
  for (const Case& c : {Case{"the run's canceller", false}, Case{"Stop()", true}}) {
    SCOPED_TRACE(c.name);
    FakeUpdateService service({{}, true});
    Logged log;
    auto canceller = std::make_shared<docker::Canceller>();
    UpdateClient::Options options;
    options.timeLimit = 60s;
    UpdateClient client("", service.Port(), "", canceller, options);
    std::vector<std::future<bool>> outcomes;
    for (int i = 0; i < 3; ++i) {
      auto promise = std::make_shared<std::promise<bool>>();
      outcomes.push_back(promise->get_future());
      client.Post(update("c" + std::to_string(i), true), {}, [promise](bool ok) { promise->set_value(ok); });
    }
    ASSERT_TRUE(service.WaitForReceived(3));
    if (c.throughStop) {
      client.Stop();
    } else {
      canceller->Cancel();
    }
    for (auto& o : outcomes) {
      ASSERT_EQ(o.wait_for(5s), std::future_status::ready);
      EXPECT_FALSE(o.get());
    }
    EXPECT_FALSE(client.Send(update("after", false)));
    EXPECT_EQ(service.Received().size(), 3u);
    EXPECT_EQ(log.Size(), 0u);
  }
}

}  // namespace
}  // namespace portlark::cli
