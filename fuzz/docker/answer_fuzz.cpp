// The Docker answer path on anything a daemon (or whatever answers on its
// socket) may send: the HTTP answer, its framing, the JSON inside, streamed
// values, and the records container mode reads from them (pull progress,
// events). The answers come from the fake engine of the tests over a real
// unix socket, so the client's whole path is exercised.
//
// Input: one byte choosing the request, one byte for the chunk length of
// streamed answers, then the answer (raw bytes on the wire, or the body of a
// streamed answer).
#include "container/image.h"
#include "container/event_policy.h"
#include "docker/event.h"
#include "docker/client.h"
#include "support/fake_engine.h"
#include "util/log.h"

#include <boost/json/serialize.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace docker = portlark::docker;
using portlark::testing::EngineRequest;
using portlark::testing::FakeEngine;
using portlark::testing::Reply;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// What the engine answers; set by the fuzzing thread before each request,
// read on the engine's thread.
std::mutex scriptLock;
std::function<Reply(const EngineRequest&)> script;  // guarded by scriptLock

void answerWith(std::function<Reply(const EngineRequest&)> next) {
  std::lock_guard lock(scriptLock);
  script = std::move(next);
}

FakeEngine* engine = nullptr;
std::shared_ptr<docker::Client> client;

std::vector<std::string> cut(std::string_view body, size_t length) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < body.size(); at += length) pieces.emplace_back(body.substr(at, length));
  return pieces;
}

// Every value of a stream, serialized, then "end" or the error; a failed
// stream must stay failed.
std::vector<std::string> drain(docker::JsonStream& stream, size_t bodySize) {
  std::vector<std::string> seen;
  // Each value takes at least one byte of the body.
  for (size_t i = 0; i <= bodySize + 1; ++i) {
    auto next = stream.Next();
    if (!next) {
      seen.push_back("error: " + next.error().Message());
      auto again = stream.Next();
      if (again || again.error().Message() != next.error().Message()) fail("a failed stream did not stay failed");
      return seen;
    }
    if (!*next) {
      seen.push_back("end");
      return seen;
    }
    seen.push_back(boost::json::serialize(**next));
  }
  fail("a stream gave more values than its body has bytes");
}

void checkError(const portlark::util::Error& error) {
  if (error.Message().empty()) fail("an error without a text");
}

template <class T>
void check(const portlark::util::Result<T>& result) {
  if (!result) checkError(result.error());
}

void check(const portlark::util::Status& status) {
  if (!status) checkError(status.error());
}

bool isVersion(const std::string& v) {
  if (v.empty() || v[0] < '0' || v[0] > '9') return false;
  for (char c : v) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // pullImage prints its progress lines; libFuzzer reports on stderr.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  portlark::util::SetLogSinkForTesting([](std::string_view) {});
  engine = new FakeEngine;  // serves until the process ends
  // Removes the engine's socket folder when libFuzzer exits.
  std::atexit([] { delete engine; });
  for (const char* method : {"GET", "POST", "DELETE"}) {
    engine->On(method, "/*", [](const EngineRequest& request) {
      std::lock_guard lock(scriptLock);
      return script ? script(request) : Reply::Json(404, R"({"message":"page not found"})");
    });
  }
  auto made = docker::Client::New({engine->DockerHost(), "1.41", ""});
  if (!made) std::abort();
  client = *made;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned op = data[0] % 11;
  const size_t chunk = 1 + data[1] % 32;
  const std::string payload(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Reply wire = Reply::Wire(payload);
  const auto always = [](Reply reply) { return [reply](const EngineRequest&) { return reply; }; };

  switch (op) {
    case 0:
      answerWith(always(wire));
      check(client->ImageList());
      break;
    case 1: {
      answerWith(always(wire));
      auto inspect = client->ContainerInspectById("c1");
      check(inspect);
      if (inspect) {
        (void)portlark::container::Serves(*inspect);
        (void)portlark::container::LabelMatches(inspect->labels, "tier=web");
      }
      break;
    }
    case 2:
      answerWith(always(wire));
      check(client->ContainerList("label", "tier=web"));
      break;
    case 3:
      answerWith(always(wire));
      check(client->NetworkInspectById("n1"));
      break;
    case 4:
      answerWith(always(wire));
      check(client->NetworkCreate("portlark_x"));
      break;
    case 5:
      answerWith(always(wire));
      check(client->ContainerKill("c1"));
      break;
    case 6: {
      // The version asked of the daemon when none is configured.
      answerWith(always(wire));
      auto negotiated = docker::Client::New({engine->DockerHost(), "", ""});
      if (!negotiated) fail("a client without a version could not be made");
      if (!isVersion((*negotiated)->ApiVersion())) fail("the negotiated version is not a version");
      break;
    }
    case 7: {
      answerWith(always(wire));
      auto events = client->Events();
      if (!events) {
        checkError(events.error());
        break;
      }
      drain(**events, payload.size());
      (*events)->Close();
      break;
    }
    case 8:
      // The image is missing, so it is pulled; the progress values arrive
      // in chunks.
      answerWith([&](const EngineRequest& request) {
        if (request.route == "/images/json") return Reply::Json(200, "[]");
        return Reply::Stream(cut(payload, chunk), std::chrono::milliseconds(0));
      });
      check(portlark::container::pullImage(*client, [](docker::JsonStream*) {}));
      break;
    case 9: {
      // The event stream of a label-filtered run, each value read as an
      // event and judged as the run judges it.
      answerWith(always(Reply::Stream(cut(payload, chunk), std::chrono::milliseconds(0))));
      auto opened = client->Events();
      if (!opened) fail("a 200 answer did not open a stream");
      docker::EventStream events(std::move(*opened));
      for (size_t i = 0; i <= payload.size(); ++i) {
        auto next = events.Next();
        if (!next && docker::IsUndecodable(next.error())) {
          checkError(next.error());
          continue;
        }
        if (!next || !*next) break;
        (void)portlark::container::ChangeFor(**next);
      }
      events.Close();
      break;
    }
    case 10: {
      // The values of a body do not depend on how it is framed or cut.
      std::vector<std::string> seen[2];
      const Reply replies[2] = {Reply::Raw(200, "application/json", payload),
                                Reply::Stream(cut(payload, chunk), std::chrono::milliseconds(0))};
      for (int i = 0; i < 2; ++i) {
        answerWith(always(replies[i]));
        auto events = client->Events();
        if (!events) fail("a 200 answer did not open a stream");
        seen[i] = drain(**events, payload.size());
        (*events)->Close();
      }
      if (seen[0] != seen[1]) fail("a body read whole and in chunks gives different values");
      break;
    }
  }
  answerWith(nullptr);
  // Inside the run, so that libFuzzer's count of allocations and frees
  // balances and it does not scan for leaks after every input.
  engine->ClearRequests();
  return 0;
}
