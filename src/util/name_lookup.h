// A host name looked up by the system on a thread of its own. The system's
// lookup cannot be interrupted and may hang for as long as its name servers
// do; this way the wait for it has a deadline and can be ended from another
// thread, and a lookup that outlives its wait finishes in the background
// with its answer dropped.
#pragma once

#include "util/result.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace portlark::util {

class NameLookup {
 public:
  using Addresses = std::vector<boost::asio::ip::tcp::endpoint>;

  // Starts looking up `host` for TCP `service`. An address (IPv4 or IPv6)
  // with a numeric service is answered at once, without a thread.
  static std::shared_ptr<NameLookup> Start(const std::string& host, const std::string& service);

  // The addresses in the system's order or the lookup's failure; the
  // failure boost::asio::error::timed_out once `deadline` has passed
  // without an answer, and boost::asio::error::operation_aborted after
  // Cancel(). After a timeout, a later Wait waits on for the answer.
  Result<Addresses> Wait(std::chrono::steady_clock::time_point deadline);

  // Ends the current and every later Wait. Safe from any thread.
  void Cancel();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<Result<Addresses>> answer_;  // guarded by lock_
  bool cancelled_ = false;                   // guarded by lock_
};

}  // namespace portlark::util
