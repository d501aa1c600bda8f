// Every source of a build must compile Asio with the same thread class: an
// io_context's threads are started and joined by inline code that the
// linker takes from any one source, so a disagreement joins a thread as a
// class it was not started as. This source reads Asio first, as the
// precompiled header does; asio_threads_late_test.cpp reads it after the
// standard library's threads.
#include <boost/asio/detail/thread.hpp>

#include <gtest/gtest.h>

#include <typeinfo>

namespace portlark::util {

const char* AsioThreadClassSeenLate();

namespace {

TEST(AsioBuild, EverySourceUsesOneThreadClass) {
  EXPECT_STREQ(typeid(boost::asio::detail::thread).name(), AsioThreadClassSeenLate());
}

}  // namespace
}  // namespace portlark::util
