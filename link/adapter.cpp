/*
 * Wraps the FtdiApi calls in Adapter. ListAdapters enumerates devices by port ID, and OpenAdapter
 * finds a port ID in that list and configures the opened handle. EnsureAdapterOpen opens on demand
 * and reports the outcome through comColour. Reads, writes and CBUS pin changes use the open
 * handle, and CloseAdapter waits for pending output before closing.
 */
#include "link/adapter.h"

namespace kimbx {

int Adapter::ListAdapters(int capacity, PortList& list) {
    const std::lock_guard lock(api_.listLock());
    list.clear();
    std::uint32_t devices = 0;
    // A failed enumeration counts as no devices, so the list comes back empty.
    if (api_.CreateDeviceInfoList(devices) != FT_OK) devices = 0;
    for (std::uint32_t index = 0; index < devices && static_cast<int>(list.size()) < capacity;
         ++index) {
        std::uint32_t portId = 0;
        // Devices whose port ID cannot be read are skipped, so deviceIndex need not match the list
        // position.
        if (api_.GetPortId(index, portId) == FT_OK)
            list.push_back({portId, static_cast<int>(index)});
    }
    return static_cast<int>(list.size());
}

FtHandle Adapter::OpenAdapter(std::uint32_t portId, int baud) {
    std::unique_lock lock(api_.listLock());
    PortList list;
    ListAdapters(kSearchCapacity, list);
    for (const PortEntry& e : list) {
        if (e.portId != portId) continue;
        FtHandle handle = 0;
        if (api_.Open(e.deviceIndex, handle) != FT_OK) return 0;
        // The list lock covers only the lookup and the open; configuration runs without it.
        lock.unlock();
        // The results of the configuration calls are not looked at.
        api_.SetBaudRate(handle, static_cast<std::uint32_t>(baud));
        api_.SetDataCharacteristics(handle, 8, 0, 0);
        api_.SetFlowControl(handle, 0, 0, 0);
        api_.SetTimeouts(handle, 1500, 0);
        return handle;
    }
    return 0;
}

void Adapter::EnsureAdapterOpen(FtHandle& handle, std::uint32_t portId, int baud) {
    if (handle != 0) return;
    handle = OpenAdapter(portId, baud);
    if (comColour) comColour(handle != 0);
}

FtStatus Adapter::CloseAdapter(FtHandle handle) {
    std::uint32_t rx = 0, tx = 0, events = 0;
    // Polls until the transmit queue is empty or the status call fails.
    while (api_.GetStatus(handle, rx, tx, events) == FT_OK && tx != 0) {
    }
    sys_.Sleep(150);
    return api_.Close(handle);
}

int Adapter::AdapterWrite(FtHandle handle, const std::uint8_t* buffer, std::uint32_t n) {
    std::uint32_t written = 0;
    int result = 0;
    if (api_.Write(handle, buffer, n, written) != FT_OK) result = -1;
    // A short count gives -2 even when the driver call also failed.
    if (written != n) result = -2;
    return result;
}

int Adapter::AdapterRead(FtHandle handle, std::uint8_t* buffer, std::uint32_t n) {
    std::uint32_t got = 0;
    if (api_.Read(handle, buffer, n, got) != FT_OK) return -1;
    return static_cast<int>(got);
}

int Adapter::SetCbusPins(FtHandle handle, std::uint8_t direction, std::uint8_t mask) {
    std::uint8_t pins = 0;
    if (api_.GetBitMode(handle, pins) != FT_OK) return -1;
    for (int k = 0; k < 4; ++k) {
        // E.g. mask 0x21 selects only pin 1 (bit 5) and clears it because bit 1 is 0; bit 0 is
        // ignored since bit 4 is unset.
        if (!(mask & (0x10 << k))) continue;
        if (mask & (1 << k))
            pins = static_cast<std::uint8_t>(pins | (1 << k));
        else
            pins = static_cast<std::uint8_t>(pins & ~(1 << k));
    }
    const auto value = static_cast<std::uint8_t>((direction << 4) | (pins & 0x0F));
    return api_.SetBitMode(handle, value, FT_BITMODE_CBUS) == FT_OK ? 0 : -1;
}

} // namespace kimbx
