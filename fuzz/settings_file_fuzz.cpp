// libFuzzer target for the settings file: the input after its first byte is the file's content.
// The first byte chooses:
//   even: the INI layer reads the text from memory, keys are written into it, and what it writes
//         reads back as it was written;
//   odd:  the settings file's reader takes the text as a file (one file of the process in
//         /dev/shm, rewritten for each input, so that no file is made per input and syncing
//         costs nothing), the settings are saved into it (which keeps its other lines) and
//         loaded again.
#include "fuzz/fuzz_support.h"
#include "params/parameter_block.h"
#include "params/settings_file.h"
#include "platform/ini_file.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// A value as getString gives back what setString wrote: one line, without the blanks around it
// and one pair of enclosing quotes. Only values that need none of that are compared.
bool ReadsBackAsWritten(const std::string& value) {
    if (value.empty()) return true;
    for (const char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
    if (blank(value.front()) || blank(value.back())) return false;
    return value.front() != '"' && value.front() != '\'';
}

void FuzzIni(const std::string& text) {
    kimbx::IniFile ini;
    ini.parse(text);
    // Keys set, the rest of the document kept.
    const std::string value = text.substr(0, 40);
    ini.setString("KIMBX", "Config", "69");
    ini.setString("Neu", "A", "1\nB=2");
    ini.setString("kimbx", "Legend", value);
    FUZZ_CHECK(ini.getInt("KIMBX", "Config", 0) == 69);
    FUZZ_CHECK(ini.getString("neu", "a", "") == "1 B=2");
    if (ReadsBackAsWritten(value)) FUZZ_CHECK(ini.getString("KIMBX", "LEGEND", "-") == value);
    // What is written reads back as it was written, the lines it kept and the keys set.
    const std::string written = ini.text();
    kimbx::IniFile again;
    again.parse(written);
    FUZZ_CHECK(again.text() == written);
    FUZZ_CHECK(again.getInt("KIMBX", "Config", 0) == 69);
    FUZZ_CHECK(again.getString("Neu", "A", "") == "1 B=2");
    FUZZ_CHECK(again.getString("KIMBX", "Legend", "-") == ini.getString("KIMBX", "Legend", "-"));
    FUZZ_CHECK(again.hasSection("neu") && again.hasSection("kimbx"));
}

void FuzzSettingsFile(const std::string& text) {
    // The input as the file, in the process's own folder (one file, rewritten per input): the
    // save renames a temporary file over it, which needs a real folder.
    const std::string path = kimbx::fuzz::ScratchFolder() + "/settings.ini";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !written) return;
    kimbx::ParameterBlock block{};
    kimbx::SettingsFileContent content;
    FUZZ_CHECK(kimbx::LoadSettingsFile(path, block, content));
    FUZZ_CHECK(content.version >= 0 && content.version <= 255);
    // Saved into the file, which keeps its other lines, its settings read back as they were.
    const std::string legend = content.legend + "\r\n[KIMBX]";
    if (!kimbx::SaveSettingsFile(path, block, content.hwid, legend)) return;
    kimbx::ParameterBlock loaded{};
    kimbx::SettingsFileContent again;
    FUZZ_CHECK(kimbx::LoadSettingsFile(path, loaded, again));
    FUZZ_CHECK(loaded == block && again.version == kimbx::kSettingsFileVersion && again.hasSection);
    if (ReadsBackAsWritten(content.hwid)) FUZZ_CHECK(again.hwid == content.hwid);
    if (!content.legend.empty() && ReadsBackAsWritten(content.legend))
        FUZZ_CHECK(again.legend == content.legend + "  [KIMBX]");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text = kimbx::fuzz::Bytes(data + 1, size - 1);
    if (data[0] % 2 == 0)
        FuzzIni(text);
    else
        FuzzSettingsFile(text);
    return 0;
}
