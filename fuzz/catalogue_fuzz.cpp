// libFuzzer target for the message catalogue. The first byte chooses:
//   even: the rest is a MO file. Its check on the bytes and through the file reader (a memfd)
//         must agree; a sound catalogue's entries are read, the translations the program would
//         refuse are found, and every translation it would take is formatted with the program's
//         formats that it fits;
//   odd:  the rest is a translation of one of the program's formats ((byte >> 1) picks it),
//         checked and formatted with the program's own arguments.
// Whatever a translation holds, formatting it stays within a log line per placeholder: a
// translation that is refused is formatted as the German format.
#include "fuzz/fuzz_support.h"
#include "platform/i18n.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kFormats = 7;

// Formats with the program's formats and arguments: kind 0..6.
std::string Format(int which, const char* translated) {
    const std::string t = translated;
    switch (which) {
    case 0:
        return kimbx::FormatTranslated("Block %d von %d", t, 3, 232);
    case 1:
        return kimbx::FormatTranslated("%d. port-ID: %lu", t, 1, 4294967295ul);
    case 2:
        return kimbx::FormatTranslated("Fehler: %s", t, "Unbekannte Blockantwort");
    case 3:
        return kimbx::FormatTranslated("DACLin.:%d(%2.2fV)", t, 600, 5.87);
    case 4:
        return kimbx::FormatTranslated("Mit Gerät verbunden. ID: %d", t, -65535);
    case 5:
        return kimbx::FormatTranslated("%d Einträge", t, 2147483647);
    default:
        return kimbx::FormatTranslated("%d,5us Max:%d  Max:%d  Diff:%i", t, 5, 1, -2, 3);
    }
}
const char* const kFormatText[kFormats] = {"Block %d von %d",
                                           "%d. port-ID: %lu",
                                           "Fehler: %s",
                                           "DACLin.:%d(%2.2fV)",
                                           "Mit Gerät verbunden. ID: %d",
                                           "%d Einträge",
                                           "%d,5us Max:%d  Max:%d  Diff:%i"};

// The translation formatted for the format: bounded when it is taken, the German text when not.
void FormatChecked(int which, const char* translated) {
    const std::string out = Format(which, translated);
    if (kimbx::FormatProblem(kFormatText[which], translated).empty()) {
        // No placeholder writes more than its bound, with the longest argument and a sign.
        std::size_t percents = 0;
        for (const char* p = translated; *p; ++p) percents += *p == '%';
        FUZZ_CHECK(out.size() <= std::strlen(translated) + percents * (kimbx::kMaxFieldWidth + 32));
    } else {
        FUZZ_CHECK(out == Format(which, kFormatText[which]));
    }
}

void FuzzCatalogue(const std::string& bytes) {
    const bool sound = kimbx::CatalogueBytesAreSound(bytes);
    const kimbx::fuzz::MemFile file(bytes);
    if (!file.path().empty()) FUZZ_CHECK(kimbx::CatalogueIsSound(file.path()) == sound);
    const std::vector<kimbx::CatalogueEntry> entries = kimbx::CatalogueEntries(bytes);
    if (!sound) {
        FUZZ_CHECK(entries.empty());
        return;
    }
    std::uint32_t n;
    std::memcpy(&n, bytes.data() + 8, 4);
    if (bytes[0] == '\x95') n = __builtin_bswap32(n);
    FUZZ_CHECK(entries.size() == n);
    const auto refused = kimbx::RefusedEntries(bytes);
    FUZZ_CHECK(refused.size() <= entries.size());
    for (const auto& [msgid, problem] : refused) FUZZ_CHECK(!problem.empty());
    // A few of the entries: the program's formats they fit, formatted.
    std::size_t looked = 0;
    for (const kimbx::CatalogueEntry& e : entries) {
        if (++looked > 16) break;
        FUZZ_CHECK(e.msgid.size() < bytes.size() && e.msgstr.size() < bytes.size());
        for (int which = 0; which < kFormats; ++which)
            if (e.msgid == kFormatText[which]) FormatChecked(which, e.msgstr.c_str());
        (void)kimbx::TranslationProblem(e.msgid.c_str(), e.msgstr.c_str());
    }
}

void FuzzTranslation(int which, const std::string& translated) {
    // A translation is a C string: what follows a NUL is never seen.
    const char* t = translated.c_str();
    const std::string problem = kimbx::TranslationProblem(kFormatText[which], t);
    // A translation the catalogue check accepts is one FormatTranslated takes, and the other
    // way round, for the program's formats.
    FUZZ_CHECK(problem == kimbx::FormatProblem(kFormatText[which], t));
    if (problem.empty()) FUZZ_CHECK(kimbx::SameConversions(kFormatText[which], t));
    FormatChecked(which, t);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest = kimbx::fuzz::Bytes(data + 1, size - 1);
    if (data[0] % 2 == 0)
        FuzzCatalogue(rest);
    else
        FuzzTranslation((data[0] >> 1) % kFormats, rest);
    return 0;
}
