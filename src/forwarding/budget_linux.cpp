// The open-file limit and the descriptors in use, as Linux tells them, and
// the share of them the splice pipes may take.

#include "forwarding/budget.h"
#include "forwarding/pipe_pool.h"

#include <dirent.h>
#include <sys/resource.h>

namespace portlark::balancer {

std::optional<size_t> OpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<size_t>(limit.rlim_cur);
}

size_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  size_t n = 0;
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

void ReserveForPipes(size_t descriptors) { SetPipeLimit(descriptors / 2); }

}  // namespace portlark::balancer
