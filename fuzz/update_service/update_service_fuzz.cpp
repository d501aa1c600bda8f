// The update service's connection loop on whatever a client sends: the
// input is written to one end of a socket pair whose other end the service
// serves, then that end is shut for writing. The service must answer with
// HTTP and close in bounded time, apply only what it answers 200 to, keep
// endpoint texts within their bound, let in only endpoints that can be
// dialled, and let the connection go.
#include "balancer/balancer.h"
#include "pool/endpoint.h"
#include "update_service/update_service.h"
#include "util/log.h"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace asio = boost::asio;
using portlark::balancer::Balancer;
using portlark::balancer::UpdateService;
using Clock = std::chrono::steady_clock;

// Far beyond every deadline the service is given below.
constexpr auto kConnectionBound = std::chrono::seconds(10);
// What the service accepts for an Id or an Ip at most.
constexpr size_t kTextBound = 4096;

Balancer* balancer = nullptr;
UpdateService* service = nullptr;
asio::io_context* clientLoop = nullptr;

[[noreturn]] void fail(const char* what, std::string_view answers) {
  std::fprintf(stderr, "property broken: %s\nanswers (%zu bytes): %.*s\n", what, answers.size(),
               static_cast<int>(answers.size()), answers.data());
  std::abort();
}

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void clearList() {
  for (int round = 0; round < 8 && !balancer->Snapshot().empty(); ++round) {
    for (const auto& ep : balancer->Snapshot()) balancer->DeleteEndpoint(ep.Id);
  }
  if (!balancer->Snapshot().empty()) fail("the endpoint list cannot be emptied", "");
}

// Writes `input` and reads everything the service sends until it closes;
// false when it has not closed by the deadline.
bool exchange(int fd, std::string_view input, std::string& answers) {
  const auto deadline = Clock::now() + kConnectionBound;
  size_t written = 0;
  bool shut = false;
  char buffer[4096];
  while (Clock::now() < deadline) {
    if (!shut && written == input.size()) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) return false;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // reset: closed too
      if (n > 0) answers.append(buffer, static_cast<size_t>(n));
    }
    if (!shut && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) shut = true;  // the service closed early
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  portlark::util::SetLogSinkForTesting([](std::string_view) {});
  balancer = Balancer::New(0, {}, "random").release();  // serves until the process ends
  UpdateService::Limits limits;
  limits.head = std::chrono::seconds(1);
  limits.bodyIdle = std::chrono::seconds(1);
  limits.keepAliveIdle = std::chrono::seconds(1);
  limits.write = std::chrono::seconds(1);
  limits.connections = 8;
  service = new UpdateService(balancer->Updates(), limits);
  clientLoop = new asio::io_context;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  clearList();

  asio::local::stream_protocol::socket ours(*clientLoop), theirs(balancer->Pool().Next());
  asio::local::connect_pair(ours, theirs);
  ours.non_blocking(true);
  service->Serve(std::move(theirs));

  std::string answers;
  if (!exchange(ours.native_handle(), input, answers)) fail("the connection was neither closed nor answered in time", answers);
  ours.close();

  if (!answers.empty() && answers.rfind("HTTP/1.1 ", 0) != 0) fail("the service sent something that is not HTTP", answers);
  // An update's 200 has no body; the list's (GET /endpoints) is JSON and
  // changes nothing.
  const size_t accepted = count(answers, "HTTP/1.1 200 OK\r\nDate: ");
  if (accepted > count(input, "POST")) fail("more requests accepted than POSTs sent", answers);
  const auto list = balancer->Snapshot();
  if (accepted == 0 && !list.empty()) fail("the list changed without a request accepted", answers);
  for (const auto& ep : list) {
    if (ep.Id.size() > kTextBound || ep.Ip.size() > kTextBound) fail("an endpoint text beyond its bound", answers);
    if (!portlark::balancer::CheckEndpoint(ep).ok()) fail("an endpoint that cannot be dialled got in", answers);
  }

  // The session ends once the connection has closed.
  const auto deadline = Clock::now() + kConnectionBound;
  while (service->ConnectionsForTesting().open != 0) {
    if (Clock::now() > deadline) fail("a closed connection is still counted", answers);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return 0;
}
