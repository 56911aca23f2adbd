// Access to the USB serial adapter: list, open and configure, move bytes, drive the four
// auxiliary CBUS pins, close. Knows nothing of the sensor's protocol.
#pragma once

#include "platform/ftdi_api.h"
#include "platform/sys.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace kimbx {

struct PortEntry {
    std::uint32_t portId;
    int deviceIndex;
};
using PortList = std::vector<PortEntry>;

// The port search lists this many adapters, and opening looks at the same list: every adapter
// the search lists can be opened.
constexpr int kSearchCapacity = 50;
constexpr int kBaud = 2400;

class Adapter {
public:
    Adapter(FtdiApi& api, Sys& sys) : api_(api), sys_(sys) {}

    FtdiApi& api() { return api_; }
    Sys& sys() { return sys_; }

    // Called by EnsureAdapterOpen after an open attempt: true = pure green, false = pure red.
    std::function<void(bool opened)> comColour;

    int ListAdapters(int capacity, PortList& list);
    FtHandle OpenAdapter(std::uint32_t portId, int baud);
    void EnsureAdapterOpen(FtHandle& handle, std::uint32_t portId, int baud);
    FtStatus CloseAdapter(FtHandle handle);
    // 0 = all written, -1 = driver error, -2 = other count written
    int AdapterWrite(FtHandle handle, const std::uint8_t* buffer, std::uint32_t n);
    // bytes received (0..n) or -1 on a driver error
    int AdapterRead(FtHandle handle, std::uint8_t* buffer, std::uint32_t n);
    // mask bit 4+k selects pin k, bit k is its new level; 0 = done, -1 = failed
    int SetCbusPins(FtHandle handle, std::uint8_t direction, std::uint8_t mask);

private:
    FtdiApi& api_;
    Sys& sys_;
};

} // namespace kimbx
