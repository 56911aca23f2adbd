// The pin sequences that switch the sensor between its operating mode and its configuration
// dialogue: pin 2 holds the sensor in reset while low, and the level of pin 3 when pin 2
// comes back high selects the mode.
#pragma once

#include "link/adapter.h"

namespace kimbx {

// Each sequence runs to its end even when a pin call fails, and answers whether every pin call
// of it succeeded.

// Pin 3 low, pin 2 low, 500 ms.
bool HoldSensorInReset(Adapter& adapter, FtHandle handle);
// From reset: pin 3 high, pin 2 high, 250 ms, pin 3 low: the configuration dialogue.
bool ReleaseIntoConfiguration(Adapter& adapter, FtHandle handle);
// From reset: pin 2 high with pin 3 low: the operating mode.
bool ReleaseIntoOperation(Adapter& adapter, FtHandle handle);

} // namespace kimbx
