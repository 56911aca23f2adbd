// Message lookup through GNU gettext: the German text is the message id, the catalogue
// "default" gives the text to show. A text without entry, or no catalogue, stays German.
#pragma once

#include <cstdio>
#include <string>

namespace kimbx {

// Where the catalogues live: <dir>/<language>/LC_MESSAGES/default.mo.
void BindCatalogue(const std::string& dir);
// The catalogue folder of a program in programDir: "locale" beside it when the English
// catalogue is there (the build folder), else the installed place
// <programDir>/../share/kimbx-manager/locale (the program in /usr/bin).
std::string CatalogueFolder(const std::string& programDir);
// Selects the catalogue language ("en"); works whatever the user's locale settings are.
void UseLanguage(const std::string& language);
// True when a MO catalogue file is whole: its tables and every string lie inside the file.
bool CatalogueIsSound(const std::string& path);
// The same check on the catalogue's bytes.
bool CatalogueBytesAreSound(const std::string& data);
// The translation of a UTF-8 text, or the text itself.
std::string _(const char* text);
inline std::string _(const std::string& text) {
    return _(text.c_str());
}

// "Fehler: kann Datei nicht öffnen: <path>", translated: a file the program cannot open or write.
std::string CannotOpenText(const std::string& path);

// True when both printf formats take the same conversions in the same order.
bool SameConversions(const char* a, const char* b);

// printf with the translation of format: translated is used when its conversions are
// format's; a translation with other conversions is not trusted and format is used instead.
template <typename... Args>
std::string FormatTranslated(const char* format, const std::string& translated, Args... args) {
    const char* f = SameConversions(format, translated.c_str()) ? translated.c_str() : format;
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
