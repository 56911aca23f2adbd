// Real FTDI adapters through libftdi1: serial bytes and CBUS bit-bang on one handle.
#pragma once

#include "platform/clock.h"
#include "platform/ftdi_api.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kimbx {

// 32-bit FNV-1a of a text: the port ID of an adapter is this hash of its USB serial number
// ("sn:" and the number); of the serial number and its bus and port path ("sn:A1@usb:1-2.3")
// when other adapters attached have the same serial number; of the path alone ("usb:1-2.3")
// when it has none.
std::uint32_t fnv1a32(const std::string& text);

// One driver may serve several threads at once, each with adapters of its own: the list and the
// set of open handles are kept under a lock, which no call holds while it talks to a chip. Each
// handle has a libftdi context (and with it a libusb context) of its own, so that the transfers
// of different handles run side by side.
class UsbFtdi : public FtdiApi {
public:
    explicit UsbFtdi(Clock& clock) : clock_(clock) {}
    ~UsbFtdi() override;

    FtStatus CreateDeviceInfoList(std::uint32_t& n) override;
    FtStatus GetPortId(std::uint32_t index, std::uint32_t& portId) override;
    FtStatus GetDeviceInfoDetail(std::uint32_t index, std::string& serialNumber,
                                 std::string& description) override;
    FtStatus GetLocation(std::uint32_t index, std::string& location) override;
    FtStatus Open(int index, FtHandle& handle) override;
    FtStatus Close(FtHandle handle) override;
    FtStatus SetBaudRate(FtHandle handle, std::uint32_t baud) override;
    FtStatus SetDataCharacteristics(FtHandle handle, std::uint8_t wordLength, std::uint8_t stopBits,
                                    std::uint8_t parity) override;
    FtStatus SetFlowControl(FtHandle handle, std::uint16_t flow, std::uint8_t xon,
                            std::uint8_t xoff) override;
    FtStatus SetTimeouts(FtHandle handle, std::uint32_t readMs, std::uint32_t writeMs) override;
    FtStatus Write(FtHandle handle, const std::uint8_t* buffer, std::uint32_t n,
                   std::uint32_t& written) override;
    FtStatus Read(FtHandle handle, std::uint8_t* buffer, std::uint32_t n,
                  std::uint32_t& got) override;
    FtStatus GetStatus(FtHandle handle, std::uint32_t& rxQueue, std::uint32_t& txQueue,
                       std::uint32_t& events) override;
    FtStatus Purge(FtHandle handle, unsigned mask) override;
    FtStatus GetBitMode(FtHandle handle, std::uint8_t& pins) override;
    FtStatus SetBitMode(FtHandle handle, std::uint8_t value, std::uint8_t mode) override;

private:
    struct Found {
        std::uint32_t portId;
        std::string key; // serial number or bus/port path, to find the device again
        std::string serialNumber, description;
        std::string location; // bus and port path, "1-2.3"
    };
    struct Port;
    // The open port behind a handle, or nullptr. The port stays valid while its own thread uses
    // it: only that thread closes it.
    Port* port(FtHandle handle);

    Clock& clock_;
    std::mutex mutex_; // found_ and open_
    std::vector<Found> found_;
    std::vector<Port*> open_;
};

} // namespace kimbx
