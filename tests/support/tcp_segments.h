// How many TCP segments a connected socket has received, for tests that
// check what goes on the wire (an end of stream riding on the last bytes).
// Linux only: tcp_segments_linux.cpp.
#pragma once

#include <cstdint>
#include <optional>

namespace portlark::testing {

// Segments received on `fd` since it was made, pure acknowledgements
// included; nothing when the system does not say.
std::optional<uint32_t> SegmentsReceived(int fd);
// Of those, the segments that carried data.
std::optional<uint32_t> DataSegmentsReceived(int fd);

}  // namespace portlark::testing
