// The pin sequences that switch the sensor between its operating mode and its configuration
// dialogue: pin 2 holds the sensor in reset while low, and the level of pin 3 when pin 2
// comes back high selects the mode.
#pragma once

#include "link/adapter.h"

namespace kimbx {

// Pin 3 low, pin 2 low, 500 ms.
void HoldSensorInReset(Adapter& adapter, FtHandle handle);
// From reset: pin 3 high, pin 2 high, 250 ms, pin 3 low: the configuration dialogue.
void ReleaseIntoConfiguration(Adapter& adapter, FtHandle handle);
// From reset: pin 2 high with pin 3 low: the operating mode.
void ReleaseIntoOperation(Adapter& adapter, FtHandle handle);

} // namespace kimbx
