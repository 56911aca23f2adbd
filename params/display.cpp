/*
 * Turns a decoded readout answer and parameter values into the main window's label texts and
 * derived numbers. MakeInfoTexts builds every info label in one pass from a ReadoutAnswer. The
 * small helpers convert temperature readings, channel shares, cycle counts, slope positions,
 * delays and version bytes. The level functions build the range labels for the static and dynamic
 * modes.
 */
#include "params/display.h"

#include "platform/i18n.h"

#include <algorithm>

namespace kimbx {

int TemperatureC(int x) {
    const double k1 = -2.54487539600225e-7;
    const double k2 = 0.0004349449;
    const double k3 = 0.3465186654;
    const double k4 = 136.8355731781;
    const double c = x;
    const double t = c * (c * (c * k1)) + c * (c * k2) - c * k3 + k4;
    return static_cast<int>(t); // truncation toward zero
}

int ChannelPct(int p) {
    // The +50 rounds to nearest. A full-scale 1023 gives (102300 + 50) / 1023 = 100, and 512 gives
    // 50.
    return static_cast<std::uint8_t>((p * 100 + 50) / 1023);
}

int CyclesInUse(std::uint8_t status) {
    // Bits 5-7 give 0..7, and 7 is held at 6. So status 0xE0 gives 64 cycles and 0x20 gives 2.
    return 1 << std::min(status >> 5, 6);
}

namespace {
std::string num(long v) {
    return std::to_string(v);
}

std::string channel(const char* prefix, int p) {
    const int pct = ChannelPct(p);
    return std::string(prefix) + num(p) + "(" + num(pct) + "/" + num(100 - pct) + "%)";
}
} // namespace

InfoTexts MakeInfoTexts(const ReadoutAnswer& r, bool bkr) {
    InfoTexts t;
    // With belt-edge control, the bar shows the linearised DAC value instead of the compensated
    // sum.
    t.barValue = bkr ? r.dacLin : r.summeTK;
    // A reading of 0 gets no temperature in brackets.
    if (r.adcTemp != 0)
        t.info[5] = "ADCTemp:" + num(r.adcTemp) + "(ca." + num(TemperatureC(r.adcTemp)) + "°C)";
    else
        t.info[5] = "ADCTemp:0";
    t.info[1] = channel("P0 :", r.p[0]);
    t.info[2] = channel("P1 :", r.p[1]);
    t.info[3] = channel("P2 :", r.p[2]) + "[" + num(CyclesInUse(r.status)) + "Z]";
    for (int c = 0; c < 3; ++c)
        t.info[6 + c] = "Max" + num(c) + " :" + num(r.max[c]) + "(" + num(r.maxLo[c]) + "..." +
                        num(r.maxHi[c]) + ")";
    t.info[4] = _("Summe    :") + num(r.summe);
    t.info[18] = _("SummeTK  :") + num(r.summeTK);
    t.info9[0] = _((r.status & 0x01) ? "Ein" : "Aus");
    t.info9[1] = (r.status & 0x02) ? _("Error") : std::string();
    t.info9[2] = _((r.status & 0x04) ? "Öffner" : "Schließer");
    t.info[11] = "RefMax   :" + num(r.refMax);
    // Dynamic mode is a nonzero dynTime without belt-edge control. It reuses labels 12 and 13 for
    // the switch and delta levels and empties label 10.
    t.staticDisplay = r.dynTime == 0 || bkr;
    if (t.staticDisplay) {
        t.info[10] = _("RefMin   :") + num(r.refMin);
        t.info[13] = _("LevelMax :") + num(r.levelMax);
        t.info[12] = _("LevelMin :") + num(r.levelMin);
        t.info[15] = _("Statisch");
    } else {
        t.info[10] = "";
        t.info[13] = _("MessSwitch:") + num(r.levelMax);
        t.info[12] = _("DeltaLevel:-") + num(r.levelMin);
        t.info[15] = _("Dyn=" + num(r.dynTime) + "ms");
    }
    t.info[14] = "Ref1.Mess:" + num(r.ref1Mess);
    t.info[16] = "DAC    :" + num(r.dac);
    // The value is scaled to 10 V at 1023, so 512 gives about 5.00 V.
    const float volts = static_cast<float>(r.dacLin) * 10.0f / 1023.0f;
    t.info[17] = Raw("DACLin.:%d(%2.2fV)", static_cast<int>(r.dacLin), static_cast<double>(volts));
    return t;
}

std::string VersionText(int v) {
    return "V" + num(v / 10) + "." + num(v % 10);
}
std::string RequiredVersionText(int r) {
    return VersionText(r) + "x";
}

int SlopeValue(int n) {
    int weight = 255;
    int sum = 0;
    // The weight halves by integer division: 255, 127, 63, 31, 15, 7, 3, 1. So n = 3 gives 1 + 3 =
    // 4, and n = 255 gives 502.
    for (int bit = 7; bit >= 0; --bit) {
        if (n & (1 << bit)) sum += weight;
        weight /= 2;
    }
    return sum;
}

std::string MinTimeText(int n) {
    return n == 0 ? _("Aus") : num(n * 5) + "ms";
}
std::string WaitAcqText(int n) {
    return num(n + 5) + ",5us";
}

StaticLevels MakeStaticLevels(int offMin, int slopeMin, int offMax, int slopeMax) {
    const int hiMax = slopeMax + offMax;
    const int hiMin = slopeMin + offMin;
    StaticLevels s;
    s.lblMax = "= Off:" + num(offMax) + "..." + num(hiMax);
    s.lblMin = "= On :" + num(offMin) + "..." + num(hiMin);
    s.lblDiff = "=Diff:" + num(offMin - offMax) + "..." + num(hiMin - hiMax);
    // An equal hiMin and hiMax already counts as inconsistent.
    s.levelsInconsistent = !(hiMin > hiMax);
    return s;
}

std::string MakeDynamicLevel(int offDyn, int slopeDyn) {
    return "=Delta:" + num(offDyn) + "..." + num(offDyn + slopeDyn);
}

} // namespace kimbx

namespace kimbx {
std::string TempKompText(int k, char decimalPoint) {
    if (k == 0) return "0 = default";
    float factor = 0.0f;
    float weight = 1.0f;
    for (int bit = 7; bit >= 0; --bit) {
        // Bit 7 weighs 1 and each lower bit half as much. So 200 = 128 + 64 + 8 gives 1 + 0.5 +
        // 0.0625.
        if (k & (1 << bit)) factor += weight;
        weight /= 2.0f;
    }
    std::string text = Raw("%.15g", static_cast<double>(factor));
    // Only the dot is replaced, so the text follows the caller's decimal separator.
    for (char& c : text)
        if (c == '.') c = decimalPoint;
    return std::to_string(k) + " = " + text;
}
} // namespace kimbx
