/*
 * Sends the gain command, judges its one-byte acknowledgement, and lists the warnings for
 * potentiometer positions at a range limit. AdjustGain logs a final verdict in every case, even
 * when no adapter opened.
 */
#include "calibration/gain.h"

#include "platform/i18n.h"

namespace kimbx {

GainResult AdjustGain(Link& link) {
    GainResult result = GainResult::NoAdapter;
    if (link.ensureOpen()) {
        std::uint8_t answer[3] = {};
        link.request(CommandFrame(kCmdGain), answer);
        link.sys().Sleep(400);
        // Only exactly one byte equal to 0xEB counts. A missing byte or any other byte is a
        // transfer error.
        if (link.adapter.AdapterRead(link.handle, answer, 1) == 1 && answer[0] == kCmdGain) {
            link.log(_("-> Abgleich für Verstärkung wird ausgeführt !"));
            result = GainResult::Acknowledged;
        } else {
            ReportTransferError(link.log, link.sys());
            result = GainResult::NotAcknowledged;
        }
    }
    // This wait also runs when the adapter did not open.
    link.sys().Sleep(800);
    // Only an acknowledged adjustment is reported as done.
    link.log(result == GainResult::Acknowledged ? _("Abgleich fertig !")
                                                : _("Abgleich nicht ausgeführt !"));
    return result;
}

std::vector<std::string> PotiRangeMessages(int poti0, int poti1, int poti2) {
    std::vector<std::string> messages;
    if (poti0 == 0) messages.push_back(_("Poti0, niedrigster Wert erreicht !"));
    if (poti1 == 0) messages.push_back(_("Poti1, niedrigster Wert erreicht !"));
    if (poti2 == 0) messages.push_back(_("Poti2, niedrigster Wert erreicht !"));
    // The low tests all come first. Positions 0 for Poti0 and 200 for Poti2 give Poti0's low
    // message, then Poti2's high one.
    if (poti0 >= kPotiHighest) messages.push_back(_("Poti0, höchster Wert erreicht !"));
    if (poti1 >= kPotiHighest) messages.push_back(_("Poti1, höchster Wert erreicht !"));
    if (poti2 >= kPotiHighest) messages.push_back(_("Poti2, höchster Wert erreicht !"));
    return messages;
}

} // namespace kimbx
