// Firmware files written by real tools: GNU objcopy (binutils) and srec_cat (srecord).
// The images the loader fills must match the bytes the files were made from and the binary
// images the same tools make of those files. The tools must be installed; a missing tool fails
// the test.
#include "hex_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace {

using namespace hextest;
namespace fs = std::filesystem;

// True only when the shell's command -v finds the tool; its output is discarded.
bool toolFound(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// FAIL() returns from the test body, so a missing tool fails the test instead of skipping it; the
// do/while makes the macro a single statement.
#define REQUIRE_TOOL(tool, package)                                                                \
    do {                                                                                           \
        if (!toolFound(tool)) {                                                                    \
            FAIL() << "'" << (tool) << "' not found on PATH; install the package " << (package)    \
                   << " to run this cross-check";                                                  \
        }                                                                                          \
    } while (false)

Bytes randomBytes(std::size_t count, unsigned seed) {
    // A fixed seed gives the same bytes on every run, so a failure reproduces; the tests use
    // distinct seeds, so their data differs.
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes bytes(count);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(byte(engine));
    return bytes;
}

std::string hex(std::uint32_t value) {
    std::ostringstream text;
    // Upper-case hexadecimal with a 0x prefix, as passed to the tools; e.g. 16384 gives 0x4000.
    text << "0x" << std::hex << std::uppercase << value;
    return text.str();
}

// The address range of the data record holding address, read from the record headers of a
// well-formed file below 64 KiB.
struct RecordRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};

// Reads only lines that start with ':', have at least 9 characters and are of type 00, taking the
// length from characters 1-2 and the 16-bit address from 3-6. Extended address records are
// skipped, hence the limit to files below 64 KiB. E.g. a 7-byte record at 0x39FF gives {0x39FF,
// 0x3A05}.
RecordRange recordAt(const Bytes& fileText, std::uint32_t address) {
    std::istringstream in(std::string(fileText.begin(), fileText.end()));
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 9 || line[0] != ':' || line.substr(7, 2) != "00") continue;
        const auto length = static_cast<std::uint32_t>(std::stoul(line.substr(1, 2), nullptr, 16));
        const auto first = static_cast<std::uint32_t>(std::stoul(line.substr(3, 4), nullptr, 16));
        // Zero-length records are passed over, since first + length - 1 would then end before
        // first.
        if (length > 0 && first <= address && address <= first + length - 1) {
            return {first, first + length - 1};
        }
    }
    // When no record matches, a failure is recorded and {0, 0} is returned.
    ADD_FAILURE() << "no record holds address " << address;
    return {};
}

class ToolFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Parameterised test names hold '/', which is replaced so the name makes one path
        // component; the process id keeps concurrent runs apart.
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        dir = fs::temp_directory_path() / ("hex2bin_" + std::to_string(::getpid()) + "_" + name);
        // Clears anything left from an earlier run of the same test.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // Every region's buffer is freed before the directory goes; the error_code form keeps
        // removal failures from throwing.
        for (HexRegion& region : regions) hex2bin_region_free(&region);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    std::string file(const std::string& name) const { return (dir / name).string(); }

    static void run(const std::string& command) {
        // Standard error is merged into standard output, and a non-zero exit status fails with the
        // command shown.
        ASSERT_EQ(std::system((command + " 2>&1").c_str()), 0) << command;
    }

    void write(const std::string& name, const Bytes& bytes) const {
        std::ofstream out(file(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << name;
    }

    Bytes read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void addRegion(std::uint32_t start, std::uint32_t end) {
        HexRegion region{};
        // Fill 0xFF and the full mask; regions are indexed in the order they are added.
        ASSERT_EQ(hex2bin_region_init(start, end, 0xFFFFFFFF, 0xFF, &region), 0);
        regions.push_back(region);
    }

    void addUpdateRegions() {
        // Application first and upper second, matching kUpdateApplicationRegionIndex 0 and
        // kUpdateUpperRegionIndex 1.
        for (const HexRegionLayout& l : {kUpdateApplicationRegion, kUpdateUpperRegion}) {
            addRegion(l.start, l.end);
        }
    }

    ParseOutcome parse(const std::string& name) {
        std::FILE* stream = std::fopen(file(name).c_str(), "r");
        ParseOutcome outcome;
        if (stream == nullptr) {
            ADD_FAILURE() << "cannot open " << name;
            // -2 marks a file this test could not open, kept apart from the parser's own -1.
            outcome.result = -2;
            return outcome;
        }
        outcome.result = hex2bin_parse(stream, regions.size(), regions.data(), &outcome.errors);
        std::fclose(stream);
        return outcome;
    }

    // The whole image of a region.
    Bytes image(std::size_t index) const {
        const HexRegion& r = regions[index];
        // Widened before adding 1, so the count cannot wrap at the top of the address space.
        return regionBytes(r, r.start, std::size_t{r.end} - r.start + 1);
    }

    // The update image, application and upper region side by side: 16384 bytes from address 0.
    Bytes updateImage() const {
        // 14848 + 1536 bytes give the 16384-byte image only because the two regions adjoin,
        // starting from address 0.
        Bytes all = image(kUpdateApplicationRegionIndex);
        const Bytes upper = image(kUpdateUpperRegionIndex);
        all.insert(all.end(), upper.begin(), upper.end());
        return all;
    }

    fs::path dir;
    std::vector<HexRegion> regions;
};

// ---------------------------------------------------------------------------------------------
// objcopy

TEST_F(ToolFileTest, ObjcopyApplicationImage) {
    REQUIRE_TOOL("objcopy", "binutils");
    // objcopy -I binary places the data from address 0, so it exactly fills 0x0000..0x39FF.
    const Bytes firmware = randomBytes(kUpdateApplicationSize, 1);
    write("fw.bin", firmware);
    run("objcopy -I binary -O ihex " + file("fw.bin") + " " + file("fw.hex"));
    run("objcopy -I ihex -O binary " + file("fw.hex") + " " + file("back.bin"));

    addUpdateRegions();
    const ParseOutcome outcome = parse("fw.hex");
    ASSERT_EQ(outcome.result, 0) << ::testing::PrintToString(outcome.errors);
    EXPECT_EQ(image(0), firmware);
    EXPECT_EQ(image(0), read("back.bin"));
    EXPECT_EQ(regions[0].lowest, 0x0000u);
    EXPECT_EQ(regions[0].highest, 0x39FFu);
    // Nothing lands in the upper region: its 0x600 bytes stay 0xFF, and lowest and highest keep
    // their crossed initial values.
    EXPECT_EQ(image(1), Bytes(0x600, 0xFF));
    EXPECT_EQ(regions[1].lowest, 0x3FFFu);
    EXPECT_EQ(regions[1].highest, 0x3A00u);
}

// Above 1 MiB objcopy writes extended linear address records, and a start linear address.
TEST_F(ToolFileTest, ObjcopyLinearAddressesAcrossA64KBoundary) {
    REQUIRE_TOOL("objcopy", "binutils");
    const std::uint32_t base = 0x10F000;
    // 0x3000 bytes from 0x10F000 end at 0x111FFF, crossing the 0x110000 boundary.
    const Bytes firmware = randomBytes(0x3000, 2);
    write("fw.bin", firmware);
    run("objcopy -I binary -O ihex --change-addresses " + hex(base) + " --set-start 0x110123 " +
        file("fw.bin") + " " + file("fw.hex"));
    run("objcopy -I ihex -O binary " + file("fw.hex") + " " + file("back.bin"));

    addRegion(base, base + 0x2FFF);
    const ParseOutcome outcome = parse("fw.hex");
    // Result 0 shows that the start linear address record is accepted alongside the data.
    ASSERT_EQ(outcome.result, 0) << ::testing::PrintToString(outcome.errors);
    EXPECT_EQ(image(0), firmware);
    EXPECT_EQ(image(0), read("back.bin"));
    EXPECT_EQ(regions[0].lowest, base);
    EXPECT_EQ(regions[0].highest, base + 0x2FFF);
}

// Between 64 KiB and 1 MiB objcopy addresses by segments, which the loader refuses.
TEST_F(ToolFileTest, ObjcopySegmentAddressesAreRefused) {
    REQUIRE_TOOL("objcopy", "binutils");
    // 64 bytes from 0x1FFF0 run across 0x20000.
    write("fw.bin", randomBytes(0x40, 3));
    run("objcopy -I binary -O ihex --change-addresses 0x1FFF0 " + file("fw.bin") + " " +
        file("fw.hex"));

    // The region covers the data, so the refusal comes from the record type and not from an
    // address outside the region.
    addRegion(0x10000, 0x2FFFF);
    const ParseOutcome outcome = parse("fw.hex");
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.errors, std::vector<std::string>{
                                  "hex2bin error: extended segment address record not supported"});
}

// ---------------------------------------------------------------------------------------------
// srec_cat

struct BlockSizeCase {
    int dataBytes; // data bytes per record
    // The expected return of the parse, 0 or -1.
    int result;
    // The single expected error text; empty when no error is expected.
    std::string message;
};

class SrecCatBlockSizeTest : public ToolFileTest,
                             public ::testing::WithParamInterface<BlockSizeCase> {};

TEST_P(SrecCatBlockSizeTest, UpdateImageMatchesSrecCatBinary) {
    REQUIRE_TOOL("srec_cat", "srecord");
    const BlockSizeCase& c = GetParam();
    // A full 16384 random bytes, so the data fills both regions.
    const Bytes firmware = randomBytes(kUpdateProgramMemorySize, 4);
    write("fw.bin", firmware);
    run("srec_cat " + file("fw.bin") + " -binary -o " + file("fw.hex") +
        " -intel -output_block_size=" + std::to_string(c.dataBytes));
    // srec_cat's own binary of the file, filled with 0xFF over 0..0x4000, is the reference; the
    // assertion below checks this round trip before the loader is tested.
    run("srec_cat " + file("fw.hex") + " -intel -fill 0xFF 0 " + hex(kUpdateProgramMemorySize) +
        " -o " + file("image.bin") + " -binary");
    ASSERT_EQ(read("image.bin"), firmware);

    addUpdateRegions();
    const ParseOutcome outcome = parse("fw.hex");
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.errors,
              c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    if (c.result != 0) return;

    // Unless srec_cat happens to break its records at 0x3A00, one record runs from the
    // application into the upper region; it is dropped whole.
    Bytes expected = read("image.bin");
    std::uint32_t appHighest = kUpdateApplicationRegion.end;
    std::uint32_t upperLowest = kUpdateUpperRegion.start;
    // Finds the record holding 0x39FF. With 7-byte records from 0 it starts at 7 × 2121 = 0x39FF
    // and ends at 0x3A05, so 0x39FF..0x3A05 is expected as 0xFF, the application's highest becomes
    // 0x39FE and the upper region's lowest becomes 0x3A06.
    if (const auto across = recordAt(read("fw.hex"), kUpdateApplicationRegion.end);
        across.last > kUpdateApplicationRegion.end) {
        // Image indices equal addresses because the image starts at address 0.
        std::fill(expected.begin() + across.first, expected.begin() + across.last + 1, 0xFF);
        appHighest = across.first - 1;
        upperLowest = across.last + 1;
    }
    EXPECT_EQ(updateImage(), expected);
    EXPECT_EQ(regions[0].lowest, 0u);
    EXPECT_EQ(regions[0].highest, appHighest);
    EXPECT_EQ(regions[1].lowest, upperLowest);
    EXPECT_EQ(regions[1].highest, kUpdateUpperRegion.end);
}

// A 93-byte record is 1 + 2 + 4 + 2 + 186 + 2 = 197 characters, and a 94-byte record is 199. Each
// case is named Bytes<n> after its record length.
INSTANTIATE_TEST_SUITE_P(
    RecordLengths, SrecCatBlockSizeTest,
    ::testing::Values(BlockSizeCase{1, 0, ""}, BlockSizeCase{7, 0, ""}, BlockSizeCase{16, 0, ""},
                      BlockSizeCase{32, 0, ""}, BlockSizeCase{64, 0, ""}, BlockSizeCase{93, 0, ""},
                      // Longer records do not fit the 199-character line buffer.
                      BlockSizeCase{94, -1, "hex2bin error: bad record format"},
                      BlockSizeCase{95, -1, "hex2bin error: record length too short"},
                      BlockSizeCase{128, -1, "hex2bin error: record length too short"}),
    [](const auto& info) { return "Bytes" + std::to_string(info.param.dataBytes); });

TEST_F(ToolFileTest, SrecCatFileWithGapsKeepsTheFillBetween) {
    REQUIRE_TOOL("srec_cat", "srecord");
    struct Piece {
        std::uint32_t address;
        std::size_t size;
    };
    // The piece at 0x2FFF ends at 0x3004, which becomes the application's highest; 0x3A10..0x3A7F
    // and 0x3FF0..0x3FFF give the upper region's lowest 0x3A10 and highest 0x3FFF.
    const Piece pieces[] = {
        {0x0000, 0x400}, {0x1000, 0x123}, {0x2FFF, 0x6}, {0x3A10, 0x70}, {0x3FF0, 0x10}};
    std::string command = "srec_cat";
    unsigned seed = 10;
    for (const Piece& p : pieces) {
        const std::string name = "piece" + std::to_string(seed);
        // The seed also names the file, so every piece has its own file and its own data.
        write(name, randomBytes(p.size, seed++));
        // Each binary input is shifted to its address, and srec_cat merges them all into one file.
        command += " " + file(name) + " -binary -offset " + hex(p.address);
    }
    run(command + " -o " + file("fw.hex") + " -intel");
    run("srec_cat " + file("fw.hex") + " -intel -fill 0xFF 0 " + hex(kUpdateProgramMemorySize) +
        " -o " + file("image.bin") + " -binary");

    addUpdateRegions();
    const ParseOutcome outcome = parse("fw.hex");
    ASSERT_EQ(outcome.result, 0) << ::testing::PrintToString(outcome.errors);
    EXPECT_EQ(updateImage(), read("image.bin"));
    EXPECT_EQ(regions[0].lowest, 0x0000u);
    EXPECT_EQ(regions[0].highest, 0x3004u);
    EXPECT_EQ(regions[1].lowest, 0x3A10u);
    EXPECT_EQ(regions[1].highest, 0x3FFFu);
}

// 192 KiB from 0x1F000: extended linear address records at every 64 KiB boundary, a start
// linear address record, and records that srec_cat splits at the boundaries.
TEST_F(ToolFileTest, SrecCatLinearAddressing) {
    REQUIRE_TOOL("srec_cat", "srecord");
    const std::uint32_t base = 0x1F000;
    // 0x1F000..0x4EFFF crosses 0x20000, 0x30000 and 0x40000.
    const std::uint32_t size = 0x30000;
    write("fw.bin", randomBytes(size, 20));
    run("srec_cat " + file("fw.bin") + " -binary -offset " + hex(base) + " -o " + file("fw.hex") +
        " -intel -address-length=4 -output_block_size=24 -execution-start-address=" +
        hex(base + 0x10));
    // Shifting back by base makes image.bin start at the region's first address, so it compares
    // byte for byte with the region.
    run("srec_cat " + file("fw.hex") + " -intel -offset -" + hex(base) + " -o " +
        file("image.bin") + " -binary");

    addRegion(base, base + size - 1);
    const ParseOutcome outcome = parse("fw.hex");
    ASSERT_EQ(outcome.result, 0) << ::testing::PrintToString(outcome.errors);
    EXPECT_EQ(image(0), read("image.bin"));
    EXPECT_EQ(image(0), read("fw.bin"));
    EXPECT_EQ(regions[0].lowest, base);
    EXPECT_EQ(regions[0].highest, base + size - 1);
}

// srec_cat does not align records: data from 0x39E8 in records of 32 bytes puts the first record
// across 0x39FF/0x3A00. It is dropped whole; the records after it land in the upper region.
TEST_F(ToolFileTest, SrecCatRecordAcrossTheRegionBoundaryIsDropped) {
    REQUIRE_TOOL("srec_cat", "srecord");
    const Bytes firmware = randomBytes(100, 40);
    write("fw.bin", firmware);
    run("srec_cat " + file("fw.bin") + " -binary -offset 0x39E8 -o " + file("fw.hex") +
        " -intel -output_block_size=32");
    run("srec_cat " + file("fw.hex") + " -intel -fill 0xFF 0 " + hex(kUpdateProgramMemorySize) +
        " -o " + file("image.bin") + " -binary");

    addUpdateRegions();
    const ParseOutcome outcome = parse("fw.hex");
    ASSERT_EQ(outcome.result, 0) << ::testing::PrintToString(outcome.errors);
    Bytes expected = read("image.bin");
    ASSERT_EQ(expected.size(), kUpdateProgramMemorySize);
    // 0x39E8 + 0x1F = 0x3A07: the first 32-byte record covers 0x39E8..0x3A07, so the filled range
    // stops before 0x3A08.
    std::fill(expected.begin() + 0x39E8, expected.begin() + 0x3A08, 0xFF);
    EXPECT_EQ(updateImage(), expected);
    EXPECT_EQ(image(0), Bytes(kUpdateApplicationSize, 0xFF));
    // Nothing was stored in the application, so lowest and highest keep their crossed initial
    // values.
    EXPECT_EQ(regions[0].lowest, 0x39FFu);
    EXPECT_EQ(regions[0].highest, 0x0000u);
    // The remaining 100 - 0x20 = 68 bytes land from 0x3A08 on, the last one at 0x39E8 + 99 =
    // 0x3A4B.
    EXPECT_EQ(regionBytes(regions[1], 0x3A08, 100 - 0x20),
              Bytes(firmware.begin() + 0x20, firmware.end()));
    EXPECT_EQ(regions[1].lowest, 0x3A08u);
    EXPECT_EQ(regions[1].highest, 0x39E8u + 100 - 1);
}

// A file written with CR LF line ends gives the same image as one with LF.
TEST_F(ToolFileTest, SrecCatCrLfLineEnds) {
    REQUIRE_TOOL("srec_cat", "srecord");
    const Bytes firmware = randomBytes(0x2345, 30);
    write("fw.bin", firmware);
    // 0x2345 bytes from 0x100 in 93-byte records, the longest length that parses above, with CR LF
    // line ends.
    run("srec_cat " + file("fw.bin") + " -binary -offset 0x100 -o " + file("fw.hex") +
        " -intel -crlf -output_block_size=93");
    {
        // Confirms that the file really ends in CR LF; the parse opens it in text mode, which on
        // POSIX leaves the CR in place.
        const Bytes text = read("fw.hex");
        ASSERT_GE(text.size(), 2u);
        ASSERT_EQ(text[text.size() - 2], '\r');
    }
    run("srec_cat " + file("fw.hex") + " -intel -fill 0xFF 0 " + hex(kUpdateProgramMemorySize) +
        " -o " + file("image.bin") + " -binary");

    addUpdateRegions();
    const ParseOutcome outcome = parse("fw.hex");
    ASSERT_EQ(outcome.result, 0) << ::testing::PrintToString(outcome.errors);
    EXPECT_EQ(updateImage(), read("image.bin"));
    // Data starts at 0x100, so lowest is 0x100 and highest is 0x100 + 0x2345 - 1 = 0x2444.
    EXPECT_EQ(regions[0].lowest, 0x100u);
    EXPECT_EQ(regions[0].highest, 0x100u + 0x2345 - 1);
}

} // namespace
