#include "link/handshake.h"

namespace kimbx {

namespace {
constexpr std::uint8_t kAllOutputs = 0x0F;
constexpr std::uint8_t kPin3Low = 0x80, kPin3High = 0x88, kPin2Low = 0x40, kPin2High = 0x44;
} // namespace

// A failing pin call is not reported; the sequence goes on unchanged.
void HoldSensorInReset(Adapter& adapter, FtHandle handle) {
    adapter.SetCbusPins(handle, kAllOutputs, kPin3Low);
    adapter.SetCbusPins(handle, kAllOutputs, kPin2Low);
    adapter.sys().Sleep(500);
}

void ReleaseIntoConfiguration(Adapter& adapter, FtHandle handle) {
    adapter.SetCbusPins(handle, kAllOutputs, kPin3High);
    adapter.SetCbusPins(handle, kAllOutputs, kPin2High);
    adapter.sys().Sleep(250);
    adapter.SetCbusPins(handle, kAllOutputs, kPin3Low);
}

void ReleaseIntoOperation(Adapter& adapter, FtHandle handle) {
    adapter.SetCbusPins(handle, kAllOutputs, kPin2High);
}

} // namespace kimbx
