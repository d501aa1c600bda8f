// Windows: how many handles (files, sockets, events, threads ...) another
// process holds, from the system's handle table.
#pragma once

#if defined(_WIN32)

namespace portlark::testing {

// The number of handles process `pid` holds now; -1 when the system does
// not say.
int HandleCount(unsigned long pid);

}  // namespace portlark::testing

#endif
