/*
 * Computes the 8-bit sum that closes each sensor answer and writes the standard separator and
 * error lines to a log.
 */
#include "link/frames.h"

#include "platform/i18n.h"

namespace kimbx {

std::uint8_t Sum8(const std::uint8_t* bytes, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += bytes[i];
    // E.g. 0xF0 + 0x20 = 0x110 gives 0x10.
    return static_cast<std::uint8_t>(sum & 0xFF);
}

bool AnswerSumOk(const std::uint8_t* answer, std::size_t n) {
    // Fewer than two bytes never pass.
    return n >= 2 && Sum8(answer, n - 1) == answer[n - 1];
}

std::string Separator71() {
    return std::string(71, '-');
}
std::string Separator35() {
    return std::string(35, '-');
}

void ReportNoAnswer(const LogSink& log) {
    log(Separator71());
    log(_("Keine oder falsche Antwort vom Gerät !!!"));
}

void ReportTransferError(const LogSink& log, Sys& sys) {
    log(Separator71());
    log(_("FEHLER IN DER DATENÜBERTRAGUNG !!!"));
    sys.MessageBeep(MB_ICONEXCLAMATION);
}

} // namespace kimbx
