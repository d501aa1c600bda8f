#include "util/print.h"

#include <cstdio>

namespace portlark::util {

void PrintOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace portlark::util
