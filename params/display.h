// The texts and derived values the main window shows for a parameter block and a readout
// answer: info labels, temperature, slope values, level ranges, delays, identity.
#pragma once

#include "params/parameter_block.h"

#include <string>

namespace kimbx {

// Whole degrees Celsius of the raw temperature reading x (cubic fit, truncated toward 0).
int TemperatureC(int x);
// Channel share in percent, (P * 100 + 50) div 1023, kept in 8 bits.
int ChannelPct(int p);
// Measuring cycles in use from the status byte: 2^min(bits 5-7, 6).
int CyclesInUse(std::uint8_t status);

struct InfoTexts {
    std::string info[19]; // lblInfo1 .. lblInfo18 by number (index 9 unused)
    std::string info9[3]; // lblInfo9_0 .. lblInfo9_2
    bool staticDisplay;   // level lines shown
    int barValue;         // Chart1's bar
};

// The info labels for an answer; bkr = belt-edge control as now set in the controls.
InfoTexts MakeInfoTexts(const ReadoutAnswer& r, bool bkr);

// "V1.3" and "V2.5x" from a version byte in tenths.
std::string VersionText(int v);
std::string RequiredVersionText(int r);

// The slope value of an 8-bit slope position: bit k weighs 2^(k+1) - 1.
int SlopeValue(int n);
// "Aus", or n * 5 followed by "ms".
std::string MinTimeText(int n);
// (n + 5) followed by ",5us".
std::string WaitAcqText(int n);

struct StaticLevels {
    std::string lblMax, lblMin, lblDiff;
    bool levelsInconsistent; // switch-on range end not above switch-off range end
};
// From the offsets and the numbers shown in the slope edits.
StaticLevels MakeStaticLevels(int offMin, int slopeMin, int offMax, int slopeMax);
std::string MakeDynamicLevel(int offDyn, int slopeDyn);

} // namespace kimbx

namespace kimbx {
// "0 = default", or the code followed by " = " and its factor k / 128 in the shortest
// general format with the given decimal separator ("200 = 1.5625").
std::string TempKompText(int k, char decimalPoint = '.');
} // namespace kimbx
