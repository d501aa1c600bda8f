#if defined(__linux__)

#include "support/tcp_segments.h"

// The kernel's own header: glibc's <netinet/tcp.h> stops short of the
// segment counters.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace portlark::testing {

std::optional<uint32_t> SegmentsReceived(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_segs_in) + sizeof info.tcpi_segs_in) return std::nullopt;
  return info.tcpi_segs_in;
}

}  // namespace portlark::testing

#endif  // __linux__
