// The emulated FT232R: its USB side (vendor requests, bulk packets with the modem-status
// bytes, the latency timer, its buffers), its UART on the half-duplex line to the simulated
// sensor, and its CBUS pins. Results are libusb's: byte counts, 0, or LIBUSB_ERROR codes.
//
// Each chip keeps its state under a lock of its own, so that hosts in different threads drive
// different chips at the same time. A transfer works out under the lock what the chip does up to
// the moment it answers, and waits for that moment on the clock with the lock let go (a test's
// clock hook may then look at the chip). The members the emulator's libusb side touches itself
// (the kernel driver, the claim, note, unsentBytes) want the chip held (hold()).
#pragma once

#include "ftdiemu/ftdiemu.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

namespace kimbx::ftdiemu {

// The transfers of all chips that wait on the clock right now, and the most that did at once.
struct Waits {
    std::atomic<int> now = 0;
    std::atomic<int> most = 0;
};

class Ft232r : public Chip {
public:
    Ft232r(const ChipSetup& setup, std::uint8_t address, std::function<Clock&()> clock,
           std::function<void(const std::string&)> log, Waits& waits);

    const ChipSetup& setup() const { return setup_; }
    std::uint8_t address() const { return address_; }
    bool present() const { return present_; }
    std::unique_lock<std::mutex> hold() const { return std::unique_lock(mutex_); }

    // The kernel's serial driver and the one claim of the interface (with the chip held).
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
    // With the chip held: bytes still to be sent (when the interface is released).
    int unsentBytes();
    // With the chip held: one more event.
    void note(const std::string& event);
    void noteProgramStarted();

    // Chip
    sim::SimSensor& sensor() override { return sensor_; }
    std::vector<std::string> events() const override;
    void clearEvents() override;
    double baud() const override;
    std::uint8_t pins() const override;
    bool kernelDriverAttached() const override;
    int dataPackets() const override;
    int statusOnlyPackets() const override;
    int statusPolls() const override;
    void unplug() override;
    void unplugAfterReading(int bytes) override;
    void unplugAfterReceiving(int bytes) override;
    void setStalled(bool stalled) override;
    void setAnswerGapUs(std::int64_t gapUs) override;
    void setTransmitterHeld(bool held) override;

private:
    // The transfers with the chip held: `wake` receives the time at which the host has the answer.
    int controlHeld(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                    std::uint16_t index, unsigned char* data, std::uint16_t length,
                    std::int64_t& wake);
    int bulkOutHeld(const unsigned char* data, int length, int* transferred, unsigned timeoutMs,
                    std::int64_t& wake);
    int bulkInHeld(unsigned char* data, int length, int* transferred, unsigned timeoutMs,
                   std::int64_t& wake);
    void unplugHeld();
    // Without the chip held: the host has the transfer's answer at time `wake`.
    void waitUntil(std::int64_t wake);
    // The start of a bulk transfer at the present time t: its deadline from the time-out, or an
    // error to return (the chip is gone, or stalled: it answers at the deadline, wake).
    int startTransfer(unsigned timeoutMs, std::int64_t& t, std::int64_t& deadline,
                      std::int64_t& wake);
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
    Waits& waits_;
    mutable std::mutex mutex_; // everything below
    sim::SimSensor sensor_;
    std::vector<std::string> events_;
    std::atomic<bool> present_ = true; // read without the chip held (the device list)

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
    int unplugAfter_ = -1;          // data bytes to the host before the chip is pulled out
    int unplugAfterReceiving_ = -1; // bytes from the host before the chip is pulled out
    int dataPackets_ = 0;
    int statusOnlyPackets_ = 0;
    int statusPolls_ = 0;
};

} // namespace kimbx::ftdiemu
