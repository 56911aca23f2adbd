// Stopping a station: Ctrl-C (or SIGTERM) on the command line, Stop in a window. The ports ask
// between frames.
//
// The first stop ends every port between two frames and releases its sensor. The second ends
// them at once: no more frames or pins, but the records of the units and the summary are still
// written. A third signal ends the program there and then.
#pragma once

namespace kimbx::station {

// Installs the signal handlers (SIGINT, SIGTERM counted as above; SIGPIPE ignored, so that a
// closed output fails a write instead of ending the program before the sensors are released).
void CatchStopSignals();
// A stop asked for by the program itself (a window's Stop), counted as a first Ctrl-C.
void RequestStop();
// Clears the stops asked for (a window starts its next lot).
void ClearStop();
bool StopRequested();
// A second stop: nothing more goes to a sensor, not even its release.
bool StopAtOnce();

} // namespace kimbx::station
