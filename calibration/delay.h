// The acquisition-delay sweep. Each of the three channels waits a delay code 0..3 after the
// pulse before its first measurement; the codes share EEPROM byte 11 (bits 0-1 CH0, 2-3 CH1,
// 4-5 CH2). The sweep writes the same code to all channels (00 0B 0B, 15 0B 20, 2A 0B 35,
// 3F 0B 4A; a plain byte write, nothing but the echo comes back), reads the sensor out after
// each, and keeps per channel the code whose range (upper end minus lower end) is narrowest.
#pragma once

#include "link/link.h"

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace kimbx {

constexpr std::uint8_t kDelayAddress = 11;
constexpr int kDelayCodes = 4;
constexpr int kChannels = 3;

using DelayCodeSet = std::array<int, kChannels>; // CH0, CH1, CH2

// c + 4c + 16c: code c on all three channels.
std::uint8_t PackedDelay(int code);
std::uint8_t PackDelays(const DelayCodeSet& codes);
DelayCodeSet DelayCodes(std::uint8_t packed);

// One try of the sweep: per channel the lower and the upper end of its range and their
// difference (upper - lower, signed). A try whose readout failed has no measurement.
struct DelayTry {
    bool measured = false;
    int first[kChannels] = {};
    int second[kChannels] = {};
    int diff[kChannels] = {};
};
using DelayTries = std::array<DelayTry, kDelayCodes>;

// The channel ranges of a 75-byte readout answer (bytes 32-35, 38-41, 44-47).
DelayTry MeasureTry(const std::uint8_t* answer75);
bool AnyMeasured(const DelayTries& tries);

// Per channel the code with the smallest absolute difference; the comparison is strict, so
// among equal differences the lowest code wins. Tries without a measurement take no part; a
// channel without any measured try keeps its code from `before`.
DelayCodeSet ChooseDelays(const DelayTries& tries, const DelayCodeSet& before);

// The measured table: "CH0:", then per code c the line "%d,5us Max:%d  Max:%d  Diff:%i" (the
// format through the catalogue) with c + 5, the two ends and the difference, or with "-" in
// place of the three numbers for a try without a measurement; then CH1 and CH2. 15 lines.
std::vector<std::string> DelayTable(const DelayTries& tries);

// What the sweep needs of the window around it.
struct DelaySweepHost {
    // Parameter byte 11 and the three delay controls (with their displays) show `packed`.
    std::function<void(std::uint8_t packed)> showTry;
    // Lets pending window messages run once.
    std::function<void()> processEvents;
    // Runs the quiet readout: the answer when it succeeded, else nullptr.
    std::function<const std::uint8_t*()> quietReadout;
};

// For c = 0..3: show the try; when the adapter opens, write PackedDelay(c) to address 11 and
// read the echo; pending messages, 500 ms, quiet readout, 500 ms, pending messages; measure.
DelayTries SweepDelays(Link& link, const DelaySweepHost& host);

// After a sweep whose result was not stored: writes `before` back to address 11 with
// read-back and logs whether that worked. True when the sensor holds `before` again.
bool RestoreDelays(Link& link, std::uint8_t before);

} // namespace kimbx
