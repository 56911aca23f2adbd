// Decorator that writes every driver call with its result into the trace.
#pragma once

#include "platform/ftdi_api.h"
#include "platform/trace.h"

namespace kimbx {

// Holds the wrapped driver and the trace by reference and owns neither, so both must outlive this
// object.
class TracingFtdi : public FtdiApi {
public:
    TracingFtdi(FtdiApi& inner, Trace& trace) : inner_(inner), trace_(trace) {}

    // Each override forwards its arguments unchanged to inner_ and returns the inner status.
    FtStatus CreateDeviceInfoList(std::uint32_t& n) override;
    FtStatus GetPortId(std::uint32_t index, std::uint32_t& portId) override;
    FtStatus GetLocation(std::uint32_t index, std::string& location) override;
    // Not traced: hands out the inner driver's own lock, so code that locks the device list
    // through the decorator holds the same mutex as code using the inner driver directly.
    std::recursive_mutex& listLock() override { return inner_.listLock(); }
    FtStatus GetDeviceInfoDetail(std::uint32_t index, std::string& serialNumber,
                                 std::string& description) override;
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
    // Writes text as one trace line, with " status=<n>" added when statusAlways is set or the call
    // failed.
    void record(const std::string& text, FtStatus status, bool statusAlways = false);

    FtdiApi& inner_;
    Trace& trace_;
};

} // namespace kimbx
