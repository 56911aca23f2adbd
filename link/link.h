// What a device command needs of the program: the adapter and its program-wide handle and
// port ID, the clock's waits and beeps, the log and the byte-trace switch.
#pragma once

#include "link/adapter.h"
#include "link/frames.h"

namespace kimbx {

struct Link {
    Adapter& adapter;
    FtHandle& handle;
    const std::uint32_t& portId;
    LogSink log;
    const bool& verbose;

    Sys& sys() { return adapter.sys(); }
    // EnsureAdapterOpen on the program-wide handle at 2400 baud; true when open.
    bool ensureOpen() {
        adapter.EnsureAdapterOpen(handle, portId, kBaud);
        return handle != 0;
    }
    // Writes a request frame and reads its 3-byte echo back into echo (not compared).
    void request(const Frame& frame, std::uint8_t* echo) {
        adapter.AdapterWrite(handle, frame.data(), 3);
        adapter.AdapterRead(handle, echo, 3);
    }
    void purge() { adapter.api().Purge(handle, FT_PURGE_RX | FT_PURGE_TX); }
};

} // namespace kimbx
