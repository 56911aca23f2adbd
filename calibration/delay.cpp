/*
 * Packs and unpacks the three 2-bit delay codes of EEPROM byte 11, runs the four-try sweep through
 * the host's callbacks, reads each try's channel ranges out of a readout answer, picks the
 * narrowest code per channel and formats the table. SweepDelays fills a DelayTries, which
 * MeasureTry fills per try and AnyMeasured, ChooseDelays and DelayTable then read. RestoreDelays
 * stands apart and is used after a sweep whose result is not kept.
 */
#include "calibration/delay.h"

#include "eeprom/eeprom_access.h"
#include "params/parameter_block.h"
#include "platform/i18n.h"

#include <cstdlib>

namespace kimbx {

namespace {

// This is both the catalogue key and the fallback format. Its four conversions receive c + 5, the
// two ends and the difference.
constexpr const char* kTableLine = "%d,5us Max:%d  Max:%d  Diff:%i";

// The format with every conversion after the first one replaced by "-".
std::string DashesAfterFirst(const std::string& format) {
    std::string out;
    int conversions = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        std::size_t end = i + 1;
        // "%%" is copied as it stands, so it stays a literal percent sign and is not counted as a
        // conversion.
        if (end < format.size() && format[end] == '%') {
            out += "%%";
            i = end;
            continue;
        }
        // The scan runs up to the conversion letter, so flags, width and length such as "%-5d" or
        // "%ld" are kept or dropped whole.
        while (end < format.size() &&
               std::string_view("diouxXeEfFgGaAcspn").find(format[end]) == std::string_view::npos)
            ++end;
        // The untranslated line "%d,5us Max:%d  Max:%d  Diff:%i" becomes "%d,5us Max:-  Max:-
        // Diff:-". Only the one argument c + 5 that the unmeasured line passes remains.
        if (conversions++ == 0)
            out += format.substr(i, end - i + 1);
        else
            out += '-';
        i = end;
    }
    return out;
}

} // namespace

std::uint8_t PackedDelay(int code) {
    return PackDelays({code, code, code});
}

std::uint8_t PackDelays(const DelayCodeSet& codes) {
    // Masking with & 3 keeps each code inside its two bits, and bits 6-7 stay 0. For example, code
    // 2 everywhere gives 2 | 8 | 32 = 42 (0x2A).
    return static_cast<std::uint8_t>((codes[0] & 3) | (codes[1] & 3) << 2 | (codes[2] & 3) << 4);
}

DelayCodeSet DelayCodes(std::uint8_t packed) {
    return {packed & 3, (packed >> 2) & 3, (packed >> 4) & 3};
}

DelayTry MeasureTry(const std::uint8_t* answer75) {
    DelayTry t;
    t.measured = true;
    for (int n = 0; n < kChannels; ++n) {
        // Each channel's values lie 6 bytes apart: channel 0 at offsets 32 and 34, channel 2 at 44
        // and 46.
        t.first[n] = Word(answer75, 32 + 6 * n);
        t.second[n] = Word(answer75, 34 + 6 * n);
        // The difference is signed and is negative when the second value is below the first;
        // ChooseDelays compares absolute values.
        t.diff[n] = t.second[n] - t.first[n];
    }
    return t;
}

bool AnyMeasured(const DelayTries& tries) {
    for (const DelayTry& t : tries)
        if (t.measured) return true;
    return false;
}

DelayCodeSet ChooseDelays(const DelayTries& tries, const DelayCodeSet& before) {
    DelayCodeSet choice = before;
    for (int n = 0; n < kChannels; ++n) {
        // Above any difference of two 16-bit values, so that a measured try always counts.
        int best = 65536;
        for (int c = 0; c < kDelayCodes; ++c) {
            const DelayTry& t = tries[static_cast<std::size_t>(c)];
            // With strict <, diffs of 30, 12, 12 and 40 for codes 0-3 choose code 1.
            if (t.measured && std::abs(t.diff[n]) < best) {
                best = std::abs(t.diff[n]);
                choice[static_cast<std::size_t>(n)] = c;
            }
        }
    }
    return choice;
}

std::vector<std::string> DelayTable(const DelayTries& tries) {
    const std::string translated = _(kTableLine);
    // A translation that FormatProblem objects to is replaced by the original, so Raw never
    // receives mismatched arguments.
    const std::string format =
        FormatProblem(kTableLine, translated.c_str()).empty() ? translated : kTableLine;
    const std::string unmeasured = DashesAfterFirst(format);
    std::vector<std::string> lines;
    for (int n = 0; n < kChannels; ++n) {
        lines.push_back(Raw("CH%d:", n));
        for (int c = 0; c < kDelayCodes; ++c) {
            const DelayTry& t = tries[static_cast<std::size_t>(c)];
            lines.push_back(t.measured
                                ? Raw(format.c_str(), c + 5, t.first[n], t.second[n], t.diff[n])
                                : Raw(unmeasured.c_str(), c + 5));
        }
    }
    return lines;
}

DelayTries SweepDelays(Link& link, const DelaySweepHost& host) {
    DelayTries tries;
    for (int c = 0; c < kDelayCodes; ++c) {
        const std::uint8_t packed = PackedDelay(c);
        host.showTry(packed);
        // The write happens only when the adapter opens. The readout still runs either way, and
        // its answer alone decides whether the try counts.
        if (link.ensureOpen()) SendEepromWrite(link, packed, kDelayAddress);
        host.processEvents();
        link.sys().Sleep(500);
        const std::uint8_t* answer = host.quietReadout();
        link.sys().Sleep(500);
        host.processEvents();
        // A failed readout leaves the try unmeasured, so ChooseDelays skips it and DelayTable
        // prints dashes for it.
        if (answer) tries[static_cast<std::size_t>(c)] = MeasureTry(answer);
    }
    return tries;
}

bool RestoreDelays(Link& link, std::uint8_t before) {
    const bool restored = WriteEepromByte(link, kDelayAddress, before) == before;
    // The byte the sensor holds again, as the EEPROM editor shows it; or that it could not be
    // written back, with the byte that did not stick, as the send reports it.
    if (restored) {
        link.log(ByteLine(kDelayAddress, before));
    } else {
        link.log(_("Die Verzögerungen konnten nicht zurückgeschrieben werden!"));
        link.log(Raw("Adr:%d Send:%d Read:-", kDelayAddress, static_cast<int>(before)));
    }
    return restored;
}

} // namespace kimbx
