/*
 * Runs the sensor readout. ReadoutAttempt sends the command, reads the fixed-length answer and
 * checks its trailing sum byte. ReadOut repeats the attempt and purges the link after each one,
 * calling the front end's hooks, until an answer is valid, a stop is requested or the attempts run
 * out.
 */
#include "params/readout.h"

#include "platform/i18n.h"

namespace kimbx {

bool ReadoutAttempt(Link& link, std::uint8_t* answer) {
    if (link.handle != 0) link.request(CommandFrame(kCmdReadout), answer);
    if (link.adapter.AdapterRead(link.handle, answer, kReadoutLength) != kReadoutLength)
        return false;
    unsigned sum = 0;
    for (int i = 0; i < kReadoutLength - 1; ++i) {
        sum += answer[i];
        if (link.verbose) link.log(Raw("Adr:%d -> 0x%02X (%d)", i, answer[i], answer[i]));
    }
    // The sum wraps to 8 bits: bytes 0-73 summing to 0x1234 need 0x34 as the last byte.
    return (sum & 0xFF) == answer[kReadoutLength - 1];
}

ReadoutResult ReadOut(Link& link, std::uint8_t* answer, const ReadoutSteps& steps) {
    for (int failed = 0; failed < kReadoutAttempts;) {
        const bool valid = ReadoutAttempt(link, answer);
        if (valid && steps.valid) steps.valid();
        if (!valid) ++failed;
        link.purge();
        if (steps.attemptDone) steps.attemptDone();
        if (valid) return ReadoutResult::Valid;
        // This is skipped after the last failure, so a stop at that point still produces the
        // failure report.
        if (failed < kReadoutAttempts && link.stopped()) return ReadoutResult::Stopped;
    }
    ReportNoAnswer(link.log);
    link.log(_("Möglicherweise falsche Version"));
    link.sys().MessageBeep(MB_ICONEXCLAMATION);
    return ReadoutResult::Failed;
}

} // namespace kimbx
