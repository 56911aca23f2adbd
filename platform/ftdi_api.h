// The USB serial adapter's driver, as the program uses it: one method per driver call,
// with the driver's status codes, counts and handles. Backends: real adapters through
// libftdi1, the simulated adapter, and a tracing decorator that wraps either.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace kimbx {

using FtStatus = int;
using FtHandle = std::uintptr_t; // 0 = no adapter open

// Status codes of the driver calls (0 = success).
enum : FtStatus {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INVALID_PARAMETER = 6,
    FT_OTHER_ERROR = 18,
};

// Purge masks
constexpr unsigned FT_PURGE_RX = 1;
constexpr unsigned FT_PURGE_TX = 2;

// Bit-bang mode of the auxiliary CBUS pins
constexpr std::uint8_t FT_BITMODE_CBUS = 0x20;

class FtdiApi {
public:
    virtual ~FtdiApi() = default;

    // Builds the list of attached adapters; n receives their number.
    virtual FtStatus CreateDeviceInfoList(std::uint32_t& n) = 0;
    // The stable 32-bit port ID of the adapter at list index `index`.
    virtual FtStatus GetPortId(std::uint32_t index, std::uint32_t& portId) = 0;
    // The USB serial number and the product description of the adapter at list index `index`
    // (FT_GetDeviceInfoDetail). A backend that cannot tell answers FT_OTHER_ERROR.
    virtual FtStatus GetDeviceInfoDetail(std::uint32_t /*index*/, std::string& /*serialNumber*/,
                                         std::string& /*description*/) {
        return FT_OTHER_ERROR;
    }
    // Where the adapter at list index `index` sits on the bus: the bus number and the port path
    // from the root hub, "1-2.3", as the kernel names the USB device (and as its
    // /dev/serial/by-path name holds the path). It stays with the fixture position whichever
    // adapter is plugged in there. A backend that cannot tell answers FT_OTHER_ERROR.
    virtual FtStatus GetLocation(std::uint32_t /*index*/, std::string& /*location*/) {
        return FT_OTHER_ERROR;
    }
    virtual FtStatus Open(int index, FtHandle& handle) = 0;
    virtual FtStatus Close(FtHandle handle) = 0;
    virtual FtStatus SetBaudRate(FtHandle handle, std::uint32_t baud) = 0;
    virtual FtStatus SetDataCharacteristics(FtHandle handle, std::uint8_t wordLength,
                                            std::uint8_t stopBits, std::uint8_t parity) = 0;
    virtual FtStatus SetFlowControl(FtHandle handle, std::uint16_t flow, std::uint8_t xon,
                                    std::uint8_t xoff) = 0;
    virtual FtStatus SetTimeouts(FtHandle handle, std::uint32_t readMs, std::uint32_t writeMs) = 0;
    virtual FtStatus Write(FtHandle handle, const std::uint8_t* buffer, std::uint32_t n,
                           std::uint32_t& written) = 0;
    // Waits up to the read time-out for n bytes; got may be less than n.
    virtual FtStatus Read(FtHandle handle, std::uint8_t* buffer, std::uint32_t n,
                          std::uint32_t& got) = 0;
    virtual FtStatus GetStatus(FtHandle handle, std::uint32_t& rxQueue, std::uint32_t& txQueue,
                               std::uint32_t& events) = 0;
    virtual FtStatus Purge(FtHandle handle, unsigned mask) = 0;
    virtual FtStatus GetBitMode(FtHandle handle, std::uint8_t& pins) = 0;
    virtual FtStatus SetBitMode(FtHandle handle, std::uint8_t value, std::uint8_t mode) = 0;

    // Several threads may share one driver, each with adapters of its own: the list is built,
    // read and opened from under this lock, so that an index always means the adapter that a
    // thread's own list gave it. Calls on an open handle need no lock; a handle is used by one
    // thread at a time.
    virtual std::recursive_mutex& listLock() { return listLock_; }

private:
    std::recursive_mutex listLock_;
};

} // namespace kimbx
