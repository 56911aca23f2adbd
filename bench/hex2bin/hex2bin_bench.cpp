// Converts a firmware file in Intel HEX format into a binary image with the loader, like
// `srec_cat FILE -intel -o OUT -binary` does, so the two can be timed side by side.
//
//   hex2bin_bench FILE.hex START END OUT.bin
//
// START and END (inclusive) bound the one region the file is parsed into (decimal, or hex with
// 0x). The whole region is written to OUT.bin. The time of the parse alone is printed.
#include "update/hex2bin.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s FILE.hex START END OUT.bin\n", argv[0]);
        return 2;
    }
    const auto start = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
    const auto end = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0));

    HexRegion region{};
    if (hex2bin_region_init(start, end, 0xFFFFFFFF, 0xFF, &region) != 0) {
        std::fprintf(stderr, "cannot allocate the region %s..%s\n", argv[2], argv[3]);
        return 1;
    }
    std::FILE* in = std::fopen(argv[1], "r");
    if (in == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }

    std::vector<std::string> errors;
    const auto before = std::chrono::steady_clock::now();
    const int result = hex2bin_parse(in, 1, &region, &errors);
    const auto after = std::chrono::steady_clock::now();
    std::fclose(in);
    if (result != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[1], errors.empty() ? "?" : errors.front().c_str());
        return 1;
    }

    std::FILE* out = std::fopen(argv[4], "wb");
    const std::size_t size = std::size_t{end} - start + 1;
    if (out == nullptr || std::fwrite(region.data, 1, size, out) != size || std::fclose(out) != 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[4]);
        return 1;
    }
    std::printf("parse: %.3f s, lowest 0x%08X, highest 0x%08X\n",
                std::chrono::duration<double>(after - before).count(), region.lowest,
                region.highest);
    hex2bin_region_free(&region);
    return 0;
}
