// The reconciler alone: what it sends for each difference between the pool
// wanted and the pool told, nothing for what is already right, one
// member's updates in order, and nothing after Stop().
#include "container/reconciler.h"

#include "support/container_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace portlark::container {
namespace {

using testing::Gate;

// Every update delivered, as "+id address" or "-id", with the retry limit
// it came with.
class Recorder {
 public:
  // The returned callable keeps a pointer to this recorder and to the gate, so both must outlive
  // the reconciler that calls it; the tests declare them before the reconciler, which is therefore
  // destroyed first.
  Reconciler::Send Sender(Gate* holdA = nullptr) {
    return [this, holdA](const balancer::Message& m, std::chrono::steady_clock::time_point retryUntil) {
      // The wait comes before the lock: holding lock_ here would block b's delivery and the test's
      // own Sent() until the gate opened.
      if (holdA && m.Endpoint.Id == "a") holdA->Wait();
      std::lock_guard hold(lock_);
      port_ = m.Endpoint.Port;
      sent_.push_back(m.Remove ? "-" + m.Endpoint.Id : "+" + m.Endpoint.Id + " " + m.Endpoint.Ip);
      // Pushed under the same lock as the text, so index i means the same update in sent_ and
      // retries_.
      retries_.push_back(retryUntil);
    };
  }
  std::vector<std::string> Sent() const {
    std::lock_guard hold(lock_);
    return sent_;
  }
  // Drops order and duplicates, so callers compare the size of Sent() as well to notice an update
  // delivered twice.
  std::set<std::string> SentSet() const {
    auto sent = Sent();
    return {sent.begin(), sent.end()};
  }
  std::vector<std::chrono::steady_clock::time_point> Retries() const {
    std::lock_guard hold(lock_);
    return retries_;
  }
  util::Int Port() const {
    std::lock_guard hold(lock_);
    return port_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> sent_;
  std::vector<std::chrono::steady_clock::time_point> retries_;
  util::Int port_ = 0;
};

// Different members' updates have no fixed order between them, so the result is compared as a set.
// In the last case a is gone, c has a new address and d is new, which makes three updates, while
// the unchanged b causes none.
TEST(ReconcilerTest, ReconcileSendsExactlyTheDifference) {
  struct Case {
    const char* name;
    Pool told;
    Pool want;
    std::set<std::string> sent;
  };
  const Case cases[] = {
      {"from nothing", {}, {{"a", "10.0.0.1"}, {"b", "10.0.0.2"}}, {"+a 10.0.0.1", "+b 10.0.0.2"}},
      {"already right", {{"a", "10.0.0.1"}}, {{"a", "10.0.0.1"}}, {}},
      {"moved to another address", {{"a", "10.0.0.1"}}, {{"a", "10.0.0.9"}}, {"+a 10.0.0.9"}},
      {"one left", {{"a", "10.0.0.1"}, {"b", "10.0.0.2"}}, {{"b", "10.0.0.2"}}, {"-a"}},
      {"all left", {{"a", "10.0.0.1"}}, {}, {"-a"}},
      {"left, moved, came and stayed",
       {{"a", "10.0.0.1"}, {"b", "10.0.0.2"}, {"c", "10.0.0.3"}},
       {{"b", "10.0.0.2"}, {"c", "10.0.0.4"}, {"d", "10.0.0.5"}},
       {"-a", "+c 10.0.0.4", "+d 10.0.0.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    Reconciler reconciler(80, r.Sender());
    // Sets the starting pool without sending anything; the size check below would count any update
    // it caused.
    reconciler.Restarted(c.told);
    reconciler.Reconcile(c.want);
    reconciler.Drain();
    EXPECT_EQ(r.SentSet(), c.sent);
    EXPECT_EQ(r.Sent().size(), c.sent.size()) << "an update went twice";
    EXPECT_EQ(reconciler.Told(), c.want);
    for (const auto& [id, address] : c.want) EXPECT_TRUE(reconciler.Holds(id)) << id;
    // Once right, it stays quiet.
    reconciler.Reconcile(c.want);
    // Without this wait a needless update still on its way would escape the count.
    reconciler.Drain();
    EXPECT_EQ(r.Sent().size(), c.sent.size());
  }
}

TEST(ReconcilerTest, WantChangesOneMemberOnly) {
  struct Step {
    std::optional<std::string> address;
    bool sends;
    const char* update;  // what goes out when it sends
  };
  const Step steps[] = {
      {"10.0.0.1", true, "+a 10.0.0.1"}, {"10.0.0.1", false, ""}, {"10.0.0.2", true, "+a 10.0.0.2"},
      {std::nullopt, true, "-a"},        {std::nullopt, false, ""},
  };
  Recorder r;
  Reconciler reconciler(8080, r.Sender());
  reconciler.Restarted({{"b", "10.0.0.7"}});
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reconciler.Want("a", steps[i].address), steps[i].sends);
    if (steps[i].sends) want.push_back(steps[i].update);
    // Checked before Drain(), so Holds() must reflect the change as soon as Want() returns,
    // delivered or not.
    EXPECT_EQ(reconciler.Holds("a"), steps[i].address.has_value());
  }
  reconciler.Drain();
  EXPECT_EQ(r.Sent(), want);
  EXPECT_EQ(r.Port(), 8080);
  // b was never touched.
  EXPECT_EQ(reconciler.Told(), (Pool{{"b", "10.0.0.7"}}));
}

// A member whose update is held keeps its later ones behind it; others go.
TEST(ReconcilerTest, OneMembersUpdatesKeepTheirOrderOthersGoAhead) {
  Gate holdA;
  Recorder r;
  Reconciler reconciler(80, r.Sender(&holdA), 2);
  reconciler.Want("a", "10.0.0.1");
  reconciler.Want("a", std::nullopt);
  reconciler.Want("b", "10.0.0.2");
  // Both of a's updates were asked for first, yet neither can be recorded while the gate is shut,
  // so the single entry has to be b's.
  ASSERT_TRUE(testing::Eventually([&] { return r.Sent().size() == 1; }));
  EXPECT_EQ(r.Sent(), std::vector<std::string>{"+b 10.0.0.2"});
  holdA.Open();
  reconciler.Drain();
  EXPECT_EQ(r.Sent(), (std::vector<std::string>{"+b 10.0.0.2", "+a 10.0.0.1", "-a"}));
}

// A revived balancer is given the time to listen; one-off changes are not.
TEST(ReconcilerTest, ReconcilePassesItsRetryLimitOn) {
  Recorder r;
  Reconciler reconciler(80, r.Sender());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  reconciler.Reconcile({{"a", "10.0.0.1"}}, until);
  reconciler.Want("b", "10.0.0.2");
  reconciler.Drain();
  auto sent = r.Sent();
  auto retries = r.Retries();
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i]);
    EXPECT_EQ(retries[i], sent[i][1] == 'a' ? until : std::chrono::steady_clock::time_point{});
  }
}

TEST(ReconcilerTest, AfterStopChangesAreRecordedAndSentNowhere) {
  Recorder r;
  Reconciler reconciler(80, r.Sender());
  reconciler.Stop();
  reconciler.Want("a", "10.0.0.1");
  reconciler.Reconcile({{"b", "10.0.0.2"}});
  reconciler.Drain();
  EXPECT_EQ(r.Sent(), std::vector<std::string>{});
  // Want() had recorded a, and Reconcile() then replaced the whole pool, so only b remains.
  EXPECT_EQ(reconciler.Told(), (Pool{{"b", "10.0.0.2"}}));
  reconciler.Stop();  // idempotent
}

}  // namespace
}  // namespace portlark::container
