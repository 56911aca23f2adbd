// What kimbx and kimbx-report share: where the running program lies, and the history a command
// reads and records into.
#pragma once

#include "cli/options.h"

#include <string>

namespace kimbx::cli {

// The folder of the running program (for its catalogue and kimbx-report beside it).
std::string ProgramFolder(const char* argv0);
// The history kimbx records to and reads: --history, else KIMBX_HISTORY, else the window's
// choice (the setting History), else the station's own file.
std::string HistoryLocation(const Options& o);
// A SQLite history that has no file yet holds no record; reading it must not create it.
bool NothingRecordedYet(const std::string& location);
// Pushes the records that wait in the spool of the history at location (kept there during an
// outage of its store) into it, so that a command that only reads the history finds them; no
// sensor is needed for it. Empty when no spool holds a record; else one line: how many were
// pushed, or how many still wait and why.
std::string PushWaitingSpool(const std::string& location);

} // namespace kimbx::cli
