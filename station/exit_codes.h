// What a unit's work, and a run of kimbx, end with: the process's exit codes.
#pragma once

namespace kimbx::station {

constexpr int kExitOk = 0;
constexpr int kExitSensor = 1;        // the sensor failed, differs, or did not take what was sent
constexpr int kExitUsage = 2;         // the command line (or a plan) is wrong
constexpr int kExitFile = 3;          // a file is missing, unreadable, unwritable or refused
constexpr int kExitNotRecorded = 4;   // a record of the run is neither in the history nor spooled
constexpr int kExitInterrupted = 130; // Ctrl-C (128 + SIGINT)

} // namespace kimbx::station
