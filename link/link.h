// What a device command needs of the program: the adapter and its program-wide handle and
// port ID, the clock's waits and beeps, the log and the byte-trace switch. The log can be
// emptied (the window's memo; a command line has nothing to empty), and a front end may ask a
// longer dialogue to stop: it is asked between frames, never inside one.
#pragma once

#include "link/adapter.h"
#include "link/frames.h"

#include <functional>
#include <utility>

namespace kimbx {

struct Link {
    Link(Adapter& adapter, FtHandle& handle, const std::uint32_t& portId, LogSink log,
         const bool& verbose, std::function<void()> clearLog = {},
         std::function<bool()> stopRequested = {})
        : adapter(adapter), handle(handle), portId(portId), log(std::move(log)), verbose(verbose),
          clearLog(std::move(clearLog)), stopRequested(std::move(stopRequested)) {}

    Adapter& adapter;
    FtHandle& handle;
    const std::uint32_t& portId;
    LogSink log;
    const bool& verbose;
    std::function<void()> clearLog;
    std::function<bool()> stopRequested;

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
    // Empties the log, where there is one to empty.
    void clear() {
        if (clearLog) clearLog();
    }
    // The front end wants the dialogue to end before its next frame.
    bool stopped() const { return stopRequested && stopRequested(); }
};

} // namespace kimbx
