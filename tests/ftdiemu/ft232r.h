// The emulated FT232R: its USB side (vendor requests, bulk packets with the modem-status
// bytes, the latency timer, its buffers), its UART on the half-duplex line to the simulated
// sensor, and its CBUS pins. Results are libusb's: byte counts, 0, or LIBUSB_ERROR codes.
#pragma once

#include "ftdiemu/ftdiemu.h"

#include <deque>
#include <functional>

namespace kimbx::ftdiemu {

class Ft232r : public Chip {
public:
    Ft232r(const ChipSetup& setup, std::uint8_t address, std::function<Clock&()> clock,
           std::function<void(const std::string&)> log);

    const ChipSetup& setup() const { return setup_; }
    std::uint8_t address() const { return address_; }
    bool present() const { return present_; }

    // The kernel's serial driver and the one claim of the interface.
    bool kernelAttached = true;
    const void* claimedBy = nullptr;

    // USB operations of the host
    int control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                std::uint16_t index, unsigned char* data, std::uint16_t length, unsigned timeoutMs);
    int bulkOut(const unsigned char* data, int length, int* transferred, unsigned timeoutMs);
    int bulkIn(unsigned char* data, int length, int* transferred, unsigned timeoutMs);
    // The emulator's clock changes from one that reads `from` to one that reads `to`: the chip's
    // times move along.
    void rebase(std::int64_t from, std::int64_t to);
    // Called when the interface is released or the chip reset: bytes still to be sent.
    int unsentBytes();
    void note(const std::string& event);

    // Chip
    sim::SimSensor& sensor() override { return sensor_; }
    std::vector<std::string> events() const override { return events_; }
    void clearEvents() override { events_.clear(); }
    double baud() const override { return baud_; }
    std::uint8_t pins() const override { return pins_; }
    bool kernelDriverAttached() const override { return kernelAttached; }
    int dataPackets() const override { return dataPackets_; }
    int statusOnlyPackets() const override { return statusOnlyPackets_; }
    int statusPolls() const override { return statusPolls_; }
    void unplug() override;
    void unplugAfterReading(int bytes) override { unplugAfter_ = bytes; }
    void setStalled(bool stalled) override { stalled_ = stalled; }
    void setAnswerGapUs(std::int64_t gapUs) override { answerGapUs_ = gapUs; }
    void setTransmitterHeld(bool held) override { held_ = held; }

private:
    // The start of a bulk transfer at the present time t: its deadline from the time-out, or an
    // error to return at once (the chip is gone, or stalled and the time-out has passed).
    int startTransfer(unsigned timeoutMs, std::int64_t& t, std::int64_t& deadline);
    struct Timed {
        std::uint8_t byte;
        std::int64_t us; // ready to start (outgoing) or arrival at the receiver
    };

    Clock& clock() { return clock_(); }
    std::int64_t now() { return clock().nowUs(); }
    // Runs the line up to time t: bytes start on the wire when it is free, the sensor hears and
    // answers, bytes arrive in the receive buffer.
    void advanceTo(std::int64_t t);
    // Wire time of one byte of the chip's own frame, and of the sensor's (2400 baud 8N1).
    std::int64_t chipByteUs() const;
    static std::int64_t sensorByteUs();
    bool matchesSensor() const; // 2400 baud (within 3 %) and 8N1
    bool transmitterRuns() const {
        return !held_ && flow_ != Flow::RtsCts && flow_ != Flow::DtrDsr;
    }
    bool transmitterEmpty(std::int64_t t) const { return txFifo_.empty() && txBusyUntilUs_ <= t; }
    std::uint8_t lineStatus(std::int64_t t);
    void setDivisor(std::uint16_t value, std::uint16_t index);
    void setLine(std::uint16_t value);
    void setFlow(std::uint16_t index);
    void setBitMode(std::uint16_t value);
    void purgeReceive();
    void purgeTransmit();
    std::string lineText() const;

    ChipSetup setup_;
    std::uint8_t address_;
    std::function<Clock&()> clock_;
    std::function<void(const std::string&)> log_;
    sim::SimSensor sensor_;
    std::vector<std::string> events_;
    bool present_ = true;

    // UART settings (the chip starts at 9600 baud 8N1)
    double baud_ = 0;
    double lineBaud_ = 9600;
    int dataBits_ = 8;
    int parity_ = 0;   // 0 none, 1 odd, 2 even, 3 mark, 4 space
    int stopBits_ = 0; // 0 one, 1 one and a half, 2 two
    bool break_ = false;
    enum class Flow { Off, RtsCts, DtrDsr, XonXoff } flow_ = Flow::Off;
    bool unreadableNoted_ = false;

    // Bit mode and pins
    std::uint8_t bitMode_ = 0;
    std::uint8_t pins_ = 0x0F;
    std::uint8_t latencyMs_ = 16;

    // The line and the buffers
    static constexpr std::size_t kTxBuffer = 128;
    static constexpr std::size_t kRxBuffer = 256;
    static constexpr int kPacket = 64;
    std::deque<Timed> txFifo_;    // written by the host, not yet on the wire
    std::deque<Timed> sensorOut_; // the sensor's answer, not yet on the wire
    std::deque<Timed> inFlight_;  // on the wire towards the chip's receiver
    std::deque<std::uint8_t> rx_; // received, for the host
    std::int64_t lineFreeUs_ = 0;
    std::int64_t txBusyUntilUs_ = 0;
    std::int64_t lastPacketUs_ = 0;
    bool overrun_ = false;
    bool framingError_ = false;

    // Faults and counts
    bool stalled_ = false;
    bool held_ = false;
    std::int64_t answerGapUs_ = 0;
    int unplugAfter_ = -1;
    int dataPackets_ = 0;
    int statusOnlyPackets_ = 0;
    int statusPolls_ = 0;
};

} // namespace kimbx::ftdiemu
