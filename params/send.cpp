/*
 * Sends the 24-byte parameter block as one EEPROM write per byte, waits, reads it back through the
 * front end's checkReadout and compares the bytes. Whole transfers repeat until one verifies or
 * the attempts run out. SendParameterBlock drives the loop, BlockDifferences and ComparedByte
 * decide which bytes count, and the SendSteps callbacks supply the block and the readouts. Only
 * the differences of the last failed check are logged.
 */
#include "params/send.h"

#include "eeprom/eeprom_access.h"
#include "platform/i18n.h"

namespace kimbx {

bool ComparedByte(int index) {
    return index < 4 || index > 7;
}

std::vector<std::string> BlockDifferences(const ParameterBlock& sent, const std::uint8_t* answer) {
    std::vector<std::string> differences;
    for (int j = 0; j < 24; ++j) {
        const std::uint8_t s = sent[static_cast<std::size_t>(j)];
        if (ComparedByte(j) && s != answer[j])
            differences.push_back(Raw("Adr:%d Send:%d Read:%d", j, s, answer[j]));
    }
    return differences;
}

SendResult SendParameterBlock(Link& link, const SendSteps& steps) {
    int failed = 0;
    bool done = false;
    // When the adapter stays closed and no transfer runs, this initial value alone decides the
    // outcome: ReadoutFailed, or Differs with no listed differences when the earlier readout had
    // succeeded.
    bool readoutOk = steps.lastReadoutSucceeded ? steps.lastReadoutSucceeded() : false;
    std::vector<std::string> differences;
    while (!done && failed < kSendAttempts) {
        // A closed adapter counts as a failed transfer without sending anything, so three passes
        // end the loop at once.
        if (link.handle == 0) {
            ++failed;
            continue;
        }
        link.clear();
        link.log(_("Übertrage die Einstellungen..."));
        const ParameterBlock sent = steps.attemptStarts();
        for (int j = 0; j < 24; ++j) {
            // This is checked before each byte, so a stop can end the transfer after any number of
            // the 24 bytes.
            if (link.stopped()) return SendResult::Stopped;
            SendEepromWrite(link, sent[static_cast<std::size_t>(j)], static_cast<std::uint8_t>(j));
            if (steps.byteSent) steps.byteSent(j);
        }
        link.sys().Sleep(kSendSettleMs);
        link.log(_("Prüfe die Übertragung..."));
        const std::uint8_t* answer = steps.checkReadout();
        readoutOk = answer != nullptr;
        differences.clear();
        if (!answer) {
            ++failed;
        } else {
            if (link.verbose) {
                link.clear();
                for (int j = 0; j < 24; ++j)
                    link.log(
                        Raw("Send:%d - Read:%d", sent[static_cast<std::size_t>(j)], answer[j]));
            }
            differences = BlockDifferences(sent, answer);
            if (differences.empty())
                done = true;
            else
                ++failed;
        }
        if (!done && failed < kSendAttempts && link.stopped()) return SendResult::Stopped;
    }
    // Only the last check counts here, and a failed readout wins over any differences.
    if (!readoutOk) {
        link.log(_("Fehler beim Auslesen der Einstellungen!"));
        return SendResult::ReadoutFailed;
    }
    if (!done) {
        link.log(_("Fehler beim Übertragen der Einstellungen!"));
        for (const std::string& d : differences) link.log(d);
        return SendResult::Differs;
    }
    link.log(_("Die Einstellungen wurden übertragen!"));
    if (steps.finalReadout) steps.finalReadout();
    return SendResult::Sent;
}

} // namespace kimbx
