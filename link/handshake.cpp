/*
 * Drives the sensor's reset and mode pins through the adapter's CBUS calls, with sleeps that give
 * the sensor time between levels. Each sequence collects every call's success without stopping at
 * a failure.
 */
#include "link/handshake.h"

namespace kimbx {

namespace {
constexpr std::uint8_t kAllOutputs = 0x0F;
constexpr std::uint8_t kPin3Low = 0x80, kPin3High = 0x88, kPin2Low = 0x40, kPin2High = 0x44;
} // namespace

bool HoldSensorInReset(Adapter& adapter, FtHandle handle) {
    bool ok = adapter.SetCbusPins(handle, kAllOutputs, kPin3Low) == 0;
    // The call comes before "&& ok", so it runs even when the earlier call failed.
    // Short-circuiting would skip it.
    ok = adapter.SetCbusPins(handle, kAllOutputs, kPin2Low) == 0 && ok;
    adapter.sys().Sleep(500);
    return ok;
}

bool ReleaseIntoConfiguration(Adapter& adapter, FtHandle handle) {
    bool ok = adapter.SetCbusPins(handle, kAllOutputs, kPin3High) == 0;
    ok = adapter.SetCbusPins(handle, kAllOutputs, kPin2High) == 0 && ok;
    adapter.sys().Sleep(250);
    ok = adapter.SetCbusPins(handle, kAllOutputs, kPin3Low) == 0 && ok;
    return ok;
}

bool ReleaseIntoOperation(Adapter& adapter, FtHandle handle) {
    return adapter.SetCbusPins(handle, kAllOutputs, kPin2High) == 0;
}

} // namespace kimbx
