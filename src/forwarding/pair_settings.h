// Settings every kind of connection pair reads when it is set up; tests
// change them through handle.h.
#pragma once

#include <chrono>

namespace portlark::balancer {

// Whether a new pair of the Linux event loop may move bulk flows with
// splice(2) (pair_settings_linux.cpp); the Asio path never splices.
bool SpliceForNewPairs();
// How long a half-closed pair may move no byte before it is closed.
std::chrono::steady_clock::duration HalfClosedQuietLimit();
// Once one side of a pair has reset, how long the other may take none of
// the bytes still bound for it before it is reset with them untaken.
inline constexpr std::chrono::seconds kResetDrainQuietLimit{2};

}  // namespace portlark::balancer
