// Message lookup through GNU gettext: the German text is the message id, the catalogue
// "default" gives the text to show. A text without entry, or no catalogue, stays German.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kimbx {

// Where the catalogues live: <dir>/<language>/LC_MESSAGES/default.mo.
void BindCatalogue(const std::string& dir);
// The folder BindCatalogue was given last (empty before): documents in a language of their own
// read their catalogue from there.
std::string BoundCatalogueFolder();
// The catalogue folder of a program in programDir: "locale" beside it when the English
// catalogue is there (the build folder), else the installed place
// <programDir>/../share/kimbx-manager/locale (the program in /usr/bin).
std::string CatalogueFolder(const std::string& programDir);
// Selects the catalogue language ("en"); works whatever the user's locale settings are. A
// translation TranslationProblem refuses is not used (the German text is shown) and named once
// on standard error with its catalogue.
void UseLanguage(const std::string& language);
// True when a MO catalogue file is whole: its tables and every string lie inside the file.
bool CatalogueIsSound(const std::string& path);
// The same check on the catalogue's bytes.
bool CatalogueBytesAreSound(const std::string& data);
// Whether the text is UTF-8 throughout: no overlong form, surrogate or value beyond Unicode.
bool IsUtf8(const std::string& text);
// The translation of a UTF-8 text, or the text itself.
std::string _(const char* text);
inline std::string _(const std::string& text) {
    return _(text.c_str());
}

// "Fehler: kann Datei nicht öffnen: <path>", translated: a file the program cannot open or write.
std::string CannotOpenText(const std::string& path);
// The same for a file the program could not write, naming another user's link in a shared
// folder when that is why it was refused.
std::string CannotWriteText(const std::string& path);

// The widest field width or precision a placeholder of a translation may have: a log line is
// never wider.
inline constexpr int kMaxFieldWidth = 255;

// True when both printf formats take the same conversions in the same order (kind: the length
// modifier and the conversion letter; flags, widths and precisions aside).
bool SameConversions(const char* a, const char* b);

// Why translated cannot be used in place of the printf format `format`; empty when it can. It
// can when its placeholders match format's in kind and order and each is one the program's
// formats use: flags, a width and a precision of at most kMaxFieldWidth given as digits, a
// length modifier and one of the letters d i o u x X e E f F g G a A c s p. A '*' width or
// precision, an argument position ("%1$d"), %n and any other letter are refused.
std::string FormatProblem(const char* format, const char* translated);

// Why the catalogue's msgstr cannot stand for its msgid; empty when it can. A msgid that is a
// printf format with placeholders must have a translation FormatProblem accepts; a msgid without
// placeholders, or with a '%' that starts none ("100% Referenzwert"), is plain text and its
// translation must hold no placeholder either (a '%' that starts none is text).
std::string TranslationProblem(const char* msgid, const char* msgstr);

// One entry of a catalogue: the message id (the singular of a plural entry) and its translation
// (every plural form, separated by NULs).
struct CatalogueEntry {
    std::string msgid;
    std::string msgstr;
};
// The entries of a sound catalogue in its order (the header entry included); empty when the
// bytes are no sound catalogue (see CatalogueBytesAreSound).
std::vector<CatalogueEntry> CatalogueEntries(const std::string& data);

// The entries of a sound catalogue whose translations TranslationProblem refuses (any plural
// form), as their msgids with the reason, in the catalogue's order. The header entry and
// entries with a context (which the program never looks up) are not looked at.
std::vector<std::pair<std::string, std::string>> RefusedEntries(const std::string& data);

// The refusals of the catalogue in use, one line per refused entry, in the catalogue's order;
// each is also written once on standard error when UseLanguage finds it.
const std::vector<std::string>& RefusedTranslations();

// Reports that `translated` was not used for `format` (once per format, on standard error) when
// it is the translation of the catalogue in use; the caller then formats with format. For
// FormatTranslated.
void ReportRefusedFormat(const char* format, const std::string& translated,
                         const std::string& problem);

// printf with the translation of format: translated is used when FormatProblem accepts it; any
// other translation is not trusted, format is used instead and the refusal is reported.
template <typename... Args>
std::string FormatTranslated(const char* format, const std::string& translated, Args... args) {
    const char* f = translated.c_str();
    if (translated != format) {
        const std::string problem = FormatProblem(format, f);
        if (!problem.empty()) {
            ReportRefusedFormat(format, translated, problem);
            f = format;
        }
    }
    char small[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    const int n = std::snprintf(small, sizeof small, f, args...);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof small)
        return std::string(small, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), f, args...);
#pragma GCC diagnostic pop
    big.resize(static_cast<std::size_t>(n));
    return big;
}

// printf with a format that is first looked up in the catalogue (see FormatTranslated).
template <typename... Args> std::string Fmt(const char* format, Args... args) {
    return FormatTranslated(format, _(format), args...);
}

// The translation of a text that counts something: the singular or the plural (of German, or
// as the catalogue's plural forms choose for n).
std::string PluralText(const char* singular, const char* plural, unsigned long n);

// Fmt for a text that counts n things, n its first value: "1 Eintrag", "2 Einträge".
template <typename... Args>
std::string FmtN(const char* singular, const char* plural, unsigned long n, Args... args) {
    return FormatTranslated(n == 1 ? singular : plural, PluralText(singular, plural, n), args...);
}

// printf without lookup, for value traces and untranslated lines.
template <typename... Args> std::string Raw(const char* format, Args... args) {
    char text[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    const int n = std::snprintf(text, sizeof text, format, args...);
#pragma GCC diagnostic pop
    return n < 0 ? std::string() : std::string(text);
}

} // namespace kimbx
