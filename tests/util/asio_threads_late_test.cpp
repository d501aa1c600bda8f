// Asio as a source sees it that includes the standard library's threads
// first (through winpthreads on mingw) and Asio only through a header of
// ours; without a <boost/...> include of its own it is built without the
// precompiled header, which reads Asio first. See asio_threads_test.cpp.
#include <mutex>
#include <thread>

#include "util/io_pool.h"

#include <typeinfo>

namespace portlark::util {

const char* AsioThreadClassSeenLate() { return typeid(boost::asio::detail::thread).name(); }

}  // namespace portlark::util
