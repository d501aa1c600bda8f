/*
 * Follows the daemon's event stream and turns the start and death of labelled containers into
 * endpoint updates posted to the balancer over HTTP. The monitor loop decodes one value at a time,
 * checks the label, changes the container's network membership and queues a message, all on its
 * own thread. Detached sender threads then do the posting, so a slow balancer does not hold up the
 * reading of events. The queue map is shared between these threads under its lock, while client
 * and portlarkNetwork must be set before the loop starts.
 */
#include "cli/monitor.h"

#include "cli/cleanup.h"
#include "cli/container.h"
#include "cli/decode.h"
#include "util/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace portlark::cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A balancer container that stopped answering must not pile up senders.
constexpr std::chrono::seconds kUpdateTimeLimit{10};

// One value of the daemon's event stream. Engines from API 1.52 on no longer
// send the legacy "status" and "id"; Action and Actor.ID carry them there.
struct event {
  std::string Status;
  std::string Type;
  std::string ID;
  std::string Action;
  struct {
    std::string ID;
    std::map<std::string, std::string> Attributes;
  } Actor;
};

// Attribute names are stored with their case intact, unlike the record's own keys. A null value is
// stored as an empty string, and a null object adds nothing.
util::Status readAttributes(const boost::json::value& v, std::map<std::string, std::string>& out) {
  constexpr std::string_view kRecord = "event actor attributes";
  auto obj = readObject(v, kRecord);
  if (!obj) return obj.error();
  if (!*obj) return {};
  for (const auto& field : **obj) {
    std::string text;
    if (auto read = readText(field.value(), kRecord, field.key(), text); !read) return read;
    out[std::string(field.key())] = std::move(text);
  }
  return {};
}

util::Status readActor(const boost::json::value& v, event& e) {
  constexpr std::string_view kRecord = "event actor";
  auto obj = readObject(v, kRecord);
  if (!obj) return obj.error();
  if (!*obj) return {};
  for (const auto& field : **obj) {
    util::Status read;
    if (sameKey(field.key(), "ID")) {
      read = readText(field.value(), kRecord, field.key(), e.Actor.ID);
    } else if (sameKey(field.key(), "Attributes")) {
      read = readAttributes(field.value(), e.Actor.Attributes);
    }
    // An unknown key leaves the default status, which is success, so only a field of the wrong
    // type stops the loop.
    if (!read) return read;
  }
  return {};
}

util::Result<event> readEvent(const boost::json::value& v) {
  constexpr std::string_view kRecord = "event";
  event e;
  auto obj = readObject(v, kRecord);
  if (!obj) return obj.error();
  if (*obj) {
    for (const auto& field : **obj) {
      const std::string_view key = field.key();
      util::Status read;
      if (sameKey(key, "status")) {
        read = readText(field.value(), kRecord, key, e.Status);
      } else if (sameKey(key, "Type")) {
        read = readText(field.value(), kRecord, key, e.Type);
      } else if (sameKey(key, "id")) {
        read = readText(field.value(), kRecord, key, e.ID);
      } else if (sameKey(key, "Action")) {
        read = readText(field.value(), kRecord, key, e.Action);
      } else if (sameKey(key, "Actor")) {
        read = readActor(field.value(), e);
      }
      if (!read) return read.error();
    }
  }
  // Filled in after the loop because fields may come in any order. For example, Action "die" with
  // Actor.ID "abc" and no legacy keys gives Status "die" and ID "abc", the two fields handleEvent
  // reads.
  if (e.Status.empty()) e.Status = e.Action;
  if (e.ID.empty()) e.ID = e.Actor.ID;
  return e;
}

// The updates waiting for each container, sent one after another by a
// sender thread of that container's own, which ends when its queue is empty.
// Never destroyed: senders may still run while the process ends.
class UpdateQueues {
 public:
  struct Update {
    balancer::Message msg;
    std::string dockerHost;
    // Where the balancer takes updates, not the port of the container in msg.
    int64_t endpointPort = 0;
  };

  void Push(Update update) {
    // Copied first, since update is moved into the queue below and the sender needs the id as its
    // key.
    const std::string id = update.msg.Endpoint.Id;
    {
      std::lock_guard lock(lock_);
      // Adding the entry and the update under one lock matches the empty check in drain: an update
      // either reaches a live sender or starts a new one. If "die" arrives while "start" is still
      // being sent, fresh is false and the removal waits its turn, so it cannot overtake the
      // addition.
      auto [queue, fresh] = pending_.try_emplace(id);
      queue->second.push_back(std::move(update));
      if (!fresh) return;  // its sender is running and will take it
    }
    std::thread([this, id] { drain(id); }).detach();
  }

 private:
  void drain(const std::string& id) {
    while (true) {
      Update next;
      {
        std::lock_guard lock(lock_);
        // Always found: Push made the entry before starting this thread, and only this thread
        // erases it.
        auto queue = pending_.find(id);
        if (queue->second.empty()) {
          pending_.erase(queue);
          return;
        }
        next = std::move(queue->second.front());
        queue->second.pop_front();
      }
      // Sent without the lock, so Push and the other containers' senders carry on during a slow
      // exchange.
      updateContainerEndpoints(next.msg, next.dockerHost, next.endpointPort);
    }
  }

  std::mutex lock_;
  // An entry exists exactly while a sender runs for that container.
  std::map<std::string, std::deque<Update>> pending_;  // guarded by lock_
};

UpdateQueues& updateQueues() {
  static auto* queues = new UpdateQueues;
  return *queues;
}

// Blocks the calling thread for one whole HTTP exchange, on an io_context of its own. A transport
// failure becomes the error, while a response of any status counts as a result.
util::Result<http::response<http::string_body>> post(const std::string& host, int64_t port, std::string body) {
  asio::io_context ioc(1);
  tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buffer;
  const std::string service = std::to_string(port);

  http::request<http::string_body> req{http::verb::post, "/", 11};
  req.set(http::field::host, host + ":" + service);
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  // Derives the Content-Length from the body, so it has to follow the body's assignment.
  req.prepare_payload();
  http::response<http::string_body> res;
  beast::error_code failure;

  auto exchange = [&]() -> asio::awaitable<void> {
    // Makes each awaited step hand back its error code as a value instead of throwing.
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    auto [resolveEc, addresses] = co_await resolver.async_resolve(host, service, token);
    if (resolveEc) {
      failure = resolveEc;
      co_return;
    }
    // Set once and not renewed, so connecting, writing and reading share the same ten seconds. It
    // starts after the name has been resolved.
    stream.expires_after(kUpdateTimeLimit);
    auto [connectEc, peer] = co_await stream.async_connect(addresses, token);
    if (connectEc) {
      failure = connectEc;
      co_return;
    }
    auto [writeEc, written] = co_await http::async_write(stream, req, token);
    if (writeEc) {
      failure = writeEc;
      co_return;
    }
    auto [readEc, read] = co_await http::async_read(stream, buffer, res, token);
    if (readEc) {
      failure = readEc;
      co_return;
    }
    // The response is already complete, so an error while closing changes nothing.
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  };
  asio::co_spawn(ioc, exchange, asio::detached);
  // Returns once the coroutine has finished, which is why it may capture these locals by reference
  // and why failure and res are settled afterwards.
  ioc.run();
  if (failure) return util::Error::FromCode(failure);
  return res;
}

std::string statusText(const http::response<http::string_body>& res) {
  std::string reason(res.reason());
  // A server may leave the reason phrase out; a bare 503 then reads "503 Service Unavailable".
  if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
  return std::to_string(res.result_int()) + " " + reason;
}

void handleEvent(const event& e, int64_t endpointPort, int64_t containerPort, const std::string& label,
                 const std::string& dockerHost) {
  if (e.Type != "container") return;
  if (!validContainer(e.ID, label)) return;

  balancer::Message msg;
  msg.Endpoint.Id = e.ID;
  msg.Endpoint.Port = containerPort;
  if (e.Status == "die") {
    msg.Remove = true;
    if (auto detached = disconnectContainer(e.ID); !detached) {
      util::Log(detached.error().Message());
      return;
    }
  } else if (e.Status == "start") {
    // Attaching comes before the address lookup, because containerIP gives errNetworkNotFound for
    // a container that is not on the network yet.
    if (auto attached = connectContainer(e.ID); !attached) {
      util::Log(attached.error().Message());
      return;
    }
    auto ip = containerIP(e.ID);
    if (!ip) {
      util::Log(ip.error().Message());
      return;
    }
    msg.Endpoint.Ip = std::move(*ip);
  } else {
    return;
  }
  updateQueues().Push({std::move(msg), dockerHost, endpointPort});
}

}  // namespace

// Runs until the stream ends or fails, and does not reopen it. The code after a failed opening
// relies on exitAfterCleanUp not coming back.
void monitor(int64_t endpointPort, int64_t containerPort, const std::string& label, const std::string& dockerHost) {
  auto opened = client->Events();
  if (!opened) exitAfterCleanUp(opened.error());
  auto& events = **opened;
  while (true) {
    auto next = events.Next();
    // A failed read and a clean end both stop the loop; only the logged text tells them apart.
    if (!next || !*next) {
      util::Log(next ? std::string("The Docker event stream ended.") : next.error().Message());
      events.Close();
      return;
    }
    auto e = readEvent(**next);
    // A value of the wrong shape costs only that event, and the stream is read on.
    if (!e) {
      util::Log(e.error().Message());
      continue;
    }
    handleEvent(*e, endpointPort, containerPort, label, dockerHost);
  }
}

// Asks the daemon for the container's current labels instead of using the event's attributes. A
// failed inspect is logged and counts as no match.
bool validContainer(const std::string& name, const std::string& label) {
  auto inspect = client->ContainerInspectById(name);
  if (!inspect) {
    util::Log(inspect.error().Message());
    return false;
  }
  // Splits at the first '=', so "app=web=1" means key "app" with value "web=1". A label without
  // '=' matches no container.
  const size_t eq = label.find('=');
  if (eq == std::string::npos) return false;
  auto found = inspect->labels.find(label.substr(0, eq));
  return found != inspect->labels.end() && found->second == std::string_view(label).substr(eq + 1);
}

// Makes one attempt: a failure is logged and the update dropped, after which the sender moves on
// to the next one.
void updateContainerEndpoints(const balancer::Message& msg, const std::string& dockerHost, int64_t endpointPort) {
  const std::string host = dockerHost.empty() ? "127.0.0.1" : dockerHost;
  auto res = post(host, endpointPort, balancer::WriteMessage(msg));
  if (!res) {
    util::Log(res.error().Message());
    util::Log("Set --docker-host flag to fix this.");
    return;
  }
  // Any status but 200 counts as a failure, other 2xx codes included.
  if (res->result_int() != 200) {
    util::Log("Failed:", statusText(*res));
    return;
  }
  util::Log(msg.Remove ? "Removed" : "Added", msg.Endpoint.Id, msg.Endpoint.Addr());
}

}  // namespace portlark::cli
