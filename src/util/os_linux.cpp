#include "util/os.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>

namespace portlark::util {

void IgnoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  rlim_t target = limit.rlim_max;
  // An unlimited hard limit cannot be the soft one; the kernel's ceiling can.
  if (target == RLIM_INFINITY) {
    if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
      unsigned long long ceiling = 0;
      if (std::fscanf(f, "%llu", &ceiling) == 1 && ceiling > 0) target = static_cast<rlim_t>(ceiling);
      std::fclose(f);
    }
  }
  if (target <= limit.rlim_cur) return;
  limit.rlim_cur = target;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace portlark::util
