#include "platform/i18n.h"

#include "platform/file_io.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <libintl.h>
#include <mutex>
#include <set>
#include <string_view>

extern "C" {
// glibc's catalogue generation counter: bumping it makes gettext forget cached lookups.
extern int _nl_msg_cat_cntr;
}

namespace kimbx {

namespace {
constexpr const char* kDomain = "default";
std::string g_dir;     // where the catalogues are
bool g_usable = false; // the selected language's catalogue is sound

// A text for the report: control characters and quotes escaped, at most 80 characters.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (out.size() > 80 && (c & 0xC0) != 0x80) { // not within a UTF-8 sequence
            out += "...";
            break;
        }
        if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (static_cast<unsigned char>(c) < 0x20)
            out += "\\x" + std::string(1, "0123456789abcdef"[(c >> 4) & 15]) +
                   "0123456789abcdef"[c & 15];
        else
            out += c;
    }
    return out + "\"";
}

std::mutex g_reportMutex;
std::set<std::string> g_reported; // "<catalogue>\n<msgid>" already named on standard error
std::vector<std::string> g_refusals;
// The msgids of the catalogue in use whose translations are not used.
std::set<std::string, std::less<>> g_refused;
std::string g_catalogue; // the file of the catalogue in use

// Writes the line on standard error once per catalogue and msgid.
void ReportOnce(const std::string& catalogue, const std::string& msgid, const std::string& line) {
    const std::lock_guard<std::mutex> lock(g_reportMutex);
    if (!g_reported.insert(catalogue + '\n' + msgid).second) return;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// The line with its control characters escaped: a placeholder the report repeats may hold one.
std::string Printable(const std::string& line) {
    std::string out;
    for (const char c : line) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            out += std::string("\\x") + "0123456789abcdef"[b >> 4] + "0123456789abcdef"[b & 15];
        else
            out += c;
    }
    return out;
}

std::string RefusalLine(const std::string& catalogue, const std::string& msgid,
                        const std::string& problem) {
    return Printable(std::string(program_invocation_short_name) + ": the catalogue " + catalogue +
                     ": the translation of " + Quoted(msgid) +
                     " is not used, the German text is shown (" + problem + ")");
}

// True when a sound catalogue of revision 0.1 or later names system-dependent strings
// ("%<PRIu32>"), which gettext expands into entries of its own.
bool SystemDependentStrings(const std::string& data) {
    if (data.size() < 40) return false;
    std::uint32_t revision, count;
    std::memcpy(&revision, data.data() + 4, 4);
    std::memcpy(&count, data.data() + 36, 4);
    if (data[0] == '\x95') {
        revision = __builtin_bswap32(revision);
        count = __builtin_bswap32(count);
    }
    return (revision & 0xFFFF) >= 1 && count != 0;
}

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

std::string BoundCatalogueFolder() {
    return g_dir;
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
    // A damaged catalogue is not used at all: the texts then stay German. Of a sound one, every
    // translation that cannot stand for its message id is named and left unused.
    g_catalogue = g_dir + "/" + language + "/LC_MESSAGES/" + kDomain + ".mo";
    g_refused.clear();
    g_refusals.clear();
    std::string data;
    g_usable = !g_dir.empty() && ReadRegularFile(g_catalogue, data) == FileRead::Ok &&
               CatalogueBytesAreSound(data);
    if (g_usable && SystemDependentStrings(data)) {
        // gettext would make further entries of these by itself: the program cannot check them.
        g_usable = false;
        g_refusals.push_back(Printable(std::string(program_invocation_short_name) +
                                       ": the catalogue " + g_catalogue +
                                       " is not used, the German texts are shown (it holds "
                                       "system-dependent entries, which the program cannot "
                                       "check)"));
        ReportOnce(g_catalogue, "", g_refusals.back());
    }
    if (g_usable) {
        for (const auto& [msgid, problem] : RefusedEntries(data)) {
            g_refused.insert(msgid);
            g_refusals.push_back(RefusalLine(g_catalogue, msgid, problem));
            ReportOnce(g_catalogue, msgid, g_refusals.back());
        }
    }
    ++_nl_msg_cat_cntr;
}

std::string _(const char* text) {
    if (!text || !*text) return text ? text : "";
    if (!g_usable) return text;
    if (!g_refused.empty() && g_refused.count(std::string_view(text))) return text;
    return dgettext(kDomain, text);
}

std::string PluralText(const char* singular, const char* plural, unsigned long n) {
    const char* german = n == 1 ? singular : plural;
    if (!g_usable) return german;
    if (!g_refused.empty() && g_refused.count(std::string_view(singular))) return german;
    return dngettext(kDomain, singular, plural, n);
}

std::string CannotOpenText(const std::string& path) {
    return _("Fehler: kann Datei nicht öffnen") + ": " + path;
}

std::string CannotWriteText(const std::string& path) {
    if (FollowsOthersLink(path))
        return _("Fehler: Verknüpfung eines anderen Benutzers in einem gemeinsamen Ordner, "
                 "nicht geschrieben") +
               ": " + path;
    return CannotOpenText(path);
}

namespace {

// One '%' sequence of a printf format: a placeholder (a known conversion letter), or a '%' that
// starts none (an unknown letter, or the end of the text).
struct Placeholder {
    std::string text;    // as written, from the '%' on
    std::string kind;    // the length modifier and the letter ("lu"); empty when it starts none
    std::string problem; // why a translation may not have it; empty when it may
};

std::vector<Placeholder> Placeholders(const char* f) {
    std::vector<Placeholder> out;
    for (const char* p = f; *p; ++p) {
        if (*p != '%') continue;
        const char* from = p++;
        if (*p == '%') continue; // "%%" prints a '%'
        Placeholder h;
        while (*p && std::strchr("-+ #0", *p)) ++p;
        // A number of digits, its value kept just above the bound.
        auto number = [&p]() {
            long value = 0;
            for (; *p >= '0' && *p <= '9'; ++p) value = std::min(value * 10 + (*p - '0'), 100000L);
            return value;
        };
        bool star = false;
        long width = 0, precision = 0;
        if (*p == '*') {
            star = true;
            ++p;
        } else {
            width = number();
        }
        const bool position = *p == '$';
        if (position) ++p;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                star = true;
                ++p;
            } else {
                precision = number();
            }
        }
        const char* length = p; // the length modifier and the letter make the kind
        if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l'))
            p += 2;
        else if (*p && std::strchr("hlLjzt", *p))
            ++p;
        const char letter = *p;
        const auto kind = [&] {
            return std::string(length, static_cast<std::size_t>(p - length) + 1);
        };
        if (letter && std::strchr("diouxXeEfFgGaAcsp", letter)) {
            h.kind = kind();
            if (star)
                h.problem = "has a '*' width or precision";
            else if (position)
                h.problem = "names an argument position";
            else if (width > kMaxFieldWidth)
                h.problem = "has a field width above " + std::to_string(kMaxFieldWidth);
            else if (precision > kMaxFieldWidth)
                h.problem = "has a precision above " + std::to_string(kMaxFieldWidth);
        } else if (letter == 'n') {
            h.kind = kind();
            h.problem = "writes into an argument";
        } else {
            h.problem = "is no placeholder the program uses";
        }
        h.text.assign(from, static_cast<std::size_t>(p - from) + (letter ? 1 : 0));
        out.push_back(std::move(h));
        if (!letter) break;
    }
    return out;
}

// A placeholder as a report shows it: at most 24 characters.
std::string Shown(const std::string& text) {
    return text.size() <= 24 ? text : text.substr(0, 21) + "...";
}

std::string KindList(const std::vector<Placeholder>& list) {
    std::string out;
    for (const Placeholder& h : list) {
        if (h.kind.empty()) continue;
        out += (out.empty() ? "%" : ", %") + h.kind;
    }
    return out.empty() ? "none" : out;
}

} // namespace

bool SameConversions(const char* a, const char* b) {
    const std::vector<Placeholder> x = Placeholders(a), y = Placeholders(b);
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](const Placeholder& p, const Placeholder& q) {
                          return p.kind == q.kind && (!p.kind.empty() || p.text == q.text);
                      });
}

std::string FormatProblem(const char* format, const char* translated) {
    const std::vector<Placeholder> ours = Placeholders(format), theirs = Placeholders(translated);
    for (std::size_t i = 0; i < theirs.size(); ++i)
        if (!theirs[i].problem.empty())
            return "its placeholder " + std::to_string(i + 1) + " \"" + Shown(theirs[i].text) +
                   "\" " + theirs[i].problem;
    const bool same =
        std::equal(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                   [](const Placeholder& p, const Placeholder& q) { return p.kind == q.kind; });
    if (!same)
        return "its placeholders (" + KindList(theirs) + ") are not the message id's (" +
               KindList(ours) + ")";
    return {};
}

std::string TranslationProblem(const char* msgid, const char* msgstr) {
    const std::vector<Placeholder> ours = Placeholders(msgid);
    const auto placeholder = [](const Placeholder& h) { return !h.kind.empty(); };
    const bool format = !ours.empty() && std::all_of(ours.begin(), ours.end(), placeholder);
    if (format) return FormatProblem(msgid, msgstr);
    // Plain text: it is never formatted, and neither may its translation look as if it were.
    const std::vector<Placeholder> theirs = Placeholders(msgstr);
    for (std::size_t i = 0; i < theirs.size(); ++i)
        if (placeholder(theirs[i]))
            return "its placeholder " + std::to_string(i + 1) + " \"" + Shown(theirs[i].text) +
                   "\" stands in a text without placeholders";
    return {};
}

std::vector<CatalogueEntry> CatalogueEntries(const std::string& data) {
    std::vector<CatalogueEntry> entries;
    if (!CatalogueBytesAreSound(data)) return entries;
    auto word = [&](std::uint64_t at) {
        std::uint32_t w;
        std::memcpy(&w, data.data() + at, 4);
        return data[0] == '\x95' ? __builtin_bswap32(w) : w; // big-endian magic 95 04 12 de
    };
    auto text = [&](std::uint64_t table, std::uint64_t i) {
        return data.substr(word(table + i * 8 + 4), word(table + i * 8));
    };
    const std::uint64_t n = word(8), originals = word(12), translations = word(16);
    entries.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        std::string msgid = text(originals, i);
        msgid.resize(std::strlen(msgid.c_str())); // the singular of a plural entry
        entries.push_back({std::move(msgid), text(translations, i)});
    }
    return entries;
}

std::vector<std::pair<std::string, std::string>> RefusedEntries(const std::string& data) {
    std::vector<std::pair<std::string, std::string>> refused;
    for (const CatalogueEntry& e : CatalogueEntries(data)) {
        // The header, and entries with a context, which the program never looks up.
        if (e.msgid.empty() || e.msgid.find('\x04') != std::string::npos) continue;
        // Every plural form must fit; gettext shows the first.
        std::string problem;
        for (std::size_t from = 0; problem.empty() && from <= e.msgstr.size();) {
            std::size_t end = e.msgstr.find('\0', from);
            if (end == std::string::npos) end = e.msgstr.size();
            problem =
                TranslationProblem(e.msgid.c_str(), e.msgstr.substr(from, end - from).c_str());
            from = end + 1;
        }
        if (!problem.empty()) refused.emplace_back(e.msgid, std::move(problem));
    }
    return refused;
}

const std::vector<std::string>& RefusedTranslations() {
    return g_refusals;
}

void ReportRefusedFormat(const char* format, const std::string& translated,
                         const std::string& problem) {
    if (!g_usable || translated != dgettext(kDomain, format)) return;
    ReportOnce(g_catalogue, format, RefusalLine(g_catalogue, format, problem));
}

bool IsUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values beyond Unicode are no UTF-8.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

} // namespace kimbx
