// The byte-level rules of the calibrations: the calibration answer, the potentiometer range
// tests, the delay codes, the choice of the best delay and the measured table.
#include "calibration/delay.h"
#include "calibration/gain.h"
#include "calibration/reference.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kimbx;

namespace {

// Each answer holds a 16-bit value, high byte first, then a status byte, then a check byte equal
// to the low byte of the sum of the first three. The first case traces as 0x0B + 0xF8 + 0x00 =
// 0x103, so the check is 0x03 and the value is 0x0BF8 = 3064. Status 0 is taken, 1 is rejected,
// and 2 or 0xFF is not reported; each of these still gives its value. A wrong check byte, or fewer
// than four bytes, is a transfer error.
TEST(CalibrationAnswer, StatusCheckByteAndLength) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        ReferenceResult result;
        int value;
    };
    const Case cases[] = {
        {{0x0B, 0xF8, 0x00, 0x03}, ReferenceResult::Taken, 3064}, // sum 0x103: its low byte
        {{0x00, 0x64, 0x00, 0x64}, ReferenceResult::Taken, 100},
        {{0x0B, 0xF8, 0x00, 0x04}, ReferenceResult::TransferError, 0},
        {{0x05, 0xDC, 0x01, 0xE2}, ReferenceResult::Rejected, 1500},
        {{0x05, 0xDC, 0x02, 0xE3}, ReferenceResult::NoReport, 1500},
        {{0x05, 0xDC, 0xFF, 0xE0}, ReferenceResult::NoReport, 1500},
        {{0x0B, 0xF8, 0x00}, ReferenceResult::TransferError, 0}, // short
        {{}, ReferenceResult::TransferError, 0},
    };
    for (const Case& c : cases) {
        // The buffer is zeroed and always four bytes long, so in the short and empty cases only
        // the length passed along tells them apart from a full answer.
        std::uint8_t buffer[4] = {};
        std::copy(c.bytes.begin(), c.bytes.end(), buffer);
        const CalibrationAnswer a =
            CheckCalibrationAnswer(buffer, static_cast<int>(c.bytes.size()));
        EXPECT_EQ(a.result, c.result) << c.bytes.size();
        // A transfer error carries no usable value, so the 0 given in those cases is not compared.
        if (a.result != ReferenceResult::TransferError) {
            EXPECT_EQ(a.value, c.value);
        }
    }
    // A read that failed (-1) is a missing answer.
    std::uint8_t ok[4] = {0x00, 0x64, 0x00, 0x64};
    EXPECT_EQ(CheckCalibrationAnswer(ok, -1).result, ReferenceResult::TransferError);
}

// A potentiometer at 0 is at its lowest, one at 128 or more is at its highest, and 1 to 127 gives
// nothing. All lowest messages come first in potentiometer order, then all highest ones, so in the
// fourth case Poti2 low comes before Poti0 and Poti1 high.
TEST(PotiRange, MessagesInTheOrderOfTheTests) {
    using L = std::vector<std::string>;
    EXPECT_EQ(PotiRangeMessages(0, 64, 200),
              (L{"Poti0, the lowest value reaches!", "Poti2, the highest value reaches!"}));
    EXPECT_EQ(PotiRangeMessages(64, 128, 64), L{"Poti1, the highest value reaches!"});
    EXPECT_EQ(PotiRangeMessages(64, 127, 1), L{});
    EXPECT_EQ(PotiRangeMessages(255, 128, 0),
              (L{"Poti2, the lowest value reaches!", "Poti0, the highest value reaches!",
                 "Poti1, the highest value reaches!"}));
    EXPECT_EQ(PotiRangeMessages(0, 0, 0),
              (L{"Poti0, the lowest value reaches!", "Poti1, the lowest value reaches!",
                 "Poti2, the lowest value reaches!"}));
}

// Each channel takes two bits, with channel 0 lowest: {3, 0, 1} packs as 0b010011 = 0x13, and code
// c on every channel gives c * 0x15. A write frame is the byte, the address 0x0B and the low byte
// of their sum, e.g. 0x15 + 0x0B = 0x20.
TEST(DelayCodes, PackedOnAllChannelsAndTheirWriteFrames) {
    const std::uint8_t packed[4] = {0x00, 0x15, 0x2A, 0x3F};
    const Frame frames[4] = {
        {0x00, 0x0B, 0x0B}, {0x15, 0x0B, 0x20}, {0x2A, 0x0B, 0x35}, {0x3F, 0x0B, 0x4A}};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(PackedDelay(c), packed[c]);
        EXPECT_EQ(WriteFrame(PackedDelay(c), kDelayAddress), frames[c]);
        EXPECT_EQ(DelayCodes(packed[c]), (DelayCodeSet{c, c, c}));
    }
    EXPECT_EQ(PackDelays({3, 0, 1}), 0x13);
    EXPECT_EQ(DelayCodes(0x13), (DelayCodeSet{3, 0, 1}));
    EXPECT_EQ(DelayCodes(0xC0), (DelayCodeSet{0, 0, 0})); // bits 6-7 belong to no channel
}

// A sweep whose channel n measured the differences diffs[n][c] at code c.
DelayTries Tries(const std::vector<std::vector<int>>& diffs, std::vector<bool> measured = {}) {
    DelayTries tries;
    for (int c = 0; c < 4; ++c) {
        DelayTry& t = tries[static_cast<std::size_t>(c)];
        // An empty measured list marks every try as measured.
        t.measured = measured.empty() || measured[static_cast<std::size_t>(c)];
        for (int n = 0; n < 3; ++n) {
            // Channel indices wrap over the rows, so a single row gives all three channels the
            // same differences.
            const int d =
                diffs[static_cast<std::size_t>(n) % diffs.size()][static_cast<std::size_t>(c)];
            t.first[n] = 1000;
            t.second[n] = 1000 + d;
            t.diff[n] = d;
        }
    }
    return tries;
}

// The absolute difference decides, and a later code with an equal one never replaces the earlier.
// So {-3, 3, 2, -2} gives code 2, because |2| at code 2 comes before |-2| at code 3.
TEST(DelayChoice, SmallestAbsoluteDifferenceFirstCodeAmongEquals) {
    struct Case {
        std::vector<int> diffs;
        int choice;
    };
    const Case cases[] = {
        {{-20, 5, -5, 30}, 1}, // |5| first; the later |-5| does not replace it
        {{0, 0, 0, 0}, 0},     {{40, 30, 20, -10}, 3},
        {{-3, 3, 2, -2}, 2},   {{65535, 65535, 65535, 65535}, 0}, // a measured try always counts
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseDelays(Tries({c.diffs}), {2, 2, 2}),
                  (DelayCodeSet{c.choice, c.choice, c.choice}))
            << c.diffs[0] << "," << c.diffs[1] << "," << c.diffs[2] << "," << c.diffs[3];
    // Per channel on its own.
    EXPECT_EQ(ChooseDelays(Tries({{5, 1, 9, 9}, {9, 9, 9, 0}, {0, 9, 9, 9}}), {2, 2, 2}),
              (DelayCodeSet{1, 3, 0}));
}

TEST(DelayChoice, TriesWithoutMeasurementTakeNoPart) {
    // With code 0 unmeasured, the best of 50, 9 and 30 is 9 at code 2. With codes 0 and 2
    // unmeasured, 30 at code 3 beats 50 at code 1.
    EXPECT_EQ(ChooseDelays(Tries({{0, 50, 9, 30}}, {false, true, true, true}), {2, 2, 2}),
              (DelayCodeSet{2, 2, 2}));
    EXPECT_EQ(ChooseDelays(Tries({{0, 50, 9, 30}}, {false, true, false, true}), {2, 2, 2}),
              (DelayCodeSet{3, 3, 3}));
    // Nothing measured: every channel keeps its code from before the sweep.
    EXPECT_EQ(ChooseDelays(Tries({{0, 0, 0, 0}}, {false, false, false, false}), {3, 0, 1}),
              (DelayCodeSet{3, 0, 1}));
    EXPECT_FALSE(AnyMeasured(Tries({{0, 0, 0, 0}}, {false, false, false, false})));
    EXPECT_TRUE(AnyMeasured(Tries({{0, 0, 0, 0}}, {false, false, false, true})));
}

TEST(DelayTable, FifteenLinesWithDashesForTriesWithoutMeasurement) {
    // Each of the three channels gets a heading and one line per code, 3 * 5 = 15 lines, with
    // codes 0 to 3 labelled 5,5us to 8,5us and the unmeasured code 3 shown as dashes. Only channel
    // 0's try at code 2 is changed, so channel 1 still shows 1000 and 1000 + 300.
    DelayTries tries = Tries({{20, -7, 300, 0}}, {true, true, true, false});
    tries[2].first[0] = 1480;
    tries[2].second[0] = 1500;
    tries[2].diff[0] = 20;
    const std::vector<std::string> lines = DelayTable(tries);
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[0], "CH0:");
    EXPECT_EQ(lines[1], "5,5us Max:1000  Max:1020  Diff:20");
    EXPECT_EQ(lines[2], "6,5us Max:1000  Max:993  Diff:-7");
    EXPECT_EQ(lines[3], "7,5us Max:1480  Max:1500  Diff:20");
    EXPECT_EQ(lines[4], "8,5us Max:-  Max:-  Diff:-");
    EXPECT_EQ(lines[5], "CH1:");
    EXPECT_EQ(lines[8], "7,5us Max:1000  Max:1300  Diff:300");
    EXPECT_EQ(lines[10], "CH2:");
    EXPECT_EQ(lines[14], "8,5us Max:-  Max:-  Diff:-");
}

} // namespace
