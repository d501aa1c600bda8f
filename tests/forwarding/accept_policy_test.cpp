// The one accept rule of every accept loop: which failures are skipped,
// which back off, which end the loop, and the schedule of the waits.
#include "forwarding/accept_policy.h"

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace portlark::balancer {
namespace {

using std::chrono::milliseconds;
namespace error = boost::asio::error;
using boost::system::errc::errc_t;
using boost::system::errc::make_error_code;

// StepAfter is called on the class, not on an object, so its answer rests on the error code alone
// and no earlier failure or wait can change it.
TEST(AcceptPolicy, EachFailureHasItsStep) {
  struct Case {
    const char* name;
    boost::system::error_code ec;
    AcceptStep step;
  };
  // The codes that asio names carry the system category, while those built by make_error_code
  // carry the generic one, so StepAfter has to sort both kinds correctly.
  const Case cases[] = {
      {"out of descriptors for the process (EMFILE)", error::no_descriptors, AcceptStep::kBackOff},
      {"out of descriptors for the system (ENFILE)", make_error_code(errc_t::too_many_files_open_in_system),
       AcceptStep::kBackOff},
      {"out of buffers (ENOBUFS)", error::no_buffer_space, AcceptStep::kBackOff},
      {"out of memory (ENOMEM)", error::no_memory, AcceptStep::kBackOff},
      {"refused by a firewall (EPERM)", make_error_code(errc_t::operation_not_permitted), AcceptStep::kBackOff},
      {"aborted while queued (ECONNABORTED)", error::connection_aborted, AcceptStep::kRetry},
      {"a protocol error on the queued connection (EPROTO)", make_error_code(errc_t::protocol_error),
       AcceptStep::kRetry},
      {"interrupted (EINTR)", error::interrupted, AcceptStep::kRetry},
      {"the listener closed", error::operation_aborted, AcceptStep::kStop},
      {"no descriptor (EBADF)", error::bad_descriptor, AcceptStep::kStop},
      {"not a socket (ENOTSOCK)", error::not_socket, AcceptStep::kStop},
      {"not listening (EINVAL)", error::invalid_argument, AcceptStep::kStop},
      {"no accept on this socket (EOPNOTSUPP)", error::operation_not_supported, AcceptStep::kStop},
      {"a bad address (EFAULT)", error::fault, AcceptStep::kStop},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which rows
    // failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AcceptPolicy::StepAfter(c.ec), c.step);
  }
}

TEST(AcceptPolicy, WaitsDoubleUpToTheLongestAndStartOverOnceAConnectionIsTaken) {
  AcceptPolicy policy;
  std::vector<milliseconds> waits;
  // Each call returns a wait and moves the schedule on. The eighth gives 5 * 2^7 = 640 ms; the
  // ninth would double to 1280 but is held at 1000, and the tenth shows that it stays there.
  for (int i = 0; i < 10; ++i) waits.push_back(policy.BackOff());
  const std::vector<milliseconds> expected{milliseconds(5),   milliseconds(10),  milliseconds(20),  milliseconds(40),
                                           milliseconds(80),  milliseconds(160), milliseconds(320), milliseconds(640),
                                           milliseconds(1000), milliseconds(1000)};
  EXPECT_EQ(waits, expected);
  // The policy stands at its longest wait here, so a reset that did nothing would show as 1000 ms
  // below.
  policy.Accepted();
  EXPECT_EQ(policy.BackOff(), milliseconds(5));
  // A second wait shows that doubling starts afresh too, rather than jumping back to 1000 after
  // one short wait.
  EXPECT_EQ(policy.BackOff(), milliseconds(10));
}

}  // namespace
}  // namespace portlark::balancer
