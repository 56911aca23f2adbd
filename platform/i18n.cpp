#include "platform/i18n.h"

#include "platform/file_io.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <libintl.h>

extern "C" {
// glibc's catalogue generation counter: bumping it makes gettext forget cached lookups.
extern int _nl_msg_cat_cntr;
}

namespace kimbx {

namespace {
constexpr const char* kDomain = "default";
std::string g_dir;     // where the catalogues are
bool g_usable = false; // the selected language's catalogue is sound
} // namespace

bool CatalogueIsSound(const std::string& path) {
    std::string data;
    return ReadRegularFile(path, data) == FileRead::Ok && CatalogueBytesAreSound(data);
}

bool CatalogueBytesAreSound(const std::string& data) {
    const std::uint64_t size = data.size();
    if (size < 28) return false;
    auto word = [&](std::uint64_t at, bool swap) -> std::uint32_t {
        std::uint32_t w;
        std::memcpy(&w, data.data() + at, 4);
        return swap ? __builtin_bswap32(w) : w;
    };
    const std::uint32_t magic = word(0, false);
    const bool swap = magic == 0xde120495u;
    if (magic != 0x950412deu && !swap) return false;
    if ((word(4, swap) >> 16) > 1) return false; // unknown major revision
    const std::uint64_t n = word(8, swap), originals = word(12, swap),
                        translations = word(16, swap), hashSize = word(20, swap),
                        hashAt = word(24, swap);
    // Every string lies inside the file and ends with its NUL.
    for (const std::uint64_t table : {originals, translations}) {
        if (table + n * 8 > size) return false;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t length = word(table + i * 8, swap);
            const std::uint64_t at = word(table + i * 8 + 4, swap);
            if (at + length >= size || data[at + length] != '\0') return false;
        }
    }
    if (hashSize != 0) {
        if (hashAt + hashSize * 4 > size) return false;
        for (std::uint64_t i = 0; i < hashSize; ++i)
            if (word(hashAt + i * 4, swap) > n) return false;
    }
    return true;
}

std::string CatalogueFolder(const std::string& programDir) {
    const std::string beside = programDir + "/locale";
    std::error_code error;
    if (std::filesystem::is_regular_file(beside + "/en/LC_MESSAGES/" + kDomain + ".mo", error))
        return beside;
    const std::filesystem::path installed =
        std::filesystem::path(programDir).parent_path() / "share" / "kimbx-manager" / "locale";
    return installed.lexically_normal().string();
}

void BindCatalogue(const std::string& dir) {
    g_dir = dir;
    bindtextdomain(kDomain, dir.c_str());
    bind_textdomain_codeset(kDomain, "UTF-8");
    ++_nl_msg_cat_cntr;
}

// gettext ignores LANGUAGE while the messages category is "C" or "POSIX" (newer C libraries
// also treat C.UTF-8 so). An English locale, where one is installed, makes the lookup
// independent of LANGUAGE; otherwise C.UTF-8 with LANGUAGE set serves.
void UseLanguage(const std::string& language) {
    setenv("LANGUAGE", language.c_str(), 1);
    static const char* const candidates[] = {"en_US.UTF-8", "en_GB.UTF-8", "C.UTF-8", "C.utf8"};
    bool set = false;
    if (language == "en")
        for (const char* name : candidates)
            if (std::setlocale(LC_MESSAGES, name)) {
                set = true;
                break;
            }
    if (!set) std::setlocale(LC_MESSAGES, "");
    // A damaged catalogue is not used at all: the texts then stay German.
    g_usable = !g_dir.empty() &&
               CatalogueIsSound(g_dir + "/" + language + "/LC_MESSAGES/" + kDomain + ".mo");
    ++_nl_msg_cat_cntr;
}

std::string _(const char* text) {
    if (!text || !*text) return text ? text : "";
    if (!g_usable) return text;
    return dgettext(kDomain, text);
}

std::string CannotOpenText(const std::string& path) {
    return _("Fehler: kann Datei nicht öffnen") + ": " + path;
}

namespace {
// The conversion letters of a printf format, in order ("%%" skipped, flags and widths kept).
std::string conversions(const char* f) {
    std::string out;
    for (const char* p = f; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        std::string spec;
        while (*p && std::strchr("-+ #0123456789.*hlLqjzt", *p)) {
            if (*p == '*' || *p == 'h' || *p == 'l' || *p == 'L' || *p == 'j' || *p == 'z' ||
                *p == 't' || *p == 'q')
                spec += *p;
            ++p;
        }
        if (!*p) return out + "?";
        spec += *p;
        out += spec + ",";
    }
    return out;
}
} // namespace

bool SameConversions(const char* a, const char* b) {
    return conversions(a) == conversions(b);
}

} // namespace kimbx
