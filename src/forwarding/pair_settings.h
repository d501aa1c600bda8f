// Settings every kind of connection pair reads when it is set up, and the
// switches tests change them with.
#pragma once

#include <chrono>
#include <optional>

namespace portlark::balancer {

// Whether a new pair of the Linux event loop may move bulk flows with
// splice(2) (pair_settings_linux.cpp); the Asio path never splices.
bool SpliceForNewPairs();
// How long a half-closed pair may move no byte before it is closed.
std::chrono::steady_clock::duration HalfClosedQuietLimit();
// Once one side of a pair has reset, how long the other may take none of
// the bytes still bound for it before it is reset with them untaken.
inline constexpr std::chrono::seconds kResetDrainQuietLimit{2};

// Makes pairs set up from now on copy through a user-space buffer instead of
// splice(2), so the buffered path can be exercised on Linux (the Asio path
// copies so always). For tests.
void UseBufferedCopyForTesting(bool on);

// Once one direction of a pair has ended, the pair is closed when the other
// moves no byte for 10 minutes (checked in quarters of that time, so it may
// last a quarter more); this sets another time for pairs that half-close
// from now on, nullopt the usual one. For tests.
void SetHalfClosedQuietLimitForTesting(std::optional<std::chrono::steady_clock::duration> limit);

}  // namespace portlark::balancer
