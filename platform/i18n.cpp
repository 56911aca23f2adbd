#include "platform/i18n.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <libintl.h>

extern "C" {
// glibc's catalogue generation counter: bumping it makes gettext forget cached lookups.
extern int _nl_msg_cat_cntr;
}

namespace kimbx {

namespace {
constexpr const char* kDomain = "default";
bool g_bound = false;
} // namespace

void BindCatalogue(const std::string& dir) {
    bindtextdomain(kDomain, dir.c_str());
    bind_textdomain_codeset(kDomain, "UTF-8");
    g_bound = true;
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
    ++_nl_msg_cat_cntr;
}

std::string _(const char* text) {
    if (!text || !*text) return text ? text : "";
    if (!g_bound) return text;
    return dgettext(kDomain, text);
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
