// Simulated FTDI adapters, each with a simulated sensor behind it. The line is half-duplex:
// every byte written comes back as an echo after its wire time (10 bits at the set baud
// rate), followed by the sensor's answer; reads wait on the clock up to the read time-out.
#pragma once

#include "platform/clock.h"
#include "platform/ftdi_api.h"
#include "sim/sim_sensor.h"

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kimbx::sim {

class SimAdapter {
public:
    SimAdapter(std::uint32_t portId, std::uint32_t seed) : portId(portId), sensor(seed) {}

    std::uint32_t portId;
    SimSensor sensor;
    std::string serialNumber = "KIMBXSIM"; // as the adapter's USB strings tell them
    std::string description = "KIMBX simulated adapter";
    std::string location; // where it sits on the (simulated) bus; empty: the driver cannot tell

    // Fault injection
    std::atomic<bool> unplugged = false; // gone from the bus; calls on an open handle fail
    bool portIdFails = false;            // its port ID cannot be read
    bool openFails = false;              // opening it fails
    bool openThrows = false;             // opening it throws std::runtime_error
    bool getStatusFails = false;         // the status call fails
    bool bitModeFails = false;           // reading or setting the CBUS pins fails
    int shortWrites = 0;                 // the next writes send one byte less than asked
    int wrongEchoes = 0;                 // the next written bytes echo inverted
    int txBusyPolls = 0;    // status calls that still report bytes in the transmit queue
    bool noSensor = false;  // nothing answers on the line: only the echo comes back
    int unplugAtBlock = -1; // pulled out once the boot loader has taken this block frame

    // Inspection
    bool isOpen = false;
    std::uint8_t pinLevels = 0x0F;
    std::uint32_t baud = 0;
    std::uint32_t readTimeoutMs = 0;

private:
    friend class SimFtdi;
    struct Pending {
        std::uint8_t byte;
        std::int64_t atUs;
    };
    std::deque<Pending> rx_;
    std::int64_t lineFreeUs_ = 0;
};

// Adapters are added before the driver is shared; then several threads may each use adapters
// of their own (the list and the opening are taken under the list's lock).
class SimFtdi : public FtdiApi {
public:
    explicit SimFtdi(Clock& clock) : clock_(clock) {}

    SimAdapter& addAdapter(std::uint32_t portId, std::uint32_t seed = 1);
    std::size_t adapterCount() const { return adapters_.size(); }
    SimAdapter& adapter(std::size_t i) { return *adapters_.at(i); }

    // Wire time of one byte (start, 8 data bits, stop) in microseconds.
    static std::int64_t byteTimeUs(std::uint32_t baud);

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
    // The open adapter behind a handle, or nullptr (bad handle); status says why.
    SimAdapter* usable(FtHandle handle, FtStatus& status);
    std::vector<SimAdapter*> present();
    void send(SimAdapter& a, std::uint8_t byte, std::int64_t startUs, bool fromHost);

    Clock& clock_;
    std::vector<std::unique_ptr<SimAdapter>> adapters_;
    std::vector<SimAdapter*> listed_; // the list built by CreateDeviceInfoList
};

} // namespace kimbx::sim
