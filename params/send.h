// Sending the parameter block with verification: the 24 bytes as EEPROM write frames
// [value, address, sum] to the addresses 0-23, each with its echo and no other answer, 450 ms,
// then a check readout that takes nothing over. The sensor must then hold every byte that was
// sent, apart from bytes 4-7 (carried values the sensor may keep as it likes); otherwise the
// whole block is sent again, three transfers at most. After a verified transfer a last readout
// shows what the sensor now holds.
#pragma once

#include "link/link.h"
#include "params/parameter_block.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kimbx {

constexpr int kSendAttempts = 3;
constexpr unsigned kSendSettleMs = 450;

// Bytes 4-7 are not compared.
bool ComparedByte(int index);
// "Adr:%d Send:%d Read:%d" for every compared byte that the answer's block does not hold.
std::vector<std::string> BlockDifferences(const ParameterBlock& sent, const std::uint8_t* answer);

// What a front end does during the transfer. attemptStarts and checkReadout are required.
struct SendSteps {
    // A transfer begins: the block to send (the window packs its controls into it).
    std::function<ParameterBlock()> attemptStarts;
    std::function<void(int index)> byteSent; // after the echo of byte index
    // The check readout that takes nothing over: its 75-byte answer, or nullptr when it failed.
    std::function<const std::uint8_t*()> checkReadout;
    // Whether the last readout succeeded, for the outcome when no transfer could be made.
    std::function<bool()> lastReadoutSucceeded;
    // After "Die Einstellungen wurden übertragen!": the readout that shows the sensor's state.
    std::function<void()> finalReadout;
};

enum class SendResult {
    Sent,          // "Die Einstellungen wurden übertragen!"
    ReadoutFailed, // "Fehler beim Auslesen der Einstellungen!"
    Differs,       // "Fehler beim Übertragen der Einstellungen!" and the differences
    Stopped,       // the link's stop request came between two frames; nothing more was sent
};

// The transfer on the adapter as it is after EnsureAdapterOpen (the caller runs it first): an
// adapter that is not open makes each transfer fail at once. Each transfer empties the log and
// logs "Übertrage die Einstellungen...", then "Prüfe die Übertragung..." before the check; with
// byte traces on, a successful check empties the log and lists "Send:%d - Read:%d" for all 24.
SendResult SendParameterBlock(Link& link, const SendSteps& steps);

} // namespace kimbx
