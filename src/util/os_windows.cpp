// Windows raises no signal for a broken connection and has no open-file
// limit for sockets: nothing to set.
#include "util/os.h"

namespace portlark::util {

void IgnoreBrokenPipe() {}
void RaiseOpenFileLimit() {}

}  // namespace portlark::util
