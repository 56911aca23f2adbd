// An emulated FT232R USB serial adapter at the libusb-1.0 boundary, for tests only.
//
// libkimbx_ftdiemu.so provides the libusb-1.0 functions that libftdi1 1.5 calls (device list
// and descriptors, open, claim and the kernel-driver calls, vendor control requests, bulk
// transfers). Loaded with LD_PRELOAD into the program or a test, it takes their place, so that
// the unmodified libftdi1 and the program's libftdi1 backend drive it as they would drive a
// chip on the bus. Behind each emulated chip sits the simulated sensor: it hears the bytes the
// chip puts on the half-duplex line only at 2400 baud 8N1, and it sees the four CBUS pins.
//
// The chip as the emulator models it:
//   - device descriptor vendor 0403, product 6001, release 0600 (R type), one configuration
//     with one interface and the bulk endpoints 0x81 (in) and 0x02 (out) of 64 bytes; string
//     descriptors 1 "FTDI", 2 "FT232R USB UART" and 3 the serial number (none when empty);
//   - the serial driver of the kernel holds the interface until it is detached;
//   - vendor requests: reset, modem control, flow control, baud divisor (3 MHz divided by
//     an integer plus eighths, the fraction's high bit in the index), line properties, modem
//     status, latency timer, bit mode, read pins; any other request stalls;
//   - a transmit buffer of 128 bytes and a receive buffer of 256 bytes; every bulk-in packet
//     starts with the two modem-status bytes and carries up to 62 bytes; the chip sends a full
//     packet as soon as it has 62 bytes, otherwise whatever it has (maybe nothing) when the
//     latency timer (16 ms) expires;
//   - CBUS bit-bang (mode 0x20): the high nibble of the value sets the pins' directions, the low
//     nibble the levels of the outputs; inputs read high.
//
// Time is the emulator's clock: real time, or the test's virtual clock (useClock), so that the
// latency ticks and the wire time of the bytes pass on the same clock as the program's waits.
//
// Threads: hosts in several threads may drive different chips at the same time (each libftdi
// context is a libusb context of its own); the device list and the counts are shared under a
// lock, and each chip keeps its state under a lock of its own, let go while a transfer waits on
// the clock. One chip is driven by one thread at a time; a test looks at a chip's sensor when no
// host is talking to it. The virtual clock serves one thread only (it advances to whatever its
// caller waits for): a test with several threads runs the emulator on real time.
//
// Without a test to set it up, the emulator builds its chips from the environment, at the first
// libusb_init of the process:
//   KIMBX_FTDIEMU_SERIALS  comma-separated serial numbers, one chip each, "-" for a chip without
//                          one (default one chip "KX000001"). All sit on bus 1, the k-th chip
//                          of the list (from 1) on port k of the root hub: location "1-k",
//                          port path "usb:1-k". Their sensors animate, the k-th with the seed
//                          2399 + k and the sensor ID 257 + k.
//   KIMBX_FTDIEMU_UNPLUG   comma-separated SERIAL:N ("-:N" for the chips without a serial
//                          number): every chip with that serial number disappears from the bus
//                          right after it has taken N more bytes (N >= 1) on its bulk-out endpoint,
//                          counted from the start of the process (unplugAfterReceiving). An item
//                          that names no chip or no such count is reported on standard error and
//                          ignored.
//   KIMBX_FTDIEMU_LOG      a file to append what the chips see, one line each: the serial number
//                          ("-" for none), a space and the event (see Chip), e.g.
//                          "KX000002 unplugged".
#pragma once

#include "platform/clock.h"
#include "sim/sim_sensor.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kimbx::ftdiemu {

struct ChipSetup {
    std::string serial = "KX000001";       // empty: the chip has no serial number
    std::uint8_t bus = 1;                  // USB bus number
    std::vector<std::uint8_t> ports = {1}; // port numbers from the root hub to the chip
    std::uint32_t seed = 1;                // of the simulated sensor behind it
    std::uint16_t sensorId = 258;          // the ID in the sensor's factory EEPROM
};

// One emulated chip. Its events are what the chip was asked to do, in order, one line each:
//   "open", "close", "kernel driver detached", "kernel driver attached", "interface claimed",
//   "interface released", "reset", "baud 2400" (as the divisor gives it, "baud 2403.8" with a
//   fraction), "line 8N1", "flow control off" (or "RTS/CTS", "DTR/DSR", "XON/XOFF"),
//   "bit mode 20 value F7", "purge receive", "purge transmit", "latency 16 ms", "modem control",
//   "program started 1A2B3C4D" (the sensor's boot loader started a new program: the FNV-1a of
//   its application region),
//   and the problems it notices: "sensor cannot read 9600 baud 8N1", "unsupported request 90",
//   "bulk transfer without the interface claimed", "asynchronous transfer", "wait without
//   a time-out", "released with 3 bytes not yet sent", "reset dropped 3 bytes not yet sent".
// Modem-status polls and pin reads are counted, not listed.
class Chip {
public:
    virtual ~Chip() = default;

    virtual sim::SimSensor& sensor() = 0;
    virtual std::vector<std::string> events() const = 0;
    virtual void clearEvents() = 0;

    // The chip's baud rate as its divisor gives it (0 before any divisor was set).
    virtual double baud() const = 0;
    // The CBUS levels the sensor sees (bit k = pin k).
    virtual std::uint8_t pins() const = 0;
    virtual bool kernelDriverAttached() const = 0;
    // Bulk-in packets so far: with data, and with the two status bytes only.
    virtual int dataPackets() const = 0;
    virtual int statusOnlyPackets() const = 0;
    virtual int statusPolls() const = 0;

    // Faults
    virtual void unplug() = 0;
    // The chip is pulled out right after the host has read this many more data bytes.
    virtual void unplugAfterReading(int bytes) = 0;
    // The chip is pulled out right after it has taken this many more bytes (at least one) from
    // the host on its bulk-out endpoint. The transfer that brings the last of them succeeds if
    // that byte was its last, otherwise it fails with LIBUSB_ERROR_NO_DEVICE having moved the
    // bytes taken; bytes the chip has not yet put on the line never reach the sensor.
    virtual void unplugAfterReceiving(int bytes) = 0;
    // A stalled chip answers no bulk transfer at all until the host's time-out.
    virtual void setStalled(bool stalled) = 0;
    // A slow sensor: it pauses this long before each byte of its answers.
    virtual void setAnswerGapUs(std::int64_t gapUs) = 0;
    // The transmitter holds its bytes (as with a handshake line that never comes): the
    // transmit buffer never empties.
    virtual void setTransmitterHeld(bool held) = 0;
};

class Emulator {
public:
    virtual ~Emulator() = default;

    // Removes every chip (as if all were pulled out) and starts afresh with none.
    virtual void reset() = 0;
    virtual Chip& addChip(const ChipSetup& setup) = 0;
    // The clock for latency ticks and wire time; nullptr = real time.
    virtual void useClock(Clock* clock) = 0;
    // The device list in the reverse order of plugging (the bus enumerates as it likes).
    virtual void setListReversed(bool reversed) = 0;

    // What the host holds: libusb contexts, open device handles, device references.
    virtual int contexts() const = 0;
    virtual int openHandles() const = 0;
    virtual int deviceReferences() const = 0;
    // The most transfers (of any chips) that were waiting on the clock for their answer at the
    // same time, since the last reset: more than one when hosts in several threads really run
    // side by side.
    virtual int mostTransfersWaitingAtOnce() const = 0;
};

} // namespace kimbx::ftdiemu

// The emulator's entry point, looked up with dlsym by the tests.
extern "C" kimbx::ftdiemu::Emulator* kimbx_ftdiemu();
