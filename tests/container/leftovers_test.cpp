// What earlier runs left on the Docker host: whose each object is, judged
// from its labels, and what start-up's clean-up does with it, against a fake
// engine that lists leftovers of runs that ended, still run, or ran
// elsewhere.
#include "container/leftovers.h"

#include "container/run_owner.h"
#include "support/fake_engine.h"
#include "util/log.h"
#include "util/process_identity.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace portlark::container {
namespace {

using testing::EngineRequest;
using testing::FakeEngine;
using testing::Reply;
namespace json = boost::json;

// The host and boot match the defaults used by labels(), so a row is judged by its process unless
// it changes one of them.
const RunIdentity kSelf{"h1", "boot-1", 100, "500", false};

// Process 200 runs since "700"; 201 runs no more; 202's start cannot be read.
util::Result<std::optional<std::string>> startTimeOf(int64_t pid) {
  if (pid == 200) return std::optional<std::string>("700");
  if (pid == 202) return util::Error("cannot read /proc/202/stat");
  // An empty optional inside a successful result means that no such process runs, which lets
  // JudgeOwner say kEnded. The error for 202 is a different answer: nothing is known, so the owner
  // stays kUnknown.
  return std::optional<std::string>();
}

// Builds the labels of a run as the engine would list them. An empty boot leaves its label out
// altogether, while an empty pid or start time stays as a label with an empty value.
std::map<std::string, std::string> labels(std::string host, std::string pid, std::string started,
                                          std::string boot = "boot-1") {
  std::map<std::string, std::string> l{{kRunHostLabel, std::move(host)},
                                       {kRunPidLabel, std::move(pid)},
                                       {kRunStartedLabel, std::move(started)}};
  if (!boot.empty()) l[kRunBootLabel] = std::move(boot);
  return l;
}

// Runs JudgeOwner over a table of label sets with the fake process lookup, so that the outcome
// depends on neither the test machine's processes nor its host name.
TEST(JudgeOwnerTest, TellsEndedRunsFromLiveOnesAndOthers) {
  using State = Owner::State;
  struct Case {
    const char* name;
    std::map<std::string, std::string> labels;
    bool selfInContainer;
    State state;
    std::string why;  // kUnknown
  };
  // These are the labels of the running row; the added label alone must turn the verdict to
  // kUnknown, although process 200 with start time 700 would match here.
  auto contained = labels("h1", "200", "700");
  contained[kRunContainedLabel] = "true";
  // The rows also fix which check wins. With boot-0 the run has ended even though process 200
  // started at 700, and on h2 the same match counts for nothing. An empty start time gives
  // kUnknown for 201, although the lookup would report that process as gone.
  const Case cases[] = {
      {"a run that still goes", labels("h1", "200", "700"), false, State::kRunning, ""},
      {"its process ended", labels("h1", "201", "700"), false, State::kEnded, ""},
      {"its process ID was taken by another", labels("h1", "200", "699"), false, State::kEnded, ""},
      {"the host booted since", labels("h1", "200", "700", "boot-0"), false, State::kEnded, ""},
      {"no boot named (Windows)", labels("h1", "200", "700", ""), false, State::kRunning, ""},
      {"another host", labels("h2", "200", "700"), false, State::kOtherHost, ""},
      {"made in a container", contained, false, State::kUnknown, "its run was in a container"},
      {"this run in a container", labels("h1", "201", "700"), true, State::kUnknown,
       "this run is in a container, whose host name and process IDs are its own"},
      {"no process ID", labels("h1", "x", "700"), false, State::kUnknown, "its labels do not name a run"},
      {"no start time", labels("h1", "201", ""), false, State::kUnknown, "its labels do not name a run"},
      {"a start time not told", labels("h1", "202", "700"), false, State::kUnknown, "cannot read /proc/202/stat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // kSelf is constant and shared by the tests, so each row changes a copy.
    RunIdentity self = kSelf;
    self.inContainer = c.selfInContainer;
    auto owner = JudgeOwner(c.labels, self, startTimeOf);
    EXPECT_EQ(owner.state, c.state);
    // Compared for every row, so a verdict other than kUnknown must leave the reason empty.
    EXPECT_EQ(owner.why, c.why);
  }
}

// Round trip with the real process: what RunLabels writes must be read back by JudgeOwner and
// match the start time that the system reports for this very process.
TEST(JudgeOwnerTest, TheLabelsOfThisRunNameARunningProcess) {
  auto self = ThisRun();
  // An empty start time would make the labels name no run, and the verdict below would then fail
  // for a less obvious reason.
  ASSERT_FALSE(self.started.empty());
  auto owner = JudgeOwner(RunLabels(self), self, util::ProcessStartTime);
  // A test machine in a container of its own cannot judge.
  EXPECT_EQ(owner.state, self.inContainer ? Owner::State::kUnknown : Owner::State::kRunning) << owner.why;
}

// The log lines written while it lives, without their time stamps.
class Lines {
 public:
  // The sink is shared by the whole process and keeps a pointer to this object, so two of these
  // must not overlap, and the object must stay where it was built.
  Lines() {
    util::SetLogSinkForTesting([this](std::string_view line) {
      // A log line may come from another thread while All() reads, so both take the lock.
      std::lock_guard hold(lock_);
      // The first 20 characters are the time stamp. A shorter line is kept whole, because
      // substr(20) would throw beyond its end.
      std::string text(line.size() >= 20 ? line.substr(20) : line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      lines_.push_back(std::move(text));
    });
  }
  // Takes the sink away while lock_ and lines_ still exist; members are destroyed only after this
  // body has run.
  ~Lines() { util::SetLogSinkForTesting({}); }
  std::vector<std::string> All() {
    std::lock_guard hold(lock_);
    // Returns a copy made under the lock, so the caller can go through it while further lines
    // arrive.
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

json::object labelObject(const std::map<std::string, std::string>& l) {
  json::object out;
  for (const auto& [k, v] : l) out[k] = v;
  return out;
}

// Gives the container that a disconnect request names, or an empty string when the body is not an
// object or lacks the key, where at() would throw.
std::string containerOf(const EngineRequest& r) {
  auto body = r.Json();
  if (!body.is_object() || !body.as_object().contains("Container")) return "";
  return std::string(body.at("Container").as_string());
}

// Balancer containers bal-ended-1 (running) and bal-ended-2 (stopped) of a
// run that ended, bal-live of one that runs; network net-old of the ended
// run (c1 and bal-ended-1 attached and running, c2 attached and stopped),
// net-live of the live run, net-far of another host's.
void scriptLeftovers(FakeEngine& engine) {
  // Process 201 is gone according to startTimeOf, so this run has ended; process 200 with start
  // time 700 matches, so the other is live.
  const auto ended = labels("h1", "201", "650");
  const auto live = labels("h1", "200", "700");
  // The handler is called after this function has returned, so it captures the label maps by
  // value. It serves two listings on one route, told apart by their filters: the containers of a
  // network, and the balancer containers.
  engine.On("GET", "/containers/json", [=](const EngineRequest& r) {
    auto filters = json::parse(r.query.at("filters"));
    if (filters.as_object().contains("network")) {
      return Reply::Json(200, R"([{"Id":"c1","Names":["/web1"],"State":"running"},)"
                              R"({"Id":"c2","Names":["/web2"],"State":"exited"}])");
    }
    // Four entries, but just two are reported: bal-ended-2 is already stopped and needs no kill,
    // and the last entry has no labels and must be passed over in silence.
    json::array list{
        json::object{{"Id", "bal-ended-1"}, {"Names", {"/bal1"}}, {"Labels", labelObject(ended)}, {"State", "running"}},
        json::object{{"Id", "bal-ended-2"}, {"Names", {"/bal2"}}, {"Labels", labelObject(ended)}, {"State", "exited"}},
        json::object{{"Id", "bal-live"}, {"Names", {"/bal3"}}, {"Labels", labelObject(live)}, {"State", "running"}},
        // The daemon's filter is not trusted.
        json::object{{"Id", "other"}, {"Names", {"/other"}}, {"State", "running"}}};
    return Reply::Json(200, json::serialize(list));
  });
  // net-far carries process 201, which would count as ended on this host; its host label must keep
  // it from being removed.
  json::array networks{
      json::object{{"Id", "net-old"}, {"Name", "portlark_old"}, {"Labels", labelObject(ended)}},
      json::object{{"Id", "net-live"}, {"Name", "portlark_live"}, {"Labels", labelObject(live)}},
      json::object{{"Id", "net-far"}, {"Name", "portlark_far"}, {"Labels", labelObject(labels("h2", "201", "650"))}}};
  engine.On("GET", "/networks", Reply::Json(200, json::serialize(networks)));
  // The inspect names c1 and bal-ended-1, while the listing by network names c1 and c2. The
  // clean-up has to merge both, with c1 once, to detach the three.
  engine.On("GET", "/networks/net-old", Reply::Json(200, R"({"Id":"net-old","Containers":{"c1":{},"bal-ended-1":{}}})"));
  engine.On("POST", "/networks/net-old/disconnect", Reply::Json(200, "{}"));
  engine.On("DELETE", "/networks/net-old", Reply::Raw(204, "", ""));
  engine.On("POST", "/containers/bal-ended-1/kill", Reply::Raw(204, "", ""));
}

TEST(ClearLeftoversTest, RemovesWhatEndedRunsLeftAndNamesTheRest) {
  FakeEngine engine;
  scriptLeftovers(engine);
  auto made = docker::Client::New(docker::Config{engine.DockerHost(), "1.41", ""});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  Lines lines;
  auto cleared = ClearLeftovers(**made, kSelf, startTimeOf);
  ASSERT_TRUE(cleared.ok()) << cleared.error().Message();

  // The order is part of the check: balancer containers come first, then networks, each in the
  // order listed. The failure tests below rely on it when they pick lines by index.
  EXPECT_EQ(lines.All(), (std::vector<std::string>{
                             "Stopped balancer container bal1 that an ended run (process 201) left running.",
                             "Leaving balancer container bal3 alone: its run is still going (process 200).",
                             "Removed network portlark_old that an ended run (process 201) left, detaching c1, "
                             "bal-ended-1, c2.",
                             "Leaving network portlark_live alone: its run is still going (process 200).",
                             "Leaving network portlark_far alone: its run is on host h2.",
                         }));
  // The listing asks for every container carrying the label, stopped too.
  auto listed = engine.Requests("GET", "/containers/json").front();
  // The first request on this route is the listing by label; the one filtered by network follows
  // later.
  EXPECT_EQ(listed.query.at("all"), "1");
  // Both sides are parsed, so spacing and key order do not matter. The filter gives the label
  // without a value, so runs of other hosts are listed and can be named in the log.
  EXPECT_EQ(json::parse(listed.query.at("filters")), json::parse(R"({"label":{"portlark.run.host":true}})"));
  std::set<std::string> detached;
  for (const auto& r : engine.Requests("POST", "/networks/net-old/disconnect")) {
    EXPECT_EQ(r.Json().at("Force"), json::value(true));
    detached.insert(containerOf(r));
  }
  // A set ignores the order of the detaches; the list of changes below has exactly three of them,
  // so none is repeated.
  EXPECT_EQ(detached, (std::set<std::string>{"c1", "c2", "bal-ended-1"}));
  EXPECT_EQ(engine.Requests("DELETE", "/networks/net-old").size(), 1u);
  // Only the ended run's running balancer is touched; nothing else changes.
  std::vector<std::string> changes;
  for (const auto& r : engine.Requests()) {
    if (r.method != "GET") changes.push_back(r.method + " " + r.route);
  }
  // The removal must come after the last detach, since Docker refuses to remove a network that
  // still has active endpoints.
  EXPECT_EQ(changes, (std::vector<std::string>{"POST /containers/bal-ended-1/kill",
                                               "POST /networks/net-old/disconnect", "POST /networks/net-old/disconnect",
                                               "POST /networks/net-old/disconnect", "DELETE /networks/net-old"}));
}

// In each row one step on net-old fails. The clean-up must still return success, log the failure
// in place of the removal line, and go on to the networks after it.
TEST(ClearLeftoversTest, AFailedRemovalIsNamedAndTheRestGoesOn) {
  struct Case {
    const char* name;
    std::function<void(FakeEngine&)> script;
    std::string line;
    // A refused detach means the removal is never requested (0); a refused removal has been
    // requested once and is not tried again (1).
    size_t networkRemovals;
  };
  const Case cases[] = {
      {"a detach refused",
       [](FakeEngine& e) {
         // Only c2 is refused, so the expected line must name that container and not the ones that
         // were detached.
         e.On("POST", "/networks/net-old/disconnect", [](const EngineRequest& r) {
           return containerOf(r) == "c2" ? Reply::Json(500, R"({"message":"driver failed"})") : Reply::Json(200, "{}");
         });
       },
       "Could not remove network portlark_old that an ended run (process 201) left: detaching c2: Error response "
       "from daemon: driver failed",
       0},
      {"the removal refused",
       [](FakeEngine& e) { e.On("DELETE", "/networks/net-old", Reply::Json(403, R"({"message":"in use"})")); },
       "Could not remove network portlark_old that an ended run (process 201) left: Error response from daemon: in use",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    scriptLeftovers(engine);
    // Runs after scriptLeftovers, so that its answer replaces the usual one for the same route.
    c.script(engine);
    auto made = docker::Client::New(docker::Config{engine.DockerHost(), "1.41", ""});
    ASSERT_TRUE(made.ok()) << made.error().Message();
    Lines lines;
    ASSERT_TRUE(ClearLeftovers(**made, kSelf, startTimeOf).ok());
    auto all = lines.All();
    // Two balancer lines and three network lines, the failed one included. Stopping here on
    // another count keeps the indexes below within range.
    ASSERT_EQ(all.size(), 5u) << ::testing::PrintToString(all);
    EXPECT_EQ(all[2], c.line);
    EXPECT_EQ(all[4], "Leaving network portlark_far alone: its run is on host h2.");
    EXPECT_EQ(engine.Requests("DELETE", "/networks/net-old").size(), c.networkRemovals);
  }
}

// A balancer that stopped between the listing and the kill (another
// run's clean-up got there first) is not a failure: nothing of it serves.
TEST(ClearLeftoversTest, BalancerStoppedMeanwhileCountsAsStopped) {
  FakeEngine engine;
  scriptLeftovers(engine);
  // The engine's 409 for a container that is not running must lead to the same log line as a
  // successful kill.
  engine.On("POST", "/containers/bal-ended-1/kill",
            Reply::Json(409, R"({"message":"Container bal-ended-1 is not running"})"));
  auto made = docker::Client::New(docker::Config{engine.DockerHost(), "1.41", ""});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  Lines lines;
  ASSERT_TRUE(ClearLeftovers(**made, kSelf, startTimeOf).ok());
  auto all = lines.All();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0], "Stopped balancer container bal1 that an ended run (process 201) left running.");
}

// Without the list of balancer containers nothing can be judged, so unlike a failed removal this
// ends the clean-up, and the caller gets the daemon's message behind the client's usual prefix.
TEST(ClearLeftoversTest, AFailedListingIsTheError) {
  FakeEngine engine;
  engine.On("GET", "/containers/json", Reply::Json(500, R"({"message":"list broke"})"));
  auto made = docker::Client::New(docker::Config{engine.DockerHost(), "1.41", ""});
  ASSERT_TRUE(made.ok());
  auto cleared = ClearLeftovers(**made, kSelf, startTimeOf);
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().Message(), "Error response from daemon: list broke");
}

}  // namespace
}  // namespace portlark::container
