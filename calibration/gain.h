// The gain adjustment: the sensor searches the positions of its three potentiometers itself
// when it receives EB FF EA, and acknowledges the command with the single byte 0xEB (no
// check byte). The program then re-takes the references and connects anew (the window's
// part), and warns when a potentiometer has ended at a limit of its useful range.
#pragma once

#include "link/link.h"

#include <string>
#include <vector>

namespace kimbx {

constexpr std::uint8_t kCmdGain = 0xEB;
// A position at or above this is the highest useful one.
constexpr int kPotiHighest = 128;

enum class GainResult {
    NoAdapter,       // the adapter could not be opened; nothing was sent
    Acknowledged,    // 0xEB came back
    NotAcknowledged, // no byte, or another one
};

// Opens the adapter; sends the command, reads the echo, waits 400 ms and reads one byte,
// logging "-> Abgleich für Verstärkung wird ausgeführt !" for the acknowledgement or the
// standard report of a damaged answer with its beep (nothing is logged without an adapter).
// Then, in every case, waits 800 ms and logs "Abgleich fertig !" when the sensor acknowledged,
// otherwise "Abgleich nicht ausgeführt !".
GainResult AdjustGain(Link& link);

// The messages for the positions read back after the adjustment, in the order of the tests:
// each potentiometer at 0 ("niedrigster Wert"), then each at 128 or above ("höchster Wert").
std::vector<std::string> PotiRangeMessages(int poti0, int poti1, int poti2);

} // namespace kimbx
