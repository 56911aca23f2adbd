/*
 * Emulates an FT232R USB serial chip whose half-duplex line reaches a simulated sensor at 2400
 * baud, answering control and bulk transfers with libusb result codes on a virtual clock. Each
 * public transfer takes mutex_, runs its Held variant to get a result and a wake time, releases
 * the lock, and only then sleeps the clock until that time. advanceTo carries the line forward:
 * bytes leave the transmit FIFO or the sensor's answer queue one at a time and reach the receive
 * buffer once their end time has passed. bulkIn packs that buffer into packets that start with two
 * status bytes, and noted events are kept for tests and an optional log.
 */
#include "ftdiemu/ft232r.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <libusb.h>
#include <limits>

namespace kimbx::ftdiemu {

namespace {

// Vendor requests of the chip (bRequest), as its host drivers send them.
enum : std::uint8_t {
    kReset = 0x00,       // value 0: reset the port; 1: purge transmit; 2: purge receive
    kModemCtrl = 0x01,   // DTR and RTS
    kFlowCtrl = 0x02,    // index high byte: 1 RTS/CTS, 2 DTR/DSR, 4 XON/XOFF
    kBaudRate = 0x03,    // divisor in value, its fraction's high bit in index bit 0
    kData = 0x04,        // value: data bits, parity << 8, stop bits << 11, break << 14
    kModemStatus = 0x05, // in: modem status and line status
    kEventChar = 0x06,
    kErrorChar = 0x07,
    kSetLatency = 0x09, // value: milliseconds
    kGetLatency = 0x0A, // in: one byte
    kSetBitMode = 0x0B, // value: pin byte, mode << 8
    kReadPins = 0x0C,   // in: one byte
};

constexpr std::uint8_t kVendorOut = 0x40;
constexpr std::uint8_t kVendorIn = 0xC0;

// Line status bits (second status byte).
constexpr std::uint8_t kDataReady = 0x01, kOverrun = 0x02, kFraming = 0x08, kThre = 0x20,
                       kTemt = 0x40;
// Modem status (first status byte): the chip reports 01 with no handshake lines asserted.
constexpr std::uint8_t kModemIdle = 0x01;

// Marks "no pending byte"; when both candidates in advanceTo are kNever, the loop stops.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// A successful control transfer returns at t + 1000 us.
constexpr std::int64_t kControlRoundTripUs = 1000;   // a control transfer takes a USB frame
// One hour in microseconds, used as the deadline when timeoutMs is 0.
constexpr std::int64_t kNoTimeoutUs = 3'600'000'000; // "forever", for a host that never gives up

// Formats the low byte as two upper-case hex digits, e.g. 0x1AB gives "AB".
std::string hex2(unsigned v) {
    char t[8];
    std::snprintf(t, sizeof t, "%02X", v & 0xFFu);
    return t;
}

} // namespace

// The sensor is seeded from setup.seed; its factory id is set and then its EEPROM is reset.
Ft232r::Ft232r(const ChipSetup& setup, std::uint8_t address, std::function<Clock&()> clock,
               std::function<void(const std::string&)> log, Waits& waits)
    : setup_(setup), address_(address), clock_(std::move(clock)), log_(std::move(log)),
      waits_(waits), sensor_(setup.seed) {
    sensor_.factoryId = setup.sensorId;
    sensor_.resetEeprom();
    // The line is free at once, and the first latency tick falls latencyMs_ after construction.
    lineFreeUs_ = txBusyUntilUs_ = lastPacketUs_ = now();
}

// The new program's application region as a 32-bit FNV-1a, so that a log tells what arrived.
void Ft232r::noteProgramStarted() {
    // FNV-1a offset basis; 16777619 below is the FNV prime.
    std::uint32_t h = 2166136261u;
    const auto& memory = sensor_.bootLoader.programMemory();
    for (std::uint32_t a = 0; a < sim::SimBootLoader::kApplicationSize; ++a) {
        h ^= memory[a];
        h *= 16777619u;
    }
    char text[48];
    std::snprintf(text, sizeof text, "program started %08X", static_cast<unsigned>(h));
    note(text);
}

// Takes no lock itself; every caller here runs with mutex_ held, so log_ is called under the lock
// too.
void Ft232r::note(const std::string& event) {
    events_.push_back(event);
    if (log_) log_(event);
}

// Returns a copy, so the caller can read it after the lock is gone.
std::vector<std::string> Ft232r::events() const {
    const std::lock_guard lock(mutex_);
    return events_;
}

void Ft232r::clearEvents() {
    const std::lock_guard lock(mutex_);
    events_.clear();
}

double Ft232r::baud() const {
    const std::lock_guard lock(mutex_);
    return baud_;
}

std::uint8_t Ft232r::pins() const {
    const std::lock_guard lock(mutex_);
    return pins_;
}

bool Ft232r::kernelDriverAttached() const {
    const std::lock_guard lock(mutex_);
    return kernelAttached;
}

int Ft232r::dataPackets() const {
    const std::lock_guard lock(mutex_);
    return dataPackets_;
}

int Ft232r::statusOnlyPackets() const {
    const std::lock_guard lock(mutex_);
    return statusOnlyPackets_;
}

int Ft232r::statusPolls() const {
    const std::lock_guard lock(mutex_);
    return statusPolls_;
}

void Ft232r::unplug() {
    const std::lock_guard lock(mutex_);
    unplugHeld();
}

// Only the first unplug changes state and notes it; later calls do nothing.
void Ft232r::unplugHeld() {
    if (!present_) return;
    present_ = false;
    note("unplugged");
}

void Ft232r::unplugAfterReading(int bytes) {
    const std::lock_guard lock(mutex_);
    // 0 unplugs at the next packet bulkIn sends, even a status-only one; a negative count turns
    // this off.
    unplugAfter_ = bytes;
}

void Ft232r::unplugAfterReceiving(int bytes) {
    const std::lock_guard lock(mutex_);
    // Zero or a negative count stores -1, which turns the unplug off.
    unplugAfterReceiving_ = bytes > 0 ? bytes : -1;
}

void Ft232r::setStalled(bool stalled) {
    const std::lock_guard lock(mutex_);
    stalled_ = stalled;
}

void Ft232r::setAnswerGapUs(std::int64_t gapUs) {
    const std::lock_guard lock(mutex_);
    answerGapUs_ = gapUs;
}

void Ft232r::setTransmitterHeld(bool held) {
    const std::lock_guard lock(mutex_);
    held_ = held;
}

// Shifts every pending timestamp by to - from, so queued bytes keep their place relative to a
// clock that was moved.
void Ft232r::rebase(std::int64_t from, std::int64_t to) {
    const std::lock_guard lock(mutex_);
    const std::int64_t shift = to - from;
    for (auto* q : {&txFifo_, &sensorOut_, &inFlight_})
        for (Timed& b : *q) b.us += shift;
    lineFreeUs_ += shift;
    txBusyUntilUs_ += shift;
    lastPacketUs_ += shift;
}

// 1 start bit, the data bits, an optional parity bit and the stop bits; 8N1 at 2400 baud is 10
// bits, 4166.7 us, rounded to 4167.
std::int64_t Ft232r::chipByteUs() const {
    const double stop = stopBits_ == 0 ? 1.0 : (stopBits_ == 1 ? 1.5 : 2.0);
    const double bits = 1.0 + dataBits_ + (parity_ ? 1.0 : 0.0) + stop;
    return std::llround(bits * 1e6 / lineBaud_);
}

std::int64_t Ft232r::sensorByteUs() {
    // Adding half the divisor rounds to the nearest microsecond: 10,001,200 / 2400 = 4167.
    return (10'000'000 + 1200) / 2400; // 10 bits at 2400 baud
}

// The sensor reads only 8 data bits with no parity, within 3 % of 2400 baud (2328 to 2472); stop
// bits are not checked.
bool Ft232r::matchesSensor() const {
    return std::fabs(lineBaud_ - 2400.0) <= 0.03 * 2400.0 && dataBits_ == 8 && parity_ == 0;
}

// Plays every line event up to t. Each turn takes the earlier of the chip's next byte and the
// sensor's next byte, and a tie goes to the sensor. A byte starts only once the line is free, and
// a sensor byte also waits answerGapUs_.
void Ft232r::advanceTo(std::int64_t t) {
    for (;;) {
        std::int64_t fromChip = kNever, fromSensor = kNever;
        if (!txFifo_.empty() && transmitterRuns())
            fromChip = std::max(lineFreeUs_, txFifo_.front().us);
        if (!sensorOut_.empty())
            fromSensor = std::max(lineFreeUs_, sensorOut_.front().us) + answerGapUs_;
        const std::int64_t start = std::min(fromChip, fromSensor);
        if (start == kNever || start > t) break;
        if (fromSensor <= fromChip) {
            // The sensor answers at once, before the host's next byte.
            const std::uint8_t byte = sensorOut_.front().byte;
            sensorOut_.pop_front();
            const std::int64_t end = start + sensorByteUs();
            lineFreeUs_ = end;
            // With line settings the sensor cannot match, the host cannot frame the sensor's byte:
            // it is dropped and a framing error is reported.
            if (matchesSensor())
                inFlight_.push_back({byte, end});
            else
                framingError_ = true;
        } else {
            const std::uint8_t byte = txFifo_.front().byte;
            txFifo_.pop_front();
            const std::int64_t end = start + chipByteUs();
            lineFreeUs_ = txBusyUntilUs_ = end;
            inFlight_.push_back({byte, end}); // the half-duplex line echoes every byte
            // The sensor hears the byte only if the settings match. Comparing its program start
            // count before and after tells whether this byte started a program.
            if (matchesSensor()) {
                const int starts = sensor_.bootLoader.programStarts();
                // The answer bytes carry the echo's end time, so they go out only after the echo
                // has finished.
                for (std::uint8_t a : sensor_.receive(byte, end)) sensorOut_.push_back({a, end});
                if (sensor_.bootLoader.programStarts() != starts) noteProgramStarted();
            } else if (!unreadableNoted_) {
                unreadableNoted_ = true;
                note("sensor cannot read " + lineText());
            }
        }
    }
    // Bytes whose end time has passed reach rx_; once it holds kRxBuffer bytes, further bytes are
    // lost and an overrun is flagged.
    while (!inFlight_.empty() && inFlight_.front().us <= t) {
        if (rx_.size() < kRxBuffer)
            rx_.push_back(inFlight_.front().byte);
        else
            overrun_ = true;
        inFlight_.pop_front();
    }
}

std::uint8_t Ft232r::lineStatus(std::int64_t t) {
    std::uint8_t s = 0;
    if (!rx_.empty()) s |= kDataReady;
    if (overrun_) s |= kOverrun;
    if (framingError_) s |= kFraming;
    if (txFifo_.empty()) s |= kThre;
    if (transmitterEmpty(t)) s |= kTemt;
    // Error bits clear on each read, so the next poll does not repeat them.
    overrun_ = framingError_ = false; // reported once
    return s;
}

int Ft232r::unsentBytes() {
    const std::int64_t t = now();
    advanceTo(t);
    // The FIFO's bytes plus one for a byte still on the line.
    return static_cast<int>(txFifo_.size()) + (txBusyUntilUs_ > t ? 1 : 0);
}

std::string Ft232r::lineText() const {
    // Baud is shown to one decimal only when it has a fraction; e.g. 2400, 8 data bits, no parity,
    // 1 stop reads "2400 baud 8N1".
    const long long tenths = std::llround(lineBaud_ * 10);
    std::string baud = std::to_string(tenths / 10);
    if (tenths % 10) baud += "." + std::to_string(tenths % 10);
    static const char parity[] = "NOEMS";
    const char* stop = stopBits_ == 0 ? "1" : (stopBits_ == 1 ? "1.5" : "2");
    // Parity codes 5 to 7 are clamped and shown as S.
    return baud + " baud " + std::to_string(dataBits_) + parity[std::min(parity_, 4)] + stop;
}

// Divisor of the 3 MHz baud clock: 14 bits of integer and a fraction in eighths, coded as
// 0 = 0, 1 = 1/2, 2 = 1/4, 3 = 1/8, 4 = 3/8, 5 = 5/8, 6 = 3/4, 7 = 7/8; its two low code bits
// are value bits 14 and 15, its high bit index bit 0. Divisors 0 and 1 mean 3 and 2 MBaud.
void Ft232r::setDivisor(std::uint16_t value, std::uint16_t index) {
    // Maps each fraction code to eighths, e.g. code 1 (1/2) to 4 and code 3 (1/8) to 1.
    static const int eighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    const int whole = value & 0x3FFF;
    const int code = (value >> 14) | ((index & 1) << 2);
    // E.g. value 0x04E2 with index 0: whole 1250, code 0, divisor8 10000, and 24 MHz / 10000 =
    // 2400 baud (3 MHz / 1250).
    const long divisor8 = whole * 8L + eighths[code];
    if (divisor8 == 0)
        lineBaud_ = 3'000'000;
    else if (divisor8 == 8)
        lineBaud_ = 2'000'000;
    else
        lineBaud_ = 24'000'000.0 / static_cast<double>(divisor8);
    // baud_ mirrors lineBaud_ for the locked getter baud().
    baud_ = lineBaud_;
    // A new rate may be readable again, so the next unreadable byte is noted afresh.
    unreadableNoted_ = false;
    const long long tenths = std::llround(lineBaud_ * 10);
    std::string text = "baud " + std::to_string(tenths / 10);
    if (tenths % 10) text += "." + std::to_string(tenths % 10);
    note(text);
}

void Ft232r::setLine(std::uint16_t value) {
    dataBits_ = value & 0xFF;
    parity_ = (value >> 8) & 0x07;
    stopBits_ = (value >> 11) & 0x03;
    break_ = (value >> 14) & 1;
    unreadableNoted_ = false;
    std::string text = lineText();
    // Keeps only the part after "baud ", so the note shows the framing without the rate.
    note("line " + text.substr(text.find("baud ") + 5) + (break_ ? " break" : ""));
}

void Ft232r::setFlow(std::uint16_t index) {
    // Only the exact values 1, 2 and 4 select a mode; any other high byte, a combination included,
    // turns flow control off.
    switch (index >> 8) {
    case 0x01:
        flow_ = Flow::RtsCts;
        note("flow control RTS/CTS");
        break;
    case 0x02:
        flow_ = Flow::DtrDsr;
        note("flow control DTR/DSR");
        break;
    case 0x04:
        flow_ = Flow::XonXoff;
        note("flow control XON/XOFF");
        break;
    default:
        flow_ = Flow::Off;
        note("flow control off");
        break;
    }
}

void Ft232r::setBitMode(std::uint16_t value) {
    const std::uint8_t pinByte = value & 0xFF;
    bitMode_ = static_cast<std::uint8_t>(value >> 8);
    note("bit mode " + hex2(bitMode_) + " value " + hex2(pinByte));
    // In mode 0x20 the high nibble is the direction mask (1 = output) and the low nibble the
    // output levels. E.g. 0x31: pin 0 drives 1, pin 1 drives 0, and input pins 2 and 3 read high,
    // giving 0x0D.
    if (bitMode_ == 0x20) {
        const std::uint8_t direction = pinByte >> 4;
        // Pins configured as inputs read high.
        pins_ = static_cast<std::uint8_t>((pinByte & direction & 0x0F) | (~direction & 0x0F));
    } else if (bitMode_ == 0x00) {
        pins_ = 0x0F; // back to their EEPROM functions: the sensor sees them as released
    }
    // The sensor is given pins_ on every bit mode request, including modes that leave pins_
    // unchanged.
    sensor_.setPins(pins_);
}

// Only bytes already received are cleared; bytes still in flight arrive later, and a framing error
// stays pending.
void Ft232r::purgeReceive() {
    rx_.clear();
    overrun_ = false;
}

// A byte already on the line is not recalled: txBusyUntilUs_ and its echo stay.
void Ft232r::purgeTransmit() {
    txFifo_.clear();
}

// The last argument, a time-out, is not used. The lock is released before the sleep, so other
// threads can use the chip while this caller waits.
int Ft232r::control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                    std::uint16_t index, unsigned char* data, std::uint16_t length, unsigned) {
    std::int64_t wake = 0;
    int result = 0;
    {
        const std::lock_guard lock(mutex_);
        result = controlHeld(requestType, request, value, index, data, length, wake);
    }
    waitUntil(wake);
    return result;
}

int Ft232r::bulkOut(const unsigned char* data, int length, int* transferred, unsigned timeoutMs) {
    std::int64_t wake = 0;
    int result = 0;
    {
        const std::lock_guard lock(mutex_);
        result = bulkOutHeld(data, length, transferred, timeoutMs, wake);
    }
    waitUntil(wake);
    return result;
}

int Ft232r::bulkIn(unsigned char* data, int length, int* transferred, unsigned timeoutMs) {
    std::int64_t wake = 0;
    int result = 0;
    {
        const std::lock_guard lock(mutex_);
        result = bulkInHeld(data, length, transferred, timeoutMs, wake);
    }
    waitUntil(wake);
    return result;
}

void Ft232r::waitUntil(std::int64_t wake) {
    // Counts concurrent sleepers and keeps the peak in waits_.most.
    const int waiting = ++waits_.now;
    int most = waits_.most;
    // On failure compare_exchange_weak reloads most; the loop only ever raises the peak and ends
    // once it is at least this count.
    while (waiting > most && !waits_.most.compare_exchange_weak(most, waiting)) {
    }
    clock().sleepUntilUs(wake);
    --waits_.now;
}

// A chip that is gone and a request it refuses (a stall) answer at once; every other request
// after the control transfer's round trip.
int Ft232r::controlHeld(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, unsigned char* data, std::uint16_t length,
                        std::int64_t& wake) {
    const std::int64_t t = now();
    // Error returns keep wake at t, so they come back without waiting.
    wake = t;
    if (!present_) return LIBUSB_ERROR_NO_DEVICE;
    // Brings the line up to now, so status bytes and purges see its current state.
    advanceTo(t);
    int result = 0;
    if (requestType == kVendorOut) {
        switch (request) {
        case kReset:
            if (value == 0) {
                // Counted before the purge, for the note.
                const int unsent = static_cast<int>(txFifo_.size());
                note("reset");
                if (unsent) note("reset dropped " + std::to_string(unsent) + " bytes not yet sent");
                purgeReceive();
                purgeTransmit();
                // A reset also restarts the latency timer.
                lastPacketUs_ = t;
            } else if (value == 1) {
                note("purge transmit");
                purgeTransmit();
            } else if (value == 2) {
                note("purge receive");
                purgeReceive();
            } else {
                note("unsupported reset " + hex2(value));
                return LIBUSB_ERROR_PIPE;
            }
            break;
        case kModemCtrl:
            note("modem control");
            break;
        case kFlowCtrl:
            setFlow(index);
            break;
        case kBaudRate:
            setDivisor(value, index);
            break;
        case kData:
            setLine(value);
            break;
        case kEventChar:
            note("event character");
            break;
        case kErrorChar:
            note("error character");
            break;
        case kSetLatency:
            // Only the low byte is used, and 0 becomes 1 ms.
            latencyMs_ = static_cast<std::uint8_t>(std::max(1, value & 0xFF));
            note("latency " + std::to_string(latencyMs_) + " ms");
            break;
        case kSetBitMode:
            setBitMode(value);
            break;
        default:
            note("unsupported request " + hex2(request));
            return LIBUSB_ERROR_PIPE;
        }
    } else if (requestType == kVendorIn) {
        unsigned char answer[2] = {0, 0};
        int n = 0;
        switch (request) {
        case kModemStatus:
            ++statusPolls_;
            answer[0] = kModemIdle;
            answer[1] = lineStatus(t);
            n = 2;
            break;
        case kGetLatency:
            answer[0] = latencyMs_;
            n = 1;
            break;
        case kReadPins:
            answer[0] = pins_ & 0x0F;
            n = 1;
            break;
        default:
            note("unsupported request " + hex2(request));
            return LIBUSB_ERROR_PIPE;
        }
        // The answer is cut to the host's length; with null data the count is still returned.
        result = std::min<int>(n, length);
        if (data) std::copy(answer, answer + result, data);
    } else {
        note("unsupported request type " + hex2(requestType));
        return LIBUSB_ERROR_PIPE;
    }
    // Only accepted requests take the round trip.
    wake = t + kControlRoundTripUs;
    return result;
}

// Common start of both bulk transfers. A nonzero result is an error, with wake at once for a
// missing chip; a stalled chip sleeps the whole time-out before it times out.
int Ft232r::startTransfer(unsigned timeoutMs, std::int64_t& t, std::int64_t& deadline,
                          std::int64_t& wake) {
    t = now();
    wake = t;
    if (!present_) return LIBUSB_ERROR_NO_DEVICE;
    if (timeoutMs == 0) note("wait without a time-out");
    // E.g. timeoutMs 500 gives a deadline of t + 500,000 us.
    deadline = t + (timeoutMs ? std::int64_t(timeoutMs) * 1000 : kNoTimeoutUs);
    if (stalled_) {
        wake = deadline;
        return LIBUSB_ERROR_TIMEOUT;
    }
    return 0;
}

int Ft232r::bulkOutHeld(const unsigned char* data, int length, int* transferred, unsigned timeoutMs,
                        std::int64_t& wake) {
    *transferred = 0;
    std::int64_t t = 0, deadline = 0;
    if (const int error = startTransfer(timeoutMs, t, deadline, wake)) return error;
    advanceTo(t);
    int done = 0;
    while (done < length) {
        // Bytes enter the FIFO stamped with the current virtual time while there is room.
        if (txFifo_.size() < kTxBuffer) {
            txFifo_.push_back({data[done++], t});
            // Counts down per accepted byte; at zero the chip is gone. The transfer still returns
            // 0 only if that was the last byte.
            if (unplugAfterReceiving_ > 0 && --unplugAfterReceiving_ == 0) {
                // Pulled out with this byte taken: what is not yet on the line is lost.
                unplugAfterReceiving_ = -1;
                unplugHeld();
                wake = t;
                *transferred = done;
                return done < length ? LIBUSB_ERROR_NO_DEVICE : 0;
            }
            continue;
        }
        // The buffer is full: the chip takes more when the line takes its first byte.
        std::int64_t next = kNever;
        // When the FIFO is full, room appears only when a byte starts on the line. With the
        // transmitter stopped only the sensor can move the line, so the wait may run to the
        // deadline.
        if (transmitterRuns()) next = std::max(lineFreeUs_, txFifo_.front().us);
        if (!sensorOut_.empty())
            next = std::min(next, std::max(lineFreeUs_, sensorOut_.front().us) + answerGapUs_);
        if (next > deadline) {
            wake = deadline;
            // The line is advanced to the deadline, so its state matches the wake time, and
            // transferred reports the bytes taken.
            advanceTo(deadline);
            *transferred = done;
            return LIBUSB_ERROR_TIMEOUT;
        }
        // Virtual time jumps to that event; the loop then tries the FIFO again.
        t = std::max(t, next);
        advanceTo(t);
    }
    wake = t;
    *transferred = done;
    return 0;
}

int Ft232r::bulkInHeld(unsigned char* data, int length, int* transferred, unsigned timeoutMs,
                       std::int64_t& wake) {
    *transferred = 0;
    std::int64_t t = 0, deadline = 0;
    if (const int error = startTransfer(timeoutMs, t, deadline, wake)) return error;
    // Each packet starts with the modem and line status bytes, leaving kPacket - 2 bytes for data.
    const int dataPerPacket = kPacket - 2;
    int out = 0;
    for (;;) {
        advanceTo(t);
        // The latency timer expires latencyMs_ after the last packet; a full packet's worth of
        // data is sent without waiting for it.
        const bool tick = t >= lastPacketUs_ + std::int64_t(latencyMs_) * 1000;
        if (static_cast<int>(rx_.size()) >= dataPerPacket || tick) {
            // Fewer than two bytes of room cannot hold the status bytes.
            if (length - out < 2) {
                wake = t;
                *transferred = out;
                return LIBUSB_ERROR_OVERFLOW;
            }
            // The count is bounded by the received bytes, one packet's payload and the room left;
            // e.g. 10 bytes of room allow at most 8.
            int n = std::min({static_cast<int>(rx_.size()), dataPerPacket, length - out - 2});
            // An armed unplug caps the data, so the chip disappears after exactly that many bytes
            // have been read.
            if (unplugAfter_ >= 0) n = std::min(n, unplugAfter_);
            data[out++] = kModemIdle;
            data[out++] = lineStatus(t);
            for (int i = 0; i < n; ++i) {
                data[out++] = rx_.front();
                rx_.pop_front();
            }
            lastPacketUs_ = t;
            // A packet with data counts as a data packet, one without as status-only.
            ++(n ? dataPackets_ : statusOnlyPackets_);
            if (unplugAfter_ >= 0) {
                unplugAfter_ -= n;
                if (unplugAfter_ == 0) {
                    unplugAfter_ = -1;
                    wake = t;
                    *transferred = out;
                    unplugHeld();
                    return 0;
                }
            }
            // A short packet ends the transfer, and so does a full buffer.
            if (n + 2 < kPacket || length - out < kPacket) break;
            continue;
        }
        // The next moment anything can change: the latency tick, a byte's arrival, or a chip or
        // sensor byte starting.
        std::int64_t next = lastPacketUs_ + std::int64_t(latencyMs_) * 1000;
        if (!inFlight_.empty()) next = std::min(next, inFlight_.front().us);
        if (!txFifo_.empty() && transmitterRuns())
            next = std::min(next, std::max(lineFreeUs_, txFifo_.front().us));
        if (!sensorOut_.empty())
            next = std::min(next, std::max(lineFreeUs_, sensorOut_.front().us) + answerGapUs_);
        // Time moves at least 1 us, so a tick that is already due cannot spin the loop at the same
        // t.
        next = std::max(next, t + 1);
        if (next > deadline) {
            wake = deadline;
            // On time-out the line is brought to the deadline; the packets already copied stay
            // counted in transferred.
            advanceTo(deadline);
            *transferred = out;
            return LIBUSB_ERROR_TIMEOUT;
        }
        t = next;
    }
    wake = t;
    *transferred = out;
    return 0;
}

} // namespace kimbx::ftdiemu
