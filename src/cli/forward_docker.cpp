// Container mode from start to end: the trap is armed before anything is
// made, so that an interrupt at any point cleans up what exists.
#include "cli/cli.h"
#include "cli/forward.h"
#include "cli/interrupt_trap.h"
#include "container/run.h"

namespace portlark::cli {

void forwardToDocker(const cliConf& args) {
  // Never destroyed: the trap, which lives as long as the process, holds it.
  auto* run = new container::ContainerRun(container::Settings{.HostPort = args.HostPort,
                                                              .ContainerPort = args.ContainerPort,
                                                              .Filter = args.Filter,
                                                              .FilterValue = args.FilterValue,
                                                              .Policy = args.Policy,
                                                              .ProxyProtocol = args.ProxyProtocol,
                                                              .DockerHost = args.DockerHost});
  InterruptTrap& trap = InterruptTrap::Arm(
      [run](StopReason reason) { return run->Interrupt(reason == StopReason::kConsoleClosed); });
  auto status = run->SetUp();
  if (!status.ok() && trap.Claim()) {
    (void)run->CleanUp();
    cli::exit(status.error());
  }
  // Set up, or stopped by a signal whose clean-up runs on the trap's thread;
  // what it left (named in its lines) shows in the status too.
  if (!trap.Wait()) cli::exit(ExitOutcome{"", 1});
}

}  // namespace portlark::cli
