// Parsing firmware files into the update image and into hand-made regions.
#include "hex_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

namespace {

using namespace hextest;

// Joins records into a file, each line followed by lineEnd.
std::string lines(std::initializer_list<std::string> records, const std::string& lineEnd = "\n") {
    std::string text;
    for (const std::string& r : records) text += r + lineEnd;
    return text;
}

bool untouched(const HexRegion& region, std::uint8_t fill = 0xFF) {
    const std::size_t size = std::size_t{region.end} - region.start + 1;
    return region.lowest == region.end && region.highest == region.start &&
           std::all_of(region.data, region.data + size,
                       [fill](std::uint8_t b) { return b == fill; });
}

const std::string kBadFormat = "hex2bin error: bad record format";
const std::string kTooShort = "hex2bin error: record length too short";
const std::string kChecksum = "hex2bin error: crc checksum error";
const std::string kSegment = "hex2bin error: extended segment address record not supported";

// The two regions of a firmware update, application region first.
class UpdateImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        const HexRegionLayout layouts[kUpdateRegionCount] = {kUpdateApplicationRegion,
                                                             kUpdateUpperRegion};
        for (std::size_t i = 0; i < kUpdateRegionCount; ++i) {
            const HexRegionLayout& l = layouts[i];
            ASSERT_EQ(hex2bin_region_init(l.start, l.end, l.mask, l.fill, &regions[i]), 0);
        }
    }
    void TearDown() override {
        for (HexRegion& region : regions) hex2bin_region_free(&region);
    }
    ParseOutcome parse(const std::string& text) {
        return parseText(text, regions, kUpdateRegionCount);
    }
    // Fresh regions, as for the next update.
    void renewRegions() {
        TearDown();
        SetUp();
    }
    HexRegion& app() { return regions[kUpdateApplicationRegionIndex]; }
    HexRegion& upper() { return regions[kUpdateUpperRegionIndex]; }

    HexRegion regions[kUpdateRegionCount]{};
};

// ---------------------------------------------------------------------------------------------
// Every faulty file gives -1 and exactly one message.

struct FailureCase {
    const char* name;
    std::string text;
    std::string message;
};

std::vector<FailureCase> failureCases() {
    const std::string record16 = dataRecord(0x0000, sequence(16));
    return {
        {"LineWithoutColon", "00000001FF\n", kBadFormat},
        {"EmptyFile", "", kBadFormat},
        {"BlankLine", lines({"", kEndOfFile}), kBadFormat},
        {"LeadingBlank", lines({" " + kEndOfFile}), kBadFormat},
        {"LineEndAfterLastRecordWithoutEndOfFile", lines({dataRecord(0, {1, 2})}), kBadFormat},
        {"TextAfterLastRecordWithoutEndOfFile", lines({dataRecord(0, {1, 2}), "x"}), kBadFormat},
        {"TenCharacters", ":00000001F", kTooShort},
        {"TwoDigitsMissing", lines({record16.substr(0, record16.size() - 2)}), kTooShort},
        // The line end counts toward the length: one missing digit passes the length test and
        // the checksum pair becomes a digit and the line end.
        // A CR LF line end counts as one character.
        {"TwoDigitsMissingCrLf", lines({record16.substr(0, record16.size() - 2)}, "\r\n"),
         kTooShort},
        {"OneChecksumDigitMissing", lines({":00000001F"}), kChecksum},
        {"NegativeLengthData", lines({":-10100000", kEndOfFile}), kTooShort},
        {"NegativeLengthEndOfFile", lines({":-F000001FF"}), kTooShort},
        {"NinetyFiveDataBytes", lines({dataRecord(0, sequence(95)), kEndOfFile}), kTooShort},
        {"NinetyFourDataBytesThenLineEnd", lines({dataRecord(0, sequence(94)), kEndOfFile}),
         kBadFormat},
        {"ChecksumMismatch", lines({":00000001FE"}), kChecksum},
        {"DataByteChanged", lines({":0400100001020305E2", kEndOfFile}), kChecksum},
        {"NonHexadecimalData", lines({":04001000ZZ020304E2", kEndOfFile}), kChecksum},
        {"RecordType6", lines({record(6, 0, {}), kEndOfFile}),
         "hex2bin error: unknown record type 6"},
        {"RecordTypeFF", lines({record(0xFF, 0, {1})}), "hex2bin error: unknown record type 255"},
        {"RecordTypeMinusOne", lines({":000000-101"}), "hex2bin error: unknown record type 255"},
        {"ExtendedSegmentAddress", lines({":020000021000EC", kEndOfFile}), kSegment},
    };
}

class ParseFailureTest : public UpdateImageTest,
                         public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ParseFailureTest, GivesMinusOneAndItsMessage) {
    const ParseOutcome outcome = parse(GetParam().text);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.errors, std::vector<std::string>{GetParam().message});
}

TEST_P(ParseFailureTest, MessageIsAppendedAfterEarlierEntries) {
    std::vector<std::string> errors{"earlier entry"};
    EXPECT_EQ(hex2bin_parse(openText(GetParam().text).get(), kUpdateRegionCount, regions, &errors),
              -1);
    EXPECT_EQ(errors, (std::vector<std::string>{"earlier entry", GetParam().message}));
}

TEST_P(ParseFailureTest, FailsWithoutErrorList) {
    EXPECT_EQ(hex2bin_parse(openText(GetParam().text).get(), kUpdateRegionCount, regions, nullptr),
              -1);
}

INSTANTIATE_TEST_SUITE_P(FaultyFiles, ParseFailureTest, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateImageTest, SuccessAppendsNothing) {
    const FilePtr file = openText(lines({dataRecord(0, {1}), kEndOfFile}));
    std::vector<std::string> errors{"earlier entry"};
    EXPECT_EQ(hex2bin_parse(file.get(), kUpdateRegionCount, regions, &errors), 0);
    EXPECT_EQ(errors, std::vector<std::string>{"earlier entry"});
}

TEST_F(UpdateImageTest, NoStreamIsABadRecordFormat) {
    std::vector<std::string> errors;
    EXPECT_EQ(hex2bin_parse(nullptr, kUpdateRegionCount, regions, &errors), -1);
    EXPECT_EQ(errors, std::vector<std::string>{kBadFormat});
}

// ---------------------------------------------------------------------------------------------
// Where the parse ends.

TEST_F(UpdateImageTest, EndOfFileRecordEndsTheParseBeforeTheNextLine) {
    const std::string head = lines({dataRecord(0x0000, {1, 2, 3, 4}), kEndOfFile});
    const ParseOutcome outcome = parse(head + lines({"not a record", ":zz", record(6, 0, {})}));
    EXPECT_EQ(outcome.result, 0);
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_EQ(outcome.position, static_cast<long>(head.size()));
    EXPECT_EQ(regionBytes(app(), 0, 4), (Bytes{1, 2, 3, 4}));
}

TEST_F(UpdateImageTest, LastRecordWithoutLineEndEndsTheParse) {
    const ParseOutcome outcome =
        parse(dataRecord(0x0000, {1, 2}) + "\n" + dataRecord(0x0010, {3, 4}));
    EXPECT_EQ(outcome.result, 0);
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_EQ(regionBytes(app(), 0x00, 2), (Bytes{1, 2}));
    EXPECT_EQ(regionBytes(app(), 0x10, 2), (Bytes{3, 4}));
}

TEST_F(UpdateImageTest, RecordsBeforeAFaultyLineStayAndLaterOnesAreNotRead) {
    const ParseOutcome outcome = parse(lines({dataRecord(0x0000, {1, 2}), dataRecord(0x0100, {3}),
                                              ":00000001FE", dataRecord(0x0200, {4}), kEndOfFile}));
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.errors, std::vector<std::string>{kChecksum});
    EXPECT_EQ(regionBytes(app(), 0x0000, 2), (Bytes{1, 2}));
    EXPECT_EQ(app().data[0x0100], 3);
    EXPECT_EQ(app().data[0x0200], 0xFF);
    EXPECT_EQ(app().highest, 0x0100u);
}

// A length written with a minus sign passes both length tests as a negative number; the record
// must never be copied (it would be a negative byte count).
TEST_F(UpdateImageTest, NegativeLengthRecordIsRejectedAndEarlierDataStays) {
    const ParseOutcome outcome =
        parse(lines({dataRecord(0x0000, {1, 2, 3, 4}), ":-10100000", kEndOfFile}));
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.errors, std::vector<std::string>{kTooShort});
    EXPECT_EQ(regionBytes(app(), 0, 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(regionBytes(app(), 0x00F0, 32), Bytes(32, 0xFF));
    EXPECT_EQ(app().lowest, 0u);
    EXPECT_EQ(app().highest, 3u);
    EXPECT_TRUE(untouched(upper()));
}

// ---------------------------------------------------------------------------------------------
// Long records: the line buffer holds 199 characters.

struct LongRecordCase {
    const char* name;
    std::size_t dataBytes;
    std::string lineEnd; // after every line; empty: the record alone, without a line end
    int result;
    std::string message;
    bool copied;
};

class LongRecordTest : public UpdateImageTest,
                       public ::testing::WithParamInterface<LongRecordCase> {};

TEST_P(LongRecordTest, ReadWholeOrCut) {
    const LongRecordCase& c = GetParam();
    const Bytes data = sequence(c.dataBytes, 0x20);
    std::string text = dataRecord(0x0100, data);
    if (!c.lineEnd.empty()) text += c.lineEnd + kEndOfFile + c.lineEnd;
    const ParseOutcome outcome = parse(text);

    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.errors,
              c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    if (c.copied) {
        EXPECT_EQ(regionBytes(app(), 0x0100, data.size()), data);
        EXPECT_EQ(app().lowest, 0x0100u);
        EXPECT_EQ(app().highest, 0x0100u + data.size() - 1);
    } else {
        EXPECT_TRUE(untouched(app()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    LineBuffer, LongRecordTest,
    ::testing::Values(LongRecordCase{"Bytes93", 93, "\n", 0, "", true},
                      LongRecordCase{"Bytes93CrLf", 93, "\r\n", 0, "", true},
                      LongRecordCase{"Bytes94", 94, "\n", -1, kBadFormat, true},
                      LongRecordCase{"Bytes94CrLf", 94, "\r\n", -1, kBadFormat, true},
                      // 199 characters fill the buffer without reaching the end of the file, so
                      // one more read is made and finds nothing.
                      LongRecordCase{"Bytes94NoLineEnd", 94, "", -1, kBadFormat, true},
                      LongRecordCase{"Bytes95", 95, "\n", -1, kTooShort, false},
                      LongRecordCase{"Bytes255", 255, "\n", -1, kTooShort, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Line ends: CR LF reads as LF.

TEST_F(UpdateImageTest, CrLfFileGivesTheSameImageAsLf) {
    const std::initializer_list<std::string> records = {
        dataRecord(0x0000, sequence(16)), dataRecord(0x3A00, sequence(8, 0x80)),
        extendedLinearAddress(0x0000), dataRecord(0x1234, {0xAA, 0xBB}), kEndOfFile};
    ASSERT_EQ(parse(lines(records, "\r\n")).result, 0);
    const Bytes appCrLf = regionBytes(app(), 0, 0x3A00);
    const Bytes upperCrLf = regionBytes(upper(), 0x3A00, 0x600);
    const HexRegion appBounds = app();

    renewRegions();
    ASSERT_EQ(parse(lines(records, "\n")).result, 0);
    EXPECT_EQ(regionBytes(app(), 0, 0x3A00), appCrLf);
    EXPECT_EQ(regionBytes(upper(), 0x3A00, 0x600), upperCrLf);
    EXPECT_EQ(app().lowest, appBounds.lowest);
    EXPECT_EQ(app().highest, appBounds.highest);
    EXPECT_EQ(app().highest, 0x1235u);
}

TEST_F(UpdateImageTest, CrLfWithoutEndOfFileRecordFailsLikeLf) {
    const ParseOutcome outcome = parse(lines({dataRecord(0, {1})}, "\r\n"));
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.errors, std::vector<std::string>{kBadFormat});
}

// A 198-character line ends with CR LF: the LF still fits into the buffer as the 199th character.
TEST_F(UpdateImageTest, CrLfWhoseCrFillsTheBuffer) {
    const std::string line198 = dataRecord(0x0000, sequence(93)) + "0";
    ASSERT_EQ(line198.size(), 198u);
    const ParseOutcome outcome = parse(line198 + "\r\n" + kEndOfFile + "\r\n");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_EQ(regionBytes(app(), 0, 93), sequence(93));
}

// A CR without LF is a plain character, and what follows it starts the next line.
TEST_F(UpdateImageTest, LoneCrFillingTheBuffer) {
    const std::string line198 = dataRecord(0x0000, sequence(93)) + "0";
    const ParseOutcome outcome = parse(line198 + "\r" + kEndOfFile + "\n");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_EQ(regionBytes(app(), 0, 93), sequence(93));
}

// A CR that is the file's last character is a plain character; the file has no end-of-file
// record, so the read after it finds nothing.
TEST_F(UpdateImageTest, CrAtTheEndOfTheFileFillingTheBuffer) {
    const ParseOutcome outcome = parse(dataRecord(0x0000, sequence(93)) + "0\r");
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.errors, std::vector<std::string>{kBadFormat});
    EXPECT_EQ(regionBytes(app(), 0, 93), sequence(93));
}

// ---------------------------------------------------------------------------------------------
// Where data records land in the update image.

TEST_F(UpdateImageTest, RecordAcrossTheApplicationEndIsDroppedWhole) {
    const ParseOutcome outcome = parse(lines({dataRecord(0x39F0, sequence(32)), kEndOfFile}));
    EXPECT_EQ(outcome.result, 0);
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_TRUE(untouched(app()));
    EXPECT_TRUE(untouched(upper()));
}

TEST_F(UpdateImageTest, RecordEndingAtTheApplicationEndIsCopied) {
    ASSERT_EQ(parse(lines({dataRecord(0x39F0, sequence(16)), kEndOfFile})).result, 0);
    EXPECT_EQ(regionBytes(app(), 0x39F0, 16), sequence(16));
    EXPECT_EQ(app().lowest, 0x39F0u);
    EXPECT_EQ(app().highest, 0x39FFu);
    EXPECT_TRUE(untouched(upper()));
}

TEST_F(UpdateImageTest, UpperRegionDataChangesOnlyTheUpperRegion) {
    const ParseOutcome outcome = parse(lines({dataRecord(0x3A00, sequence(16, 0x40)),
                                              dataRecord(0x3FF0, sequence(16, 0x60)), kEndOfFile}));
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(regionBytes(upper(), 0x3A00, 16), sequence(16, 0x40));
    EXPECT_EQ(regionBytes(upper(), 0x3FF0, 16), sequence(16, 0x60));
    EXPECT_EQ(upper().lowest, 0x3A00u);
    EXPECT_EQ(upper().highest, 0x3FFFu);
    // No data for the application region: highest stays 0, lowest 0x39FF.
    EXPECT_TRUE(untouched(app()));
    EXPECT_EQ(app().highest, 0x0000u);
    EXPECT_EQ(app().lowest, 0x39FFu);
}

TEST_F(UpdateImageTest, DataOutsideEveryRegionIsIgnoredSilently) {
    const ParseOutcome outcome =
        parse(lines({dataRecord(0x3FF8, sequence(16)), dataRecord(0x4000, sequence(16)),
                     dataRecord(0xFFF0, sequence(16)), kEndOfFile}));
    EXPECT_EQ(outcome.result, 0);
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_TRUE(untouched(app()));
    EXPECT_TRUE(untouched(upper()));
}

TEST_F(UpdateImageTest, ExtendedLinearAddressMovesRecordsAboveTheImage) {
    const ParseOutcome outcome =
        parse(lines({extendedLinearAddress(0x0001), dataRecord(0x0000, sequence(16)),
                     dataRecord(0x3A00, sequence(16)), extendedLinearAddress(0x0000),
                     dataRecord(0x0100, {0x5A}), kEndOfFile}));
    EXPECT_EQ(outcome.result, 0);
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_EQ(regionBytes(app(), 0x0000, 16), Bytes(16, 0xFF));
    EXPECT_EQ(app().data[0x0100], 0x5A);
    EXPECT_EQ(app().lowest, 0x0100u);
    EXPECT_EQ(app().highest, 0x0100u);
    EXPECT_TRUE(untouched(upper()));
}

TEST_F(UpdateImageTest, StartAddressRecordsAreIgnored) {
    const ParseOutcome outcome = parse(lines(
        {dataRecord(0x0000, {1}), record(3, 0, {0x12, 0x34, 0x56, 0x78}), dataRecord(0x0001, {2}),
         record(5, 0, {0x00, 0x00, 0x01, 0x00}), dataRecord(0x0002, {3}), kEndOfFile}));
    EXPECT_EQ(outcome.result, 0);
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_EQ(regionBytes(app(), 0, 4), (Bytes{1, 2, 3, 0xFF}));
}

TEST_F(UpdateImageTest, LowestAndHighestFollowRecordsInAnyOrder) {
    ASSERT_EQ(
        parse(lines({dataRecord(0x0200, sequence(8)), dataRecord(0x0040, sequence(4)),
                     dataRecord(0x0300, sequence(2)), dataRecord(0x0100, sequence(1)), kEndOfFile}))
            .result,
        0);
    EXPECT_EQ(app().lowest, 0x0040u);
    EXPECT_EQ(app().highest, 0x0301u);
    EXPECT_EQ(app().data[0x003F], 0xFF);
    EXPECT_EQ(app().data[0x0302], 0xFF);
}

TEST_F(UpdateImageTest, LaterRecordOverwritesEarlierBytes) {
    ASSERT_EQ(parse(lines({dataRecord(0x0010, {1, 2, 3, 4}), dataRecord(0x0012, {9}), kEndOfFile}))
                  .result,
              0);
    EXPECT_EQ(regionBytes(app(), 0x0010, 4), (Bytes{1, 2, 9, 4}));
}

// A data record without data bytes writes nothing, yet moves lowest to its address and highest
// to the address below it, as the bounds rule gives for a length of 0.
TEST_F(UpdateImageTest, EmptyDataRecordMovesOnlyTheBounds) {
    ASSERT_EQ(parse(lines({":00010000FF", kEndOfFile})).result, 0);
    EXPECT_EQ(app().lowest, 0x0100u);
    EXPECT_EQ(app().highest, 0x00FFu);
    EXPECT_EQ(regionBytes(app(), 0, 0x3A00), Bytes(0x3A00, 0xFF));
}

// At address 0 the last address of an empty record, 0 + 0 - 1, wraps to 0xFFFFFFFF: past the end.
TEST_F(UpdateImageTest, EmptyDataRecordAtAddressZeroIsDropped) {
    ASSERT_EQ(parse(lines({":0000000000", kEndOfFile})).result, 0);
    EXPECT_TRUE(untouched(app()));
}

TEST_F(UpdateImageTest, EveryParseStartsWithExtendedLinearAddressZero) {
    ASSERT_EQ(parse(lines({extendedLinearAddress(0x0001)})).result, -1); // no end-of-file record
    ASSERT_EQ(parse(lines({dataRecord(0x0000, {7}), kEndOfFile})).result, 0);
    EXPECT_EQ(app().data[0], 7);
}

// ---------------------------------------------------------------------------------------------
// Each pair is converted by the C library's base-16 conversion of a two-character text.

struct PairCase {
    const char* name;
    const char* pair;
    std::uint8_t value;
};

class PairConversionTest : public UpdateImageTest,
                           public ::testing::WithParamInterface<PairCase> {};

TEST_P(PairConversionTest, DataPairGivesItsValue) {
    const PairCase& c = GetParam();
    const std::string text =
        std::string(":01000000") + c.pair + hexPair(checksum({0x01, 0x00, 0x00, 0x00, c.value}));
    const ParseOutcome outcome = parse(lines({text, kEndOfFile}));
    ASSERT_EQ(outcome.result, 0) << text;
    EXPECT_EQ(app().data[0], c.value);
    EXPECT_EQ(app().lowest, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, PairConversionTest,
    ::testing::Values(PairCase{"UpperCase", "7F", 0x7F}, PairCase{"LowerCase", "c3", 0xC3},
                      PairCase{"Mixed", "aB", 0xAB}, PairCase{"LeadingBlank", " 7", 0x07},
                      PairCase{"LeadingTab", "\t9", 0x09}, PairCase{"Plus", "+7", 0x07},
                      PairCase{"MinusOne", "-1", 0xFF}, PairCase{"MinusF", "-F", 0xF1},
                      PairCase{"MinusZero", "-0", 0x00}, PairCase{"TrailingLetter", "7G", 0x07},
                      PairCase{"LeadingLetter", "G7", 0x00}, PairCase{"HexPrefix", "0x", 0x00},
                      PairCase{"TwoBlanks", "  ", 0x00}, PairCase{"TwoSigns", "+-", 0x00}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Hand-made regions: masks, search order, the top of the address space.

class RegionSetTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (HexRegion& region : regions) hex2bin_region_free(&region);
    }
    void add(std::uint32_t start, std::uint32_t end, std::uint32_t mask = 0xFFFFFFFF) {
        HexRegion region{};
        ASSERT_EQ(hex2bin_region_init(start, end, mask, 0xFF, &region), 0);
        regions.push_back(region);
    }
    ParseOutcome parse(const std::string& text) {
        return parseText(text, regions.data(), regions.size());
    }
    std::vector<HexRegion> regions;
};

TEST_F(RegionSetTest, MaskFoldsAddressesIntoTheRegion) {
    add(0x0000, 0x00FF, 0x0000FFFF);
    ASSERT_EQ(parse(lines({extendedLinearAddress(0x0800), dataRecord(0x0010, {1, 2}), kEndOfFile}))
                  .result,
              0);
    EXPECT_EQ(regionBytes(regions[0], 0x10, 2), (Bytes{1, 2}));
    EXPECT_EQ(regions[0].lowest, 0x10u);
    EXPECT_EQ(regions[0].highest, 0x11u);
}

TEST_F(RegionSetTest, MaskedRecordRunningPastTheEndIsDropped) {
    add(0x0000, 0x00FF, 0x000000FF);
    ASSERT_EQ(parse(lines({dataRecord(0x01F8, sequence(16)), kEndOfFile})).result, 0);
    EXPECT_TRUE(untouched(regions[0]));
}

TEST_F(RegionSetTest, FirstRegionHoldingTheAddressTakesTheRecord) {
    add(0x0000, 0x00FF);
    add(0x0080, 0x017F);
    ASSERT_EQ(parse(lines({dataRecord(0x0080, {1}), dataRecord(0x0100, {2}),
                           dataRecord(0x00F8, sequence(16)), kEndOfFile}))
                  .result,
              0);
    EXPECT_EQ(regions[0].data[0x80], 1);
    EXPECT_EQ(regions[1].data[0x100 - 0x80], 2);
    // Only the first region holding 0x00F8 is tried; the record runs past its end and is dropped,
    // although the second region could hold it.
    EXPECT_EQ(regions[0].highest, 0x80u);
    EXPECT_EQ(regions[1].lowest, 0x100u);
    EXPECT_EQ(regionBytes(regions[1], 0xF8, 8), Bytes(8, 0xFF));
}

TEST_F(RegionSetTest, EachRegionAppliesItsOwnMask) {
    add(0x1000, 0x10FF, 0x0000FFFF);
    add(0x0000, 0x00FF, 0x000000FF);
    ASSERT_EQ(parse(lines({extendedLinearAddress(0x0002), dataRecord(0x1000, {1}),
                           dataRecord(0x2050, {2}), kEndOfFile}))
                  .result,
              0);
    // 0x21000 folds to 0x1000 in the first region; 0x22050 folds to 0x2050 there, outside it,
    // and to 0x50 in the second.
    EXPECT_EQ(regions[0].data[0], 1);
    EXPECT_EQ(regions[0].highest, 0x1000u);
    EXPECT_EQ(regions[1].data[0x50], 2);
    EXPECT_EQ(regions[1].lowest, 0x50u);
    EXPECT_EQ(regions[1].highest, 0x50u);
}

TEST_F(RegionSetTest, RecordEndingAtTheTopOfTheAddressSpace) {
    add(0xFFFFFF00, 0xFFFFFFFF);
    ASSERT_EQ(
        parse(lines({extendedLinearAddress(0xFFFF), dataRecord(0xFFF0, sequence(16)), kEndOfFile}))
            .result,
        0);
    EXPECT_EQ(regionBytes(regions[0], 0xFFFFFFF0, 16), sequence(16));
    EXPECT_EQ(regions[0].lowest, 0xFFFFFFF0u);
    EXPECT_EQ(regions[0].highest, 0xFFFFFFFFu);
}

// The last address of this record lies beyond 0xFFFFFFFF; in 32 bits it would wrap to 0x7 and
// seem to fit. It is dropped, and nothing is written outside the buffer.
TEST_F(RegionSetTest, RecordRunningPastTheTopOfTheAddressSpaceIsDropped) {
    add(0xFFFFFF00, 0xFFFFFFFF);
    ASSERT_EQ(
        parse(lines({extendedLinearAddress(0xFFFF), dataRecord(0xFFF8, sequence(16)), kEndOfFile}))
            .result,
        0);
    EXPECT_TRUE(untouched(regions[0]));
}

TEST_F(RegionSetTest, RegionWithoutBufferTakesNothing) {
    add(0x0000, 0x00FF);
    regions.insert(regions.begin(), HexRegion{0x0000, 0x00FF, 0x00FF, 0x0000, 0xFFFFFFFF, nullptr});
    ASSERT_EQ(parse(lines({dataRecord(0x0010, {1, 2}), kEndOfFile})).result, 0);
    EXPECT_EQ(regions[0].lowest, 0x00FFu);
    EXPECT_EQ(regions[0].highest, 0x0000u);
    EXPECT_TRUE(untouched(regions[1]));
}

TEST_F(RegionSetTest, NoRegionsIgnoresAllData) {
    const FilePtr file = openText(lines({dataRecord(0x0000, {1}), kEndOfFile}));
    std::vector<std::string> errors;
    EXPECT_EQ(hex2bin_parse(file.get(), 2, nullptr, &errors), 0);
    EXPECT_TRUE(errors.empty());
}

// The extended linear address comes from the first two data bytes, whatever the length says.
struct LinearAddressCase {
    const char* name;
    std::string record;
    std::uint32_t upper;
};

class LinearAddressTest : public RegionSetTest,
                          public ::testing::WithParamInterface<LinearAddressCase> {};

TEST_P(LinearAddressTest, TakesTheFirstTwoDataBytes) {
    const LinearAddressCase& c = GetParam();
    add(c.upper << 16, (c.upper << 16) + 0xFF);
    // The record before leaves other values in the decoded bytes; they must not show through.
    ASSERT_EQ(parse(lines({dataRecord(0x0000, {0x11, 0x22, 0x33}), c.record,
                           dataRecord(0x0010, {0xA5}), kEndOfFile}))
                  .result,
              0);
    EXPECT_EQ(regions[0].data[0x10], 0xA5);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, LinearAddressTest,
    ::testing::Values(
        LinearAddressCase{"LengthTwo", ":020000040123D6", 0x0123},
        LinearAddressCase{"LengthThree", record(4, 0, {0x12, 0x34, 0x56}), 0x1234},
        // The second byte is the checksum.
        LinearAddressCase{"LengthOne", ":0100000401FA", 0x01FA},
        // The first byte is the checksum; the line end gives the second, 0.
        LinearAddressCase{"LengthZero", ":00000004FC", 0xFC00},
        // A NUL character ends the text: nothing gives the second byte, or a lone digit does.
        LinearAddressCase{"LengthZeroNulAfterChecksum",
                          std::string(":00000004FC\0"
                                      "77",
                                      14),
                          0xFC00},
        LinearAddressCase{"LengthZeroDigitThenNul",
                          std::string(":00000004FC5\0"
                                      "77",
                                      15),
                          0xFC05}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
