#include "params/settings_file.h"

#include "platform/i18n.h"
#include "platform/ini_file.h"

namespace kimbx {

namespace {

constexpr const char* kSection = "KIMBX";

struct ByteKey {
    const char* key;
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
    if (!ini.load(path)) return false;
    ini.setString(kSection, "HWID", hwid);
    ini.setString(kSection, "Version", std::to_string(kSettingsFileVersion));
    for (const ByteKey& k : kByteKeys)
        ini.setString(kSection, k.key, std::to_string(block[static_cast<std::size_t>(k.index)]));
    ini.setString(kSection, "Legend", legend);
    return ini.save(path);
}

bool LoadSettingsFile(const std::string& path, ParameterBlock& block,
                      SettingsFileContent& content) {
    IniFile ini;
    if (!ini.load(path)) return false;
    content.hasSection = ini.hasSection(kSection);
    content.hwid = ini.getString(kSection, "HWID", "");
    content.version = static_cast<int>(ini.getInt(kSection, "Version", 0) & 0xFF);
    for (const ByteKey& k : kByteKeys)
        block[static_cast<std::size_t>(k.index)] =
            static_cast<std::uint8_t>(ini.getInt(kSection, k.key, 0) & 0xFF);
    content.legend = ini.getString(kSection, "Legend", "");
    return true;
}

std::string SettingsFileVersionLine(int v) {
    return Raw("Datei: V%d.%d%d", v / 100, (v / 10) % 10, v % 10);
}

} // namespace kimbx
