// The program's entry: reads the command line and runs one mode.
#pragma once

namespace portlark::cli {

// Parses the command line and runs host or container mode. Returns when the
// mode is over (the process then ends with status 0); every fatal error ends
// the process itself through exit(). An exception that escapes on the main
// thread is printed and ends the process with status 1.
void Start(int argc, char** argv);

}  // namespace portlark::cli
