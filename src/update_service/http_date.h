// The date an HTTP answer carries in its Date line.
#pragma once

#include <chrono>
#include <string>

namespace portlark::balancer {

// `when`, to the second at or before it, in HTTP's fixed form of UTC:
// "Mon, 02 Jan 2006 15:04:05 GMT". Any thread.
std::string HttpDate(std::chrono::system_clock::time_point when);

}  // namespace portlark::balancer
