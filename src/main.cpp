#include "cli/start.h"

int main(int argc, char** argv) {
  portlark::cli::Start(argc, argv);
  return 0;
}
