// `kimbx`: the command line for production lines and scripts, on the program's own device
// code (the core library, without Qt Widgets).
#pragma once

namespace kimbx::cli {

// The whole program: parses argv, runs the subcommand, returns the exit code.
int Run(int argc, char** argv);

} // namespace kimbx::cli
