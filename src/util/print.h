// The program's user-facing lines on standard output ("Forwarding ...",
// pull progress, the clean-up's outcome), beside the log on standard error.
#pragma once

#include <string_view>

namespace portlark::util {

// Writes `text` to standard output as it stands and flushes it, so that the
// user-facing lines show at once and never wait behind a later fatal exit.
// Any thread.
void PrintOut(std::string_view text);

}  // namespace portlark::util
