/*
 * Runs the blocking system lookup on a detached thread and hands its outcome to waiters through a
 * mutex and a condition variable. Start tries a purely numeric reading first and starts the thread
 * only if that fails. Wait wakes on an answer, on Cancel or at its deadline.
 */
#include "util/name_lookup.h"

#include <boost/asio/io_context.hpp>

#include <thread>

namespace portlark::util {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

Result<NameLookup::Addresses> resolve(const std::string& host, const std::string& service,
                                      tcp::resolver::flags flags) {
  // The resolver needs a context to be built on, but this call is synchronous, so the context is
  // never run.
  asio::io_context ioc(1);
  tcp::resolver resolver(ioc);
  boost::system::error_code failed;
  auto found = resolver.resolve(host, service, flags, failed);
  if (failed) return Error::FromCode(failed);
  NameLookup::Addresses out;
  for (const auto& entry : found) out.push_back(entry.endpoint());
  return out;
}

}  // namespace

std::shared_ptr<NameLookup> NameLookup::Start(const std::string& host, const std::string& service) {
  auto lookup = std::make_shared<NameLookup>();
  // Numeric only: nothing is asked of a name server, so it cannot hang.
  auto numeric = resolve(host, service, tcp::resolver::numeric_host | tcp::resolver::numeric_service);
  if (numeric) {
    // No lock is needed, as no other thread has the object yet.
    lookup->answer_ = std::move(numeric);
    return lookup;
  }
  // The thread holds copies of the strings and a share of the object, so both outlive a caller who
  // stops waiting. The lookup runs outside the lock, which would otherwise hold up Wait past its
  // deadline and block Cancel.
  std::thread([host, service, lookup] {
    auto answer = resolve(host, service, tcp::resolver::flags());
    {
      std::lock_guard hold(lookup->lock_);
      lookup->answer_ = std::move(answer);
    }
    lookup->changed_.notify_all();
  }).detach();
  return lookup;
}

Result<NameLookup::Addresses> NameLookup::Wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock hold(lock_);
  changed_.wait_until(hold, deadline, [&] { return answer_ || cancelled_; });
  if (cancelled_) return Error::FromCode(asio::error::operation_aborted);
  // A set `answer_` may hold addresses or a failure. It is copied, not moved, so a later Wait gets
  // it too.
  if (answer_) return *answer_;
  return Error::FromCode(asio::error::timed_out);
}

void NameLookup::Cancel() {
  {
    std::lock_guard hold(lock_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

}  // namespace portlark::util
