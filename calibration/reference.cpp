/*
 * Checks and logs the sensor's four-byte reference answers, ends a calibration, and logs the
 * information bytes at the top of the EEPROM. TakeReference sends the command and hands the
 * received bytes to CheckCalibrationAnswer, whose verdict it logs and returns.
 */
#include "calibration/reference.h"

#include "eeprom/eeprom_access.h"
#include "platform/i18n.h"

namespace kimbx {

CalibrationAnswer CheckCalibrationAnswer(const std::uint8_t* bytes, int count) {
    // A short answer is a transfer error before its check byte is even examined.
    if (count < kCalibrationAnswerLength || !AnswerSumOk(bytes, kCalibrationAnswerLength))
        return {ReferenceResult::TransferError, 0};
    // The value is big-endian: 0x01 0x2C gives 300.
    const auto value = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    switch (bytes[2]) {
    case 0:
        return {ReferenceResult::Taken, value};
    case 1:
        return {ReferenceResult::Rejected, value};
    // Statuses 2-255 still return the value, but TakeReference logs nothing for them.
    default:
        return {ReferenceResult::NoReport, value};
    }
}

ReferenceResult TakeReference(Link& link, Reference which) {
    const bool lower = which == Reference::Lower;
    link.log(lower ? _("-> Abgleich für unteren Referenzwert wird ausgeführt !")
                   : _("-> Abgleich für oberen Referenzwert wird ausgeführt !"));
    // The announcement is logged before this check, so it appears even when nothing is sent.
    if (!link.ensureOpen()) {
        ReportNoAnswer(link.log);
        return ReferenceResult::NoAdapter;
    }
    std::uint8_t answer[kCalibrationAnswerLength] = {};
    link.request(CommandFrame(lower ? kCmdLowerReference : kCmdUpperReference), answer);
    link.sys().Sleep(400);
    const int n = link.adapter.AdapterRead(link.handle, answer, kCalibrationAnswerLength);
    const CalibrationAnswer a = CheckCalibrationAnswer(answer, n);
    switch (a.result) {
    case ReferenceResult::TransferError:
        ReportTransferError(link.log, link.sys());
        break;
    case ReferenceResult::Taken:
        link.log(Fmt("Abgleich OK -> %d", static_cast<int>(a.value)));
        break;
    case ReferenceResult::Rejected:
        // The lower reference is refused for its distance to the upper one, and vice versa.
        link.log(lower ? Fmt("FEHLER: Differenz zu Referenz Max zu klein -> %d",
                             static_cast<int>(a.value))
                       : Fmt("FEHLER: Differenz zu Referenz Min zu klein -> %d",
                             static_cast<int>(a.value)));
        break;
    case ReferenceResult::NoReport:
    case ReferenceResult::NoAdapter:
        break;
    }
    return a.result;
}

void EndReferenceCalibration(Link& link) {
    // The purge needs an open handle; the 250 ms wait runs in either case.
    if (link.handle != 0) link.purge();
    link.sys().Sleep(250);
}

void QueryInformation(Link& link) {
    static constexpr struct {
        std::uint8_t address;
        const char* format;
    } kInfo[] = {{255, "Update: %d"},
                 {254, "Abgleich RefMax: %d"},
                 {253, "Abgleich RefMin: %d"},
                 {252, "Abgleich Poti: %d"}};
    for (const auto& info : kInfo) {
        std::uint8_t value = 0;
        // A failed read skips its line without any message.
        if (ReadEepromByte(link, info.address, value))
            link.log(Fmt(info.format, static_cast<int>(value)));
    }
}

} // namespace kimbx
