// The dialogues that open and close a session with the sensor, and the version query:
//
//   connect     pins into the configuration dialogue (pin 3 low, pin 2 low, 500 ms, pin 3 high,
//               pin 2 high, 250 ms, pin 3 low), purge, 50 ms, F0 FF EF, echo, 5-byte identity
//               answer (firmware, ID high, ID low, required manager version, sum); then 250 ms,
//               the readout, 250 ms, the version query
//   disconnect  pins into the operating mode (pin 3 low, pin 2 low, 500 ms, pin 2 high); no byte
//               is sent
//   version     02 FF 01, echo, the 5-byte identity answer, purge
//
// Plain functions on a Link: the window and the command line compose the same ones, each adding
// what it shows between the steps.
#pragma once

#include "link/link.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kimbx {

// The program's version 2.50.1, and the manager generation a sensor must ask for (25 = V2.5).
constexpr int kVersionMajor = 2;
constexpr int kVersionMinor = 50;
constexpr int kVersionRelease = 1;
constexpr int kRequiredByteForThisManager = 25;
// "2.50.1"
std::string ProgramVersionText();

// The identity answer's contents.
struct Identity {
    std::uint8_t firmware = 0; // tens = major, units = minor (13 = V1.3)
    std::uint16_t id = 0;
    std::uint8_t required = 0; // the manager version the sensor requires, in tenths
};
Identity DecodeIdentity(const std::uint8_t* answer5);
// This manager fits a sensor that requires V2.5.
inline bool ManagerFits(const Identity& who) {
    return who.required == kRequiredByteForThisManager;
}

// The pin sequence into the configuration dialogue, then the purge of both queues. Answers
// whether every pin call succeeded (a failure is not reported; the sequence goes on).
bool EnterConfiguration(Link& link);

enum class IdentityResult {
    NoAnswer, // fewer than 5 bytes: "NICHT verbunden(1) !"
    BadSum,   // "NICHT verbunden(2) !"
    Connected // "Mit Gerät verbunden. ID: %d"
};
// 50 ms, F0 FF EF, echo, 5 bytes, and the verdict in the log. With byte traces on, the log is
// emptied first and the four payload bytes are traced ("#%d -> 0x%02X (%d)").
IdentityResult RequestIdentity(Link& link, Identity& who);

// What a front end does between the connect's steps; each may be empty.
struct ConnectSteps {
    std::function<void(bool enabled)> input;        // off during the pins, on again after them
    std::function<void(const Identity&)> connected; // the sensor answered: show who it is
    std::function<void()> readout;                  // the quiet readout
    std::function<void()> version;                  // the version query
};
enum class ConnectResult { NoAdapter, NoAnswer, BadSum, Connected, Stopped };
// The whole connect: EnsureAdapterOpen (no adapter: nothing else happens), the pins, the
// identity, 250 ms, the readout, 250 ms, the version query. Stopped when the link's stop
// request came between two steps (the sensor is then in its configuration dialogue).
ConnectResult Connect(Link& link, const ConnectSteps& steps, Identity* who = nullptr);

// The pin sequence into the operating mode and its log line: "Verbindung getrennt, Gerät im
// Betriebsmodus !" when every pin call succeeded, else the standard report of a missing answer.
// True when the pins were set. The adapter must be open; it stays open.
bool ReturnToOperation(Link& link);

enum class VersionResult {
    NoAdapter, // nothing sent
    NoAnswer,  // standard report, no beep
    BadSum,    // standard report with the exclamation beep
    Valid      // "Gerät V%d.%d" and the compatibility line
};
// EnsureAdapterOpen; 02 FF 01, echo, 5 bytes, the report, purge.
VersionResult QueryVersion(Link& link, Identity& who);

} // namespace kimbx
