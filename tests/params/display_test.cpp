// The computations behind the parameter editors and the readout display.
#include "params/display.h"
#include "params/parameter_block.h"
#include "platform/i18n.h"
#include "sim/sim_sensor.h"

#include <gtest/gtest.h>
#include <random>

using namespace kimbx;

namespace {

TEST(Display, TemperatureConversion) {
    // A higher reading gives a lower temperature: 136 °C at 1, -34 °C at 1023.
    const std::pair<int, int> cases[] = {{1, 136}, {500, 40}, {512, 39}, {1000, -29}, {1023, -34}};
    for (auto [x, t] : cases) EXPECT_EQ(TemperatureC(x), t) << x;
}

TEST(Display, ChannelPercentAndCycles) {
    // ChannelPct rounds p * 100 / 1023: 512 gives 51250 / 1023 = 50, and 10 gives 1050 / 1023 = 1.
    const std::pair<int, int> pct[] = {{512, 50}, {1023, 100}, {10, 1}, {0, 0}};
    for (auto [p, v] : pct) EXPECT_EQ(ChannelPct(p), v) << p;
    // 0xFFFF gives 6553550 / 1023 = 6406, and 6406 % 256 = 6.
    EXPECT_EQ(ChannelPct(0xFFFF), (0xFFFF * 100 + 50) / 1023 % 256); // kept in 8 bits
    EXPECT_EQ(CyclesInUse(0xE0), 64); // bits 5-7 = 7 is limited to 2^6
    // 0x60 has bits 5 to 7 equal to 3, so 2^3 = 8 cycles; 0x1F has them 0, giving 1.
    EXPECT_EQ(CyclesInUse(0x60), 8);
    EXPECT_EQ(CyclesInUse(0x1F), 1);
}

TEST(Display, SlopeValues) {
    const std::pair<int, int> cases[] = {{1, 1},     {3, 4},     {5, 8},     {63, 120},
                                         {127, 247}, {129, 256}, {255, 502}, {0, 0}};
    for (auto [n, v] : cases) EXPECT_EQ(SlopeValue(n), v) << n;
}

TEST(Display, EditorTexts) {
    EXPECT_EQ(MinTimeText(0), _("Aus")); // "Off" in English
    // MinTimeText counts 5 ms per step: 30 gives 150ms, 200 gives 1000ms.
    EXPECT_EQ(MinTimeText(30), "150ms");
    EXPECT_EQ(MinTimeText(200), "1000ms");
    // WaitAcqText adds 1 us per step to 5,5 and writes a decimal comma.
    EXPECT_EQ(WaitAcqText(0), "5,5us");
    EXPECT_EQ(WaitAcqText(3), "8,5us");
    EXPECT_EQ(VersionText(13), "V1.3");
    EXPECT_EQ(RequiredVersionText(12), "V1.2x");
}

TEST(Display, TemperatureFactorTexts) {
    // TempKompText shows k/128, so 200 gives 1.5625; 0 shows "default" instead. Passing ',' swaps
    // the decimal point for a comma.
    const std::pair<int, const char*> cases[] = {{0, "0 = default"},
                                                 {128, "128 = 1"},
                                                 {200, "200 = 1.5625"},
                                                 {1, "1 = 0.0078125"},
                                                 {255, "255 = 1.9921875"}};
    for (auto [k, text] : cases) EXPECT_EQ(TempKompText(k), text) << k;
    EXPECT_EQ(TempKompText(200, ','), "200 = 1,5625");
}

TEST(Display, StaticLevels) {
    // On and Off run from the offset to offset plus slope, 10 + 502 = 512 and 20 + 502 = 522; Diff
    // subtracts Off from On at both ends, -10 here, and this negative difference is the case
    // flagged inconsistent.
    StaticLevels s = MakeStaticLevels(10, SlopeValue(255), 20, SlopeValue(255));
    EXPECT_EQ(s.lblMin, "= On :10...512");
    EXPECT_EQ(s.lblMax, "= Off:20...522");
    EXPECT_EQ(s.lblDiff, "=Diff:-10...-10");
    EXPECT_TRUE(s.levelsInconsistent);
    // 100...220 minus 50...51 gives 50...169, both ends positive.
    s = MakeStaticLevels(100, SlopeValue(63), 50, SlopeValue(1));
    EXPECT_EQ(s.lblMin, "= On :100...220");
    EXPECT_EQ(s.lblMax, "= Off:50...51");
    EXPECT_EQ(s.lblDiff, "=Diff:50...169");
    EXPECT_FALSE(s.levelsInconsistent);
    // SlopeValue(31) is 57 here, so 30 + 57 = 87.
    EXPECT_EQ(MakeDynamicLevel(30, SlopeValue(31)), "=Delta:30...87");
}

TEST(ParameterBlockCoding, RoundTripKeepsEveryByte) {
    std::mt19937 rng(5);
    for (int n = 0; n < 200; ++n) {
        ParameterBlock b;
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        // Byte 8 stays below 7 because decoding limits the cycle exponent to 6, as FieldsAndLimits
        // shows; byte 11 keeps only its low six bits.
        b[8] %= 7;
        b[11] &= 0x3F;
        // DecodeBlock may change the block it gets, so it gets a copy and b stays the reference.
        ParameterBlock copy = b;
        const ParameterFields f = DecodeBlock(copy);
        ParameterBlock out{};
        // out gets bytes 4 to 7 from b before encoding, so these four are not expected from the
        // fields.
        out[4] = b[4], out[5] = b[5], out[6] = b[6], out[7] = b[7];
        EncodeBlock(f, out);
        EXPECT_EQ(out, b);
    }
}

TEST(ParameterBlockCoding, FieldsAndLimits) {
    ParameterBlock b{0x0B, 0xFD, 0x00, 0x64, 1,  2,  3,  4,  7,  0b10101101, 30,   0b00111001,
                     12,   13,   14,   15,   16, 17, 18, 19, 20, 0x03,       0xFF, 240};
    const ParameterFields f = DecodeBlock(b);
    EXPECT_EQ(b[8], 6); // the cycle exponent is limited in the block too
    EXPECT_EQ(f.zyklen, 6);
    // ref0 is bytes 0 and 1 high first, 0x0BFD = 3069; ref1 is 0x0064 = 100, adcTempRef 0x03FF =
    // 1023, tempKompFaktor the last byte, 240.
    EXPECT_EQ(f.ref0, 3069);
    EXPECT_EQ(f.ref1, 100);
    EXPECT_TRUE(f.autoRef);
    EXPECT_FALSE(f.tempKomp);
    EXPECT_TRUE(f.outputLogik);
    EXPECT_EQ(f.zyklenDynamic, 1);
    EXPECT_TRUE(f.bkr);
    EXPECT_EQ(f.outTyp, 2);
    // waitAcq matches bytes 4 to 6, which hold 1, 2, 3.
    EXPECT_EQ(f.waitAcq[0], 1);
    EXPECT_EQ(f.waitAcq[1], 2);
    EXPECT_EQ(f.waitAcq[2], 3);
    EXPECT_EQ(f.adcTempRef, 1023);
    EXPECT_EQ(f.tempKompFaktor, 240);
}

std::vector<std::uint8_t> answerWith(void (*edit)(sim::LiveValues&)) {
    // Fixed live values; edit sets only the fields a test needs, and the rest keep the simulator's
    // defaults.
    sim::SimSensor s(1);
    s.animate = false;
    edit(s.live);
    return s.readoutAnswer();
}

TEST(ReadoutDisplay, StaticLabels) {
    const auto a = answerWith([](sim::LiveValues& v) {
        v.p[0] = 512, v.p[1] = 1023, v.p[2] = 10;
        v.status = 0x05 | (7 << 5);
        v.adcTemp = 512;
        v.dacLin = 1023;
        v.dynTime = 0;
    });
    const ReadoutAnswer r = DecodeReadout(a.data());
    const InfoTexts t = MakeInfoTexts(r, false);
    // Each channel line shows the raw value with ChannelPct and 100 minus it: 512 gives 50/50, 10
    // gives 1/99.
    EXPECT_EQ(t.info[1], "P0 :512(50/50%)");
    EXPECT_EQ(t.info[2], "P1 :1023(100/0%)");
    // Status bits 5 to 7 are 7, so P2 also shows the 64 cycles in use.
    EXPECT_EQ(t.info[3], "P2 :10(1/99%)[64Z]");
    // 512 reads as about 39 °C, as TemperatureC(512) gives.
    EXPECT_EQ(t.info[5], "ADCTemp:512(ca.39°C)");
    EXPECT_EQ(t.info[6], "Max0 :400(100...700)");
    EXPECT_EQ(t.info[4], "Sum      :1200");
    EXPECT_EQ(t.info[18], "SumTK    :1210");
    EXPECT_EQ(t.info[11], "RefMax   :1900");
    EXPECT_EQ(t.info[10], "RefMin   :150");
    EXPECT_EQ(t.info[13], "LevelMax :1300");
    EXPECT_EQ(t.info[12], "LevelMin :1100");
    EXPECT_EQ(t.info[15], "statically");
    EXPECT_EQ(t.info[14], "Ref1.Mess:1850");
    EXPECT_EQ(t.info[16], "DAC    :512");
    // A DACLin of 1023 shows as 10.00V.
    EXPECT_EQ(t.info[17], "DACLin.:1023(10.00V)");
    EXPECT_EQ(t.info9[0], "on");
    EXPECT_EQ(t.info9[1], "");
    EXPECT_EQ(t.info9[2], "opener");
    EXPECT_TRUE(t.staticDisplay);
    // Without belt-edge control the bar shows SumTK, 1210.
    EXPECT_EQ(t.barValue, 1210);
}

TEST(ReadoutDisplay, DynamicAndBeltEdge) {
    const auto a = answerWith([](sim::LiveValues& v) {
        // A nonzero dynTime makes the display dynamic: RefMin is blanked and the level labels
        // change.
        v.dynTime = 20;
        v.adcTemp = 0;
        v.status = 0x02;
        v.dacLin = 600;
    });
    const ReadoutAnswer r = DecodeReadout(a.data());
    InfoTexts t = MakeInfoTexts(r, false);
    EXPECT_FALSE(t.staticDisplay);
    EXPECT_EQ(t.info[15], "Dyn=20ms");
    EXPECT_EQ(t.info[10], "");
    EXPECT_EQ(t.info[13], "MessSwitch:1300");
    EXPECT_EQ(t.info[12], "DeltaLevel:-1100");
    // An ADCTemp of 0 shows no temperature in brackets.
    EXPECT_EQ(t.info[5], "ADCTemp:0");
    EXPECT_EQ(t.info9[0], "Off");
    EXPECT_EQ(MinTimeText(0), "Off"); // the minimum output time in the editor
    // A count reads as English has it, one record or several.
    for (const auto& [n, text] : {std::pair{1, "1 record"}, {2, "2 records"}, {0, "0 records"}})
        EXPECT_EQ(FmtN("%d Eintrag", "%d Einträge", static_cast<unsigned long>(n), n), text);
    EXPECT_EQ(t.info9[1], "Error");
    EXPECT_EQ(t.info9[2], "Closer");
    t = MakeInfoTexts(r, true); // belt-edge control: always static, the bar is the DAC value
    EXPECT_TRUE(t.staticDisplay);
    // 600 is the dacLin value set above.
    EXPECT_EQ(t.barValue, 600);
}

} // namespace
