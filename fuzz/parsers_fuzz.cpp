// libFuzzer target for the program's other readers of outside input: the INI layer of the
// settings file, the JSON ID file, the sensor's readout answer and the message catalogue. The first
// input byte chooses the reader.
#include "identity/idfile.h"
#include "params/display.h"
#include "params/parameter_block.h"
#include "platform/i18n.h"
#include "platform/ini_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The bytes as a temporary file; empty path when it cannot be written.
std::string tempFile(const std::string& text) {
    char path[] = "/tmp/kimbx-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok) unlink(path);
    return ok ? path : "";
}

void fuzzCatalogue(const std::string& bytes) {
    const std::string path = tempFile(bytes);
    if (path.empty()) return;
    (void)kimbx::CatalogueIsSound(path);
    unlink(path.c_str());
}

void fuzzIni(const std::string& text) {
    char path[] = "/tmp/kimbx-fuzz-ini-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fd);
        unlink(path);
        return;
    }
    close(fd);
    kimbx::IniFile ini;
    if (ini.load(path)) {
        (void)ini.getString("KIMBX", "Legend", "");
        (void)ini.getInt("kimbx", "Config", 0);
        ini.setString("KIMBX", "Config", "69");
        ini.setString("Neu", "A", "1");
        if (ini.getInt("KIMBX", "Config", 0) != 69) std::abort();
        ini.save(path);
    }
    unlink(path);
}

void fuzzIdFile(const std::string& text) {
    std::string date, type, legend;
    int tk = -1;
    const int r = kimbx::FindIdInText(text, 17, date, type, tk, legend);
    if (r != 0 && r != -1) std::abort();
    (void)kimbx::IdentityCaption(type, legend, tk, date);
}

void fuzzReadout(const std::string& bytes) {
    std::uint8_t answer[kimbx::kReadoutLength] = {};
    for (std::size_t i = 0; i < bytes.size() && i < sizeof answer; ++i)
        answer[i] = static_cast<std::uint8_t>(bytes[i]);
    kimbx::ParameterBlock block;
    for (int i = 0; i < 24; ++i) block[static_cast<std::size_t>(i)] = answer[i];
    const kimbx::ParameterFields f = kimbx::DecodeBlock(block);
    if (f.zyklen > 6) std::abort();
    const kimbx::ReadoutAnswer r = kimbx::DecodeReadout(answer);
    (void)kimbx::MakeInfoTexts(r, (answer[9] & 0x20) != 0);
    (void)kimbx::TemperatureC(r.adcTemp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 3:
        fuzzCatalogue(rest);
        break;
    case 0:
        fuzzIni(rest);
        break;
    case 1:
        fuzzIdFile(rest);
        break;
    default:
        fuzzReadout(rest);
        break;
    }
    return 0;
}
