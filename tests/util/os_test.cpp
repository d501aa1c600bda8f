/*
 * Checks two process-wide settings against the real kernel: how a broken pipe is handled and the
 * soft limit on open files.
 */
#include "util/os.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace portlark::util {
namespace {

TEST(OsTest, WritingToAGoneSocketFailsInsteadOfKillingTheProcess) {
  IgnoreBrokenPipe();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  close(pair[1]);
  // Plain write(2): no MSG_NOSIGNAL to save the process.
  errno = 0;
  EXPECT_EQ(write(pair[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(pair[0]);
}

TEST(OsTest, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // setrlimit refuses a soft limit above the hard one, so 256 is capped at rlim_max.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  if (saved.rlim_max == RLIM_INFINITY) {
    EXPECT_GT(now.rlim_cur, low.rlim_cur);  // as far as the kernel allows
  } else {
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  }
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
  // The limit belongs to the process, so tests run afterwards would inherit the changed one.
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace portlark::util
