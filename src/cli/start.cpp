#include "cli/start.h"

#include "cli/cli.h"
#include "cli/forward.h"
#include "pool/schedule.h"

namespace portlark::cli {
namespace {

void run(int argc, char** argv) {
  cliConf conf = parseCli(argc, argv);
  balancer::SeedProcessGenerator();

  if (conf.Host) {
    exitIfErr(forwardToHost(conf));
    return;
  }

  forwardToDocker(conf);
}

}  // namespace

void Start(int argc, char** argv) {
  // Only faults on this thread are caught; other threads' faults end the
  // process their own way.
  if (auto fault = recoverFault([&] { run(argc, argv); })) cli::exit(fault);
}

}  // namespace portlark::cli
