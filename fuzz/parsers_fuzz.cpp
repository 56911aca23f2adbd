// libFuzzer target for the program's readers of outside input: the INI layer and the settings
// file (load and save), the JSON ID file (as text and through its file reader), the sensor's
// readout answer with the texts and level computations made from it, and the message catalogue
// (its check, and its translations formatted with the program's placeholders). The first input
// byte chooses the reader.
//
// Inputs reach the file readers from memory: a memfd stands in for the file, so no temporary
// file is made per input. Saving needs a real folder; one is made per process.
#include "identity/idfile.h"
#include "params/display.h"
#include "params/parameter_block.h"
#include "params/settings_file.h"
#include "platform/i18n.h"
#include "platform/ini_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The bytes as an anonymous in-memory file, named by its /proc path while it lives.
class MemFile {
public:
    explicit MemFile(const std::string& bytes) : fd_(memfd_create("kimbx-fuzz", MFD_CLOEXEC)) {
        if (fd_ >= 0 && write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
            path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemFile() {
        if (fd_ >= 0) close(fd_);
    }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

// A real file in a folder of this process, rewritten for each input that needs one.
std::string scratchFile(const std::string& bytes) {
    static const std::string folder = [] {
        char name[] = "/tmp/kimbx-fuzz-XXXXXX";
        return std::string(mkdtemp(name) ? name : "/tmp");
    }();
    const std::string path = folder + "/settings.ini";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return path;
}

void fuzzCatalogue(const std::string& bytes) {
    const bool sound = kimbx::CatalogueBytesAreSound(bytes);
    const MemFile file(bytes);
    if (!file.path().empty()) check(kimbx::CatalogueIsSound(file.path()) == sound);
}

// A translation from the catalogue formatted with the program's own arguments: a translation
// with other placeholders must fall back to the German format, never reach printf.
void fuzzTranslation(const std::string& bytes) {
    if (bytes.empty()) return;
    const std::string translated = bytes.substr(1);
    switch (static_cast<unsigned char>(bytes[0]) % 5) {
    case 0: (void)kimbx::FormatTranslated("Block %d von %d", translated, 3, 232); break;
    case 1:
        (void)kimbx::FormatTranslated("%d. port-ID: %lu", translated, 1, 4294967295ul);
        break;
    case 2: (void)kimbx::FormatTranslated("Fehler: %s", translated, "Unbekannte Blockantwort"); break;
    case 3: (void)kimbx::FormatTranslated("DACLin.:%d(%2.2fV)", translated, 600, 5.87); break;
    default: (void)kimbx::FormatTranslated("Mit Gerät verbunden. ID: %d", translated, 65535); break;
    }
}

void fuzzIni(const std::string& text) {
    kimbx::IniFile ini;
    ini.parse(text);
    (void)ini.getString("KIMBX", "Legend", "");
    (void)ini.getInt("kimbx", "Config", 0);
    ini.setString("KIMBX", "Config", "69");
    ini.setString("Neu", "A", "1\nB=2");
    check(ini.getInt("KIMBX", "Config", 0) == 69);
    check(ini.getString("neu", "a", "") == "1 B=2");
    // What is written reads back the same.
    kimbx::IniFile again;
    again.parse(ini.text());
    check(again.getInt("KIMBX", "Config", 0) == 69);
    check(again.getString("Neu", "A", "") == "1 B=2");
}

void fuzzSettingsFile(const std::string& text) {
    kimbx::ParameterBlock block{};
    kimbx::SettingsFileContent content;
    const MemFile file(text);
    if (file.path().empty() || !kimbx::LoadSettingsFile(file.path(), block, content)) return;
    const std::string path = scratchFile(text);
    if (!kimbx::SaveSettingsFile(path, block, content.hwid, content.legend + "\r\n[KIMBX]"))
        return;
    kimbx::ParameterBlock loaded{};
    kimbx::SettingsFileContent again;
    check(kimbx::LoadSettingsFile(path, loaded, again));
    check(loaded == block && again.version == 250);
}

void fuzzIdFile(const std::string& text) {
    std::string date, type, legend;
    int tk = -1;
    const int r = kimbx::FindIdInText(text, 17, date, type, tk, legend);
    check(r == 0 || r == -1);
    (void)kimbx::IdentityCaption(type, legend, tk, date);
    const MemFile file(text);
    if (file.path().empty()) return;
    std::string date2, type2, legend2;
    int tk2 = -1;
    check(kimbx::FindIdInFile(file.path(), 17, date2, type2, tk2, legend2) == r);
    check(date2 == date && type2 == type && legend2 == legend && tk2 == tk);
}

void fuzzReadout(const std::string& bytes) {
    std::uint8_t answer[kimbx::kReadoutLength] = {};
    for (std::size_t i = 0; i < bytes.size() && i < sizeof answer; ++i)
        answer[i] = static_cast<std::uint8_t>(bytes[i]);
    kimbx::ParameterBlock block;
    for (int i = 0; i < 24; ++i) block[static_cast<std::size_t>(i)] = answer[i];
    const kimbx::ParameterFields f = kimbx::DecodeBlock(block);
    check(f.zyklen <= 6);
    const kimbx::ReadoutAnswer r = kimbx::DecodeReadout(answer);
    (void)kimbx::MakeInfoTexts(r, (answer[9] & 0x20) != 0);
    (void)kimbx::TemperatureC(r.adcTemp);
    // The level and editor texts from the parameter bytes, as the editors show them.
    (void)kimbx::MakeStaticLevels(answer[12], answer[15], answer[13], answer[16]);
    (void)kimbx::MakeDynamicLevel(answer[14], answer[17]);
    (void)kimbx::MinTimeText(answer[10]);
    (void)kimbx::WaitAcqText(answer[11] & 3);
    (void)kimbx::TempKompText(answer[23], ',');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 7) {
    case 0: fuzzIni(rest); break;
    case 1: fuzzIdFile(rest); break;
    case 2: fuzzReadout(rest); break;
    case 3: fuzzCatalogue(rest); break;
    case 4: fuzzSettingsFile(rest); break;
    case 5: fuzzTranslation(rest); break;
    default: fuzzReadout(rest); break;
    }
    return 0;
}
