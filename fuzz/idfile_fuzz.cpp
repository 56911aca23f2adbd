// libFuzzer target for the ID file: the first byte is the sensor ID looked up (0..255), the rest
// the file's content. The lookup runs on the text and through the file reader (a memfd, no file
// per input); both must agree, and what they find is UTF-8 whatever the file's bytes were.
#include "fuzz/fuzz_support.h"
#include "identity/idfile.h"

#include <cstdint>
#include <string>

namespace {

// Lead bytes and continuation bytes in their places (the forms cJSON writes for escapes).
bool IsUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        if (c < 0x80)
            n = 0;
        else if ((c & 0xE0) == 0xC0)
            n = 1;
        else if ((c & 0xF0) == 0xE0)
            n = 2;
        else if ((c & 0xF8) == 0xF0)
            n = 3;
        else
            return false;
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int id = data[0];
    const std::string text = kimbx::fuzz::Bytes(data + 1, size - 1);

    std::string date = "-", type = "-", legend = "-";
    int tk = -7;
    const int r = kimbx::FindIdInText(text, id, date, type, tk, legend);
    FUZZ_CHECK(r == 0 || r == -1);
    // Only what is found is written.
    if (r == -1) FUZZ_CHECK(type == "-" && legend == "-" && tk == -7);
    for (const std::string* s : {&date, &type, &legend}) FUZZ_CHECK(IsUtf8(*s));
    (void)kimbx::IdentityCaption(type, legend, tk, date);

    const kimbx::fuzz::MemFile file(text);
    if (file.path().empty()) return 0;
    std::string date2 = "-", type2 = "-", legend2 = "-";
    int tk2 = -7;
    FUZZ_CHECK(kimbx::FindIdInFile(file.path(), id, date2, type2, tk2, legend2) == r);
    FUZZ_CHECK(date2 == date && type2 == type && legend2 == legend && tk2 == tk);
    return 0;
}
