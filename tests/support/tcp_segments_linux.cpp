/*
 * Reads a socket's segment counters out of the kernel's TCP_INFO. Each public function tells
 * infoOf() how many bytes must be filled to cover its counter, and returns nothing when that
 * fails.
 */
#include "support/tcp_segments.h"

// The kernel's own header: glibc's <netinet/tcp.h> stops short of the
// segment counters.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace portlark::testing {

namespace {

std::optional<tcp_info> infoOf(int fd, size_t needed) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // An older kernel fills in a shorter struct; without this check a counter it lacks would read as
  // 0.
  if (len < needed) return std::nullopt;
  return info;
}

}  // namespace

std::optional<uint32_t> SegmentsReceived(int fd) {
  auto info = infoOf(fd, offsetof(tcp_info, tcpi_segs_in) + sizeof(tcp_info::tcpi_segs_in));
  if (!info) return std::nullopt;
  return info->tcpi_segs_in;
}

std::optional<uint32_t> DataSegmentsReceived(int fd) {
  auto info = infoOf(fd, offsetof(tcp_info, tcpi_data_segs_in) + sizeof(tcp_info::tcpi_data_segs_in));
  if (!info) return std::nullopt;
  return info->tcpi_data_segs_in;
}

}  // namespace portlark::testing
