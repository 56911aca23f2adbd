/*
 * Turns the typed ID text into a number and writes the ID and temperature factor to the sensor's
 * EEPROM, each write checked by comparing WriteEepromByte's read-back with the byte sent. The
 * Transfer functions wrap the Write functions and add one log line per outcome, and
 * NotAnIntegerText gives the error for a text that ParseIdText rejects.
 */
#include "identity/id_transfer.h"

#include "eeprom/eeprom_access.h"
#include "platform/i18n.h"

#include <cctype>

namespace kimbx {

IdText ParseIdText(const std::string& text) {
    std::size_t i = 0, end = text.size();
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (i < end && blank(text[i])) ++i;
    while (end > i && blank(text[end - 1])) --end;
    bool negative = false;
    // The sign is consumed before the empty check, so "+" or "-" alone is no number.
    if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == end) return {};
    // Any number of digits is a number; beyond this bound it only matters that it is too big.
    constexpr long long kBound = 1'000'000'000'000LL;
    long long value = 0;
    for (; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return {};
        // Once value reaches kBound, further digits are skipped, so it stays at 10^12 or more, far
        // above kIdMax, and cannot overflow.
        if (value < kBound) value = value * 10 + (text[i] - '0');
    }
    return {true, negative ? -value : value};
}

bool IdInRange(long long id) {
    return id >= 0 && id <= kIdMax;
}

bool WriteSensorId(Link& link, int id) {
    // For id 1000 this gives high 3 and low 232.
    const int high = id / 256, low = id % 256;
    const bool highOk = WriteEepromByte(link, kIdAddressHigh, high) == high;
    // Both results are held before they are combined, so the low byte is written even when the
    // high one fails.
    const bool lowOk = WriteEepromByte(link, kIdAddressLow, low) == low;
    return highOk && lowOk;
}

TkWrite WriteTemperatureFactor(Link& link, int tk) {
    // Tested before the range check, so -1 gives NotGiven rather than Refused.
    if (tk == kNoTk) return TkWrite::NotGiven;
    if (tk < 0 || tk > 255) return TkWrite::Refused;
    return WriteEepromByte(link, kTkAddress, tk) == tk ? TkWrite::Written : TkWrite::Failed;
}

bool TransferSensorId(Link& link, int id) {
    const bool ok = WriteSensorId(link, id);
    link.log(ok ? _("Die ID wurde richtig übertragen.")
                : _("Die ID wurde nicht oder falsch übertragen!!!"));
    return ok;
}

TkWrite TransferTemperatureFactor(Link& link, int tk) {
    const TkWrite result = WriteTemperatureFactor(link, tk);
    switch (result) {
    case TkWrite::NotGiven:
        break;
    case TkWrite::Written:
        link.log(_("Temperatur TK wurde richtig übertragen."));
        break;
    case TkWrite::Failed:
        link.log(_("Temperatur TK wurde nicht oder falsch übertragen!!!"));
        break;
    case TkWrite::Refused:
        link.log(Fmt("Temperatur TK %d außerhalb des Bereichs (0..255), nicht übertragen!", tk));
        break;
    }
    return result;
}

std::string NotAnIntegerText(const std::string& text) {
    return "'" + text + "' is not a valid integer value";
}

} // namespace kimbx
