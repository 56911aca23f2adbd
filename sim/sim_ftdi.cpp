/*
 * Implements the FTDI driver interface over SimAdapter objects. CreateDeviceInfoList() takes a
 * snapshot of the adapters still plugged in into listed_, and the index-based calls, Open() among
 * them, look adapters up in that snapshot, so it must be taken first. Open() returns as handle the
 * adapter's position in adapters_ plus one, which need not match the list index; every later call
 * resolves the handle through usable(). Write() puts each byte on the line through send(), which
 * queues the echo and the sensor's answer with their arrival times in the adapter's rx_, and
 * Read() sleeps on the clock until enough of them have arrived or the time-out ends.
 */
#include "sim/sim_ftdi.h"

#include <algorithm>
#include <stdexcept>

namespace kimbx::sim {

// The adapters are owned through unique_ptr, so the returned reference stays valid as more are
// added.
SimAdapter& SimFtdi::addAdapter(std::uint32_t portId, std::uint32_t seed) {
    adapters_.push_back(std::make_unique<SimAdapter>(portId, seed));
    return *adapters_.back();
}

std::int64_t SimFtdi::byteTimeUs(std::uint32_t baud) {
    // An adapter whose baud rate was never set counts as 2400 baud.
    if (baud == 0) baud = 2400;
    // Ten bits, rounded: at 9600 baud (10,000,000 + 4,800) / 9600 gives 1042 µs; at 2400 baud 4167
    // µs.
    return (10'000'000 + baud / 2) / baud;
}

std::vector<SimAdapter*> SimFtdi::present() {
    std::vector<SimAdapter*> v;
    for (auto& a : adapters_)
        if (!a->unplugged) v.push_back(a.get());
    return v;
}

SimAdapter* SimFtdi::usable(FtHandle handle, FtStatus& status) {
    // Handles start at 1, so 0 is never a valid handle.
    if (handle == 0 || handle > adapters_.size()) {
        status = FT_INVALID_HANDLE;
        return nullptr;
    }
    SimAdapter* a = adapters_[handle - 1].get();
    if (!a->isOpen) {
        status = FT_INVALID_HANDLE;
        return nullptr;
    }
    // An unplugged but open adapter is still returned, with FT_IO_ERROR, so Close() can release it
    // while the other calls fail.
    status = a->unplugged ? FT_IO_ERROR : FT_OK;
    return a;
}

FtStatus SimFtdi::CreateDeviceInfoList(std::uint32_t& n) {
    const std::lock_guard lock(listLock());
    listed_ = present();
    n = static_cast<std::uint32_t>(listed_.size());
    return FT_OK;
}

FtStatus SimFtdi::GetPortId(std::uint32_t index, std::uint32_t& portId) {
    const std::lock_guard lock(listLock());
    if (index >= listed_.size() || listed_[index]->unplugged) return FT_DEVICE_NOT_FOUND;
    if (listed_[index]->portIdFails) return FT_OTHER_ERROR;
    portId = listed_[index]->portId;
    return FT_OK;
}

FtStatus SimFtdi::GetDeviceInfoDetail(std::uint32_t index, std::string& serialNumber,
                                      std::string& description) {
    const std::lock_guard lock(listLock());
    if (index >= listed_.size() || listed_[index]->unplugged) return FT_DEVICE_NOT_FOUND;
    serialNumber = listed_[index]->serialNumber;
    description = listed_[index]->description;
    return FT_OK;
}

FtStatus SimFtdi::GetLocation(std::uint32_t index, std::string& location) {
    const std::lock_guard lock(listLock());
    if (index >= listed_.size() || listed_[index]->unplugged) return FT_DEVICE_NOT_FOUND;
    if (listed_[index]->location.empty()) return FT_OTHER_ERROR;
    location = listed_[index]->location;
    return FT_OK;
}

FtStatus SimFtdi::Open(int index, FtHandle& handle) {
    const std::lock_guard lock(listLock());
    handle = 0;
    // The index refers to the last snapshot; an adapter unplugged since then is caught just below.
    if (index < 0 || static_cast<std::size_t>(index) >= listed_.size()) return FT_DEVICE_NOT_FOUND;
    SimAdapter* a = listed_[static_cast<std::size_t>(index)];
    if (a->unplugged) return FT_DEVICE_NOT_FOUND;
    if (a->openThrows) throw std::runtime_error("the simulated driver failed on opening");
    // An adapter already open cannot be opened a second time.
    if (a->openFails || a->isOpen) return FT_DEVICE_NOT_OPENED;
    a->isOpen = true;
    // Leftover bytes from an earlier session are dropped, and the line counts as free from now, so
    // the first write starts at once.
    a->rx_.clear();
    a->lineFreeUs_ = clock_.nowUs();
    const auto it = std::find_if(adapters_.begin(), adapters_.end(),
                                 [a](const auto& p) { return p.get() == a; });
    handle = static_cast<FtHandle>(it - adapters_.begin()) + 1;
    return FT_OK;
}

FtStatus SimFtdi::Close(FtHandle handle) {
    FtStatus s;
    SimAdapter* a = usable(handle, s);
    if (!a) return s;
    a->isOpen = false;
    a->rx_.clear();
    return FT_OK;
}

FtStatus SimFtdi::SetBaudRate(FtHandle handle, std::uint32_t baud) {
    FtStatus s;
    SimAdapter* a = usable(handle, s);
    if (a && s == FT_OK) a->baud = baud;
    return s;
}

FtStatus SimFtdi::SetDataCharacteristics(FtHandle handle, std::uint8_t, std::uint8_t,
                                         std::uint8_t) {
    FtStatus s;
    usable(handle, s);
    return s;
}

FtStatus SimFtdi::SetFlowControl(FtHandle handle, std::uint16_t, std::uint8_t, std::uint8_t) {
    FtStatus s;
    usable(handle, s);
    return s;
}

FtStatus SimFtdi::SetTimeouts(FtHandle handle, std::uint32_t readMs, std::uint32_t) {
    FtStatus s;
    SimAdapter* a = usable(handle, s);
    if (a && s == FT_OK) a->readTimeoutMs = readMs;
    return s;
}

// One byte on the half-duplex line: it occupies the line for its wire time and arrives at
// the adapter's receiver at its end, whoever sent it. The sensor hears the bytes the host
// sends and answers at once.
void SimFtdi::send(SimAdapter& a, std::uint8_t byte, std::int64_t startUs, bool fromHost) {
    // A byte waits until the line is free. The sensor's answer is queued at the end of the host
    // byte that completed the frame, so it comes before the host's next byte: the sensor answers
    // at once.
    const std::int64_t start = std::max(startUs, a.lineFreeUs_);
    const std::int64_t end = start + byteTimeUs(a.baud);
    a.lineFreeUs_ = end;
    std::uint8_t heard = byte;
    // Only the echo is inverted; the sensor below still receives the byte as written.
    if (fromHost && a.wrongEchoes > 0) {
        --a.wrongEchoes;
        heard = static_cast<std::uint8_t>(~byte);
    }
    a.rx_.push_back({heard, end});
    // The sensor's own bytes are not fed back to it, and without a sensor only the echo is queued.
    if (!fromHost || a.noSensor) return;
    for (std::uint8_t answer : a.sensor.receive(byte, end)) send(a, answer, end, false);
    // Checked after each host byte: the answer to that block is already queued, and the calls
    // after this one fail.
    if (a.unplugAtBlock >= 0) {
        const std::vector<int>& blocks = a.sensor.bootLoader.blocksReceived();
        if (!blocks.empty() && blocks.back() == a.unplugAtBlock) a.unplugged = true;
    }
}

FtStatus SimFtdi::Write(FtHandle handle, const std::uint8_t* buffer, std::uint32_t n,
                        std::uint32_t& written) {
    written = 0;
    FtStatus s;
    SimAdapter* a = usable(handle, s);
    if (!a || s != FT_OK) return s;
    std::uint32_t count = n;
    // Drops the last byte of the write, and written reports one byte fewer; an empty write uses up
    // no short write.
    if (a->shortWrites > 0 && n > 0) {
        --a->shortWrites;
        count = n - 1;
    }
    // All bytes are given the same start time; send() lines them up one wire time apart through
    // lineFreeUs_.
    const std::int64_t now = clock_.nowUs();
    for (std::uint32_t i = 0; i < count; ++i) {
        send(*a, buffer[i], now, true);
    }
    written = count;
    return FT_OK;
}

FtStatus SimFtdi::Read(FtHandle handle, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& got) {
    got = 0;
    FtStatus s;
    SimAdapter* a = usable(handle, s);
    if (!a || s != FT_OK) return s;
    const std::int64_t deadline = clock_.nowUs() + std::int64_t(a->readTimeoutMs) * 1000;
    std::int64_t doneAt = deadline;
    std::uint32_t ready = 0;
    // Counts the queued bytes that arrive by the deadline, up to n. When n are found, the wait
    // ends when the n-th arrives; otherwise it lasts the whole time-out, and the bytes that came
    // are returned with FT_OK.
    for (const auto& p : a->rx_) {
        if (ready == n || p.atUs > deadline) break;
        ++ready;
        if (ready == n) doneAt = p.atUs;
    }
    clock_.sleepUntilUs(doneAt);
    for (; got < ready; ++got) {
        buffer[got] = a->rx_.front().byte;
        a->rx_.pop_front();
    }
    return FT_OK;
}

FtStatus SimFtdi::GetStatus(FtHandle handle, std::uint32_t& rxQueue, std::uint32_t& txQueue,
                            std::uint32_t& events) {
    FtStatus s;
    SimAdapter* a = usable(handle, s);
    if (!a || s != FT_OK) return s;
    if (a->getStatusFails) return FT_IO_ERROR;
    // A status call is a USB round trip: let a millisecond pass while bytes are still queued.
    if (a->txBusyPolls > 0) {
        --a->txBusyPolls;
        clock_.sleepUntilUs(clock_.nowUs() + 1000);
        txQueue = 1;
    } else {
        txQueue = 0;
    }
    const std::int64_t now = clock_.nowUs();
    // Bytes still on the wire are not counted until their arrival time has passed.
    rxQueue = static_cast<std::uint32_t>(std::count_if(
        a->rx_.begin(), a->rx_.end(), [now](const auto& p) { return p.atUs <= now; }));
    events = 0;
    return FT_OK;
}

FtStatus SimFtdi::Purge(FtHandle handle, unsigned mask) {
    FtStatus s;
    SimAdapter* a = usable(handle, s);
    if (!a || s != FT_OK) return s;
    // Only bytes that have already arrived are purged; those still on the wire arrive later. A
    // transmit purge changes nothing.
    if (mask & FT_PURGE_RX) {
        const std::int64_t now = clock_.nowUs();
        std::erase_if(a->rx_, [now](const auto& p) { return p.atUs <= now; });
    }
    return FT_OK;
}

FtStatus SimFtdi::GetBitMode(FtHandle handle, std::uint8_t& pins) {
    FtStatus s;
    SimAdapter* a = usable(handle, s);
    if (!a || s != FT_OK) return s;
    if (a->bitModeFails) return FT_IO_ERROR;
    pins = a->pinLevels;
    return FT_OK;
}

FtStatus SimFtdi::SetBitMode(FtHandle handle, std::uint8_t value, std::uint8_t mode) {
    FtStatus s;
    SimAdapter* a = usable(handle, s);
    if (!a || s != FT_OK) return s;
    if (a->bitModeFails) return FT_IO_ERROR;
    // Only the CBUS bit mode is accepted.
    if (mode != FT_BITMODE_CBUS) return FT_INVALID_PARAMETER;
    // The high nibble selects outputs, the low nibble their levels; inputs read 1. A value of 0x40
    // drives pin 2 low and leaves the others high: 0x0B.
    const std::uint8_t direction = value >> 4;
    // Pins configured as inputs float high.
    a->pinLevels = static_cast<std::uint8_t>((value & direction & 0x0F) | (~direction & 0x0F));
    // The sensor takes pin 2 low as its reset; on release it starts in configuration mode when pin
    // 3 is high, otherwise in operating mode.
    a->sensor.setPins(a->pinLevels);
    return FT_OK;
}

} // namespace kimbx::sim
