// libFuzzer target for the firmware-file loader: any bytes as a firmware file.
//
// The input is parsed into the two regions of the update image and a few other regions that
// reach the corners of the address arithmetic: a masked region, a region at the top of the
// 32-bit address space, a region with a sparse mask, one without a buffer and one whose set-up
// was refused. The sanitizers
// catch reads and writes outside the buffers; the checks below catch broken results.
#include "update/hex2bin.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct RegionShape {
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t mask;
};

constexpr RegionShape kRegions[] = {
    {kUpdateApplicationRegion.start, kUpdateApplicationRegion.end, kUpdateApplicationRegion.mask},
    {kUpdateUpperRegion.start, kUpdateUpperRegion.end, kUpdateUpperRegion.mask},
    {0x00008000, 0x000080FF, 0x0000FFFF},
    {0xFFFFFF00, 0xFFFFFFFF, 0xFFFFFFFF},
    {0x00010000, 0x0001003F, 0x000F00FF},
};
constexpr std::size_t kRegionCount = sizeof kRegions / sizeof kRegions[0];

// Appended last: claims its addresses but has no buffer.
constexpr HexRegion kNoBuffer{0x00009000, 0x000090FF, 0x000090FF, 0x00009000, 0xFFFFFFFF, nullptr};

// Set-ups the loader must refuse: an end below the start (the input's last byte picks one).
constexpr RegionShape kRefused[] = {
    {0x00000100, 0x000000FF, 0xFFFFFFFF},
    {0xFFFFFFFF, 0x00000000, 0xFFFFFFFF},
    {0x00003A00, 0x000039FF, 0x00003FFF},
};

void check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static char empty[1] = {0};
    std::FILE* stream = size == 0
                            ? fmemopen(empty, 0, "r")
                            : fmemopen(const_cast<std::uint8_t*>(data), size, "r"); // read only
    if (stream == nullptr) return 0;

    HexRegion regions[kRegionCount + 2]{};
    for (std::size_t i = 0; i < kRegionCount; ++i) {
        const RegionShape& r = kRegions[i];
        check(hex2bin_region_init(r.start, r.end, r.mask, 0xFF, &regions[i]) == 0);
    }
    regions[kRegionCount] = kNoBuffer;
    // A refused region stays without a buffer and never receives data.
    const RegionShape& bad = kRefused[size == 0 ? 0 : data[size - 1] % 3];
    check(hex2bin_region_init(bad.start, bad.end, bad.mask, 0xFF, &regions[kRegionCount + 1]) == -1);
    check(regions[kRegionCount + 1].data == nullptr);

    std::vector<std::string> errors;
    const int result = hex2bin_parse(stream, kRegionCount + 2, regions, &errors);
    std::fclose(stream);

    check(result == 0 || result == -1);
    check(errors.size() == (result == 0 ? 0u : 1u));
    for (const std::string& message : errors) check(message.rfind("hex2bin error: ", 0) == 0);

    for (std::size_t i = 0; i < kRegionCount; ++i) {
        const HexRegion& r = regions[i];
        check(r.start == kRegions[i].start && r.end == kRegions[i].end);
        check(r.start <= r.lowest && r.lowest <= r.end);
        check(r.start <= r.highest && r.highest <= r.end);
        hex2bin_region_free(&regions[i]);
    }
    const HexRegion& n = regions[kRegionCount];
    check(n.data == nullptr && n.lowest == kNoBuffer.lowest && n.highest == kNoBuffer.highest);
    check(regions[kRegionCount + 1].data == nullptr);
    hex2bin_region_free(&regions[kRegionCount + 1]);
    return 0;
}
