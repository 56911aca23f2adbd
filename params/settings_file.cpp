/*
 * Stores and reads the KIMBX section of an INI file through IniFile. kByteKeys maps file keys to
 * block indexes in the one order used for saving, loading and checking. Loading fills the block
 * and the descriptive fields and also runs CheckSettingsFile, so a caller gets both the values,
 * masked to 8 bits, and the list of problems. Problems can be worded in English or through the
 * catalogue for the log, and both forms show values through Shown.
 */
#include "params/settings_file.h"

#include "platform/i18n.h"
#include "platform/ini_file.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace kimbx {

namespace {

constexpr const char* kSection = "KIMBX";

struct ByteKey {
    const char* key;
    // This is the block byte the key maps to; indexes 0-7 and 18-22 have no key in the file.
    int index;
};

// The parameter bytes of the file, in the order they are written.
constexpr ByteKey kByteKeys[] = {
    {"ucZyklen", 8},       {"Config", 9},         {"ucQTmin", 10},          {"ucWaitACQtime", 11},
    {"ucOffsetMin", 12},   {"ucOffsetMax", 13},   {"ucOffsetDyn", 14},      {"ucSteigungMin", 15},
    {"ucSteigungMax", 16}, {"ucSteigungDyn", 17}, {"ucTempKompFaktor", 23},
};

} // namespace

bool SaveSettingsFile(const std::string& path, const ParameterBlock& block, const std::string& hwid,
                      const std::string& legend) {
    IniFile ini;
    // The file is loaded first so the save keeps its other lines; a failed load writes nothing.
    if (!ini.load(path)) return false;
    ini.setString(kSection, "HWID", hwid);
    ini.setString(kSection, "Version", std::to_string(kSettingsFileVersion));
    for (const ByteKey& k : kByteKeys)
        ini.setString(kSection, k.key, std::to_string(block[static_cast<std::size_t>(k.index)]));
    ini.setString(kSection, "Legend", legend);
    return ini.save(path);
}

namespace {

void Load(const IniFile& ini, ParameterBlock& block, SettingsFileContent& content) {
    content.problems = CheckSettingsFile(ini);
    content.hasSection = ini.hasSection(kSection);
    content.hwid = ini.getString(kSection, "HWID", "");
    // The value is masked to the low 8 bits, so a Version of 300 reads as 44.
    content.version = static_cast<int>(ini.getInt(kSection, "Version", 0) & 0xFF);
    for (const ByteKey& k : kByteKeys)
        block[static_cast<std::size_t>(k.index)] =
            static_cast<std::uint8_t>(ini.getInt(kSection, k.key, 0) & 0xFF);
    content.legend = ini.getString(kSection, "Legend", "");
}

// What is wrong with a byte's value; nothing when it is a number 0..255.
std::optional<SettingsFileProblem::Kind> ByteValue(const std::string& value) {
    std::size_t p = 0;
    // One leading sign is allowed, so "+" or "" alone has no digits and is NotANumber.
    if (p < value.size() && (value[p] == '-' || value[p] == '+')) ++p;
    if (p == value.size()) return SettingsFileProblem::Kind::NotANumber;
    long long n = 0;
    for (std::size_t i = p; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') return SettingsFileProblem::Kind::NotANumber;
        // Capping at 1000 keeps very long digit strings from overflowing while still exceeding
        // 255.
        n = std::min<long long>(n * 10 + (value[i] - '0'), 1000);
    }
    // "-0" is accepted as zero, while any other negative value is OutOfRange.
    if (value[0] == '-' && n != 0) return SettingsFileProblem::Kind::OutOfRange;
    if (n > 255) return SettingsFileProblem::Kind::OutOfRange;
    return std::nullopt;
}

// A value for a message line: at most 40 characters, control characters escaped.
std::string Shown(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i == 40) return out + "...";
        const auto c = static_cast<unsigned char>(value[i]);
        // Bytes 0x00-0x1F and 0x7F become four-character escapes, and bytes from 0x80 upward pass
        // through unchanged. The 40-character limit counts input characters, so the output can be
        // longer.
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += value[i];
        }
    }
    return out;
}

} // namespace

std::vector<SettingsFileProblem> CheckSettingsFile(const IniFile& ini) {
    using Kind = SettingsFileProblem::Kind;
    if (!ini.hasSection(kSection)) return {{Kind::NoSection, 0, kSection, {}}};
    std::vector<SettingsFileProblem> problems;
    for (const ByteKey& k : kByteKeys) {
        const std::size_t line = ini.keyLine(kSection, k.key);
        // A keyLine of 0 means the key is absent, so the problem points at the section header's
        // line instead.
        if (line == 0) {
            problems.push_back({Kind::Missing, ini.sectionLine(kSection), k.key, {}});
            continue;
        }
        const std::string value = ini.getString(kSection, k.key, "");
        if (const std::optional<Kind> kind = ByteValue(value))
            problems.push_back({*kind, line, k.key, value});
    }
    return problems;
}

std::string SettingsProblemText(const SettingsFileProblem& p) {
    const std::string at = "line " + std::to_string(p.line) + ": ";
    switch (p.kind) {
    case SettingsFileProblem::Kind::NoSection:
        return "no section [KIMBX]: not a settings file";
    case SettingsFileProblem::Kind::Missing:
        return at + "the key " + p.key + " is missing in [KIMBX]";
    case SettingsFileProblem::Kind::NotANumber:
        return at + p.key + "=" + Shown(p.value) + " is not a number";
    case SettingsFileProblem::Kind::OutOfRange:
        return at + p.key + "=" + Shown(p.value) + " is out of range (0..255)";
    }
    // Reached only for a kind outside the four enumerators.
    return at;
}

std::string SettingsProblemLogLine(const SettingsFileProblem& p) {
    const int line = static_cast<int>(p.line);
    switch (p.kind) {
    case SettingsFileProblem::Kind::NoSection:
        return _("Einstellungsdatei: kein Abschnitt [KIMBX]");
    case SettingsFileProblem::Kind::Missing:
        return Fmt("Einstellungsdatei Zeile %d: %s fehlt", line, p.key.c_str());
    case SettingsFileProblem::Kind::NotANumber:
        return Fmt("Einstellungsdatei Zeile %d: %s=%s ist keine Zahl", line, p.key.c_str(),
                   Shown(p.value).c_str());
    case SettingsFileProblem::Kind::OutOfRange:
        return Fmt("Einstellungsdatei Zeile %d: %s=%s liegt nicht in 0..255", line, p.key.c_str(),
                   Shown(p.value).c_str());
    }
    return {};
}

bool LoadSettingsFile(const std::string& path, ParameterBlock& block,
                      SettingsFileContent& content) {
    IniFile ini;
    // On a failed load, content is left as it was, just like the block.
    if (!ini.load(path)) return false;
    Load(ini, block, content);
    return true;
}

void LoadSettingsText(const std::string& text, ParameterBlock& block,
                      SettingsFileContent& content) {
    IniFile ini;
    ini.parse(text);
    Load(ini, block, content);
}

std::string SettingsFileVersionLine(int v) {
    // For example, 250 gives "Datei: V2.50" and 7 gives "Datei: V0.07".
    return Raw("Datei: V%d.%d%d", v / 100, (v / 10) % 10, v % 10);
}

} // namespace kimbx
