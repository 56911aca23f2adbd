/*
 * Converts between the sensor's raw bytes and named values. DecodeBlock and EncodeBlock map the
 * 24-byte block to the controls' fields and back, and DecodeReadout splits the 75-byte answer. The
 * field tables let values be listed or read by name. HeldByControls chains decode, clamping to the
 * control limits and encode, reproducing the block the window would send.
 */
#include "params/parameter_block.h"

#include <algorithm>

namespace kimbx {

std::uint16_t Word(const std::uint8_t* bytes, int offset) {
    // High byte first, so 0x0B, 0xFD gives 3069.
    return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

ParameterFields DecodeBlock(ParameterBlock& b) {
    ParameterFields f;
    f.ref0 = Word(b.data(), 0);
    f.ref1 = Word(b.data(), 2);
    // The block itself is changed, so a later encode or send carries 6 rather than the value read.
    if (b[8] > 6) b[8] = 6;
    f.zyklen = b[8];
    const std::uint8_t config = b[9];
    f.autoRef = config & 0x01;
    f.tempKomp = config & 0x02;
    f.outputLogik = config & 0x04;
    f.zyklenDynamic = (config >> 3) & 0x03;
    f.bkr = config & 0x20;
    f.outTyp = (config >> 6) & 0x03;
    f.minTime = b[10];
    // Byte 11 holds delay k in bits 2k and 2k+1. Bits 6-7 are not read.
    for (int k = 0; k < 3; ++k) f.waitAcq[k] = (b[11] >> (2 * k)) & 0x03;
    f.offsetMin = b[12];
    f.offsetMax = b[13];
    f.offsetDyn = b[14];
    f.steigungMin = b[15];
    f.steigungMax = b[16];
    f.steigungDyn = b[17];
    for (int k = 0; k < 3; ++k) f.poti[k] = b[18 + k];
    f.adcTempRef = Word(b.data(), 21);
    f.tempKompFaktor = b[23];
    return f;
}

namespace {
std::uint8_t lo(int v) {
    return static_cast<std::uint8_t>(v & 0xFF);
}
std::uint8_t hi(int v) {
    return static_cast<std::uint8_t>((v >> 8) & 0xFF);
}
} // namespace

void EncodeBlock(const ParameterFields& f, ParameterBlock& b) {
    b[0] = hi(f.ref0);
    b[1] = lo(f.ref0);
    b[2] = hi(f.ref1);
    b[3] = lo(f.ref1);
    // Bytes 4-7 are never written here, so whatever the block held there stays.
    b[8] = lo(f.zyklen);
    b[9] = lo((f.autoRef ? 0x01 : 0) | (f.tempKomp ? 0x02 : 0) | (f.outputLogik ? 0x04 : 0) |
              (f.bkr ? 0x20 : 0) | (f.zyklenDynamic << 3) | (f.outTyp << 6));
    b[10] = lo(f.minTime);
    // Each delay is shifted back to bits 0-1, 2-3 and 4-5. Bits 6-7 end up zero when the delays
    // fit in two bits.
    b[11] = lo(f.waitAcq[0] + (f.waitAcq[1] << 2) + (f.waitAcq[2] << 4));
    // The order matches bytes 12 to 20: three offsets, three slopes, then three potentiometers.
    const int rest[] = {f.offsetMin,   f.offsetMax, f.offsetDyn, f.steigungMin, f.steigungMax,
                        f.steigungDyn, f.poti[0],   f.poti[1],   f.poti[2]};
    for (int i = 0; i < 9; ++i) b[12 + i] = lo(rest[i]);
    b[21] = hi(f.adcTempRef);
    b[22] = lo(f.adcTempRef);
    b[23] = lo(f.tempKompFaktor);
}

ReadoutAnswer DecodeReadout(const std::uint8_t* a) {
    ReadoutAnswer r{};
    for (int c = 0; c < 3; ++c) r.p[c] = Word(a, 24 + 2 * c);
    r.adcTemp = Word(a, 30);
    for (int c = 0; c < 3; ++c) {
        // Each channel's lo, hi and max words lie 6 bytes after the previous channel's, starting
        // at 32, 34 and 36.
        r.maxLo[c] = Word(a, 32 + 6 * c);
        r.maxHi[c] = Word(a, 34 + 6 * c);
        r.max[c] = Word(a, 36 + 6 * c);
    }
    r.summe = Word(a, 50);
    r.status = a[52];
    r.dynTime = a[53];
    r.refMin = Word(a, 54);
    r.refMax = Word(a, 56);
    r.levelMin = Word(a, 58);
    r.levelMax = Word(a, 60);
    r.ref1Mess = Word(a, 62);
    r.dac = Word(a, 64);
    r.dacLin = Word(a, 66);
    r.summeTK = Word(a, 68);
    r.version = a[70];
    r.hwid = Word(a, 71);
    r.managerVersion = a[73];
    // Byte 74 is read here but not listed in ReadoutFields.
    r.checksum = a[74];
    return r;
}

const std::vector<NamedField>& BlockFields() {
    // The offsets and widths cover bytes 0-23 without gap or overlap.
    static const std::vector<NamedField> fields = {
        {"uiRef0", 0, 2},
        {"uiRef1", 2, 2},
        {"uiReserved0", 4, 2},
        {"uiReserved1", 6, 2},
        {"ucZyklen", 8, 1},
        {"Config", 9, 1},
        {"ucQTmin", 10, 1},
        {"ucWaitACQtime", 11, 1},
        {"ucOffsetMin", 12, 1},
        {"ucOffsetMax", 13, 1},
        {"ucOffsetDyn", 14, 1},
        {"ucSteigungMin", 15, 1},
        {"ucSteigungMax", 16, 1},
        {"ucSteigungDyn", 17, 1},
        {"ucPoti0", 18, 1},
        {"ucPoti1", 19, 1},
        {"ucPoti2", 20, 1},
        {"uiADC_TempRef", 21, 2},
        {"ucTempKompFaktor", 23, 1},
    };
    return fields;
}

const std::vector<NamedField>& ReadoutFields() {
    static const std::vector<NamedField> fields = {
        {"uiP0", 24, 2},       {"uiP1", 26, 2},       {"uiP2", 28, 2},
        {"uiADCTemp", 30, 2},  {"uiMax0Lo", 32, 2},   {"uiMax0Hi", 34, 2},
        {"uiMax0", 36, 2},     {"uiMax1Lo", 38, 2},   {"uiMax1Hi", 40, 2},
        {"uiMax1", 42, 2},     {"uiMax2Lo", 44, 2},   {"uiMax2Hi", 46, 2},
        {"uiMax2", 48, 2},     {"uiSumme", 50, 2},    {"ucStatus", 52, 1},
        {"ucDynTime", 53, 1},  {"uiRefMin", 54, 2},   {"uiRefMax", 56, 2},
        {"uiLevelMin", 58, 2}, {"uiLevelMax", 60, 2}, {"uiRef1Mess", 62, 2},
        {"uiDAC", 64, 2},      {"uiDACLin", 66, 2},   {"uiSummeTK", 68, 2},
        {"ucVersion", 70, 1},  {"uiHWID", 71, 2},     {"ucManagerVersion", 73, 1},
    };
    return fields;
}

int FieldValue(const std::uint8_t* bytes, const NamedField& field) {
    // Any width other than 2 reads a single byte.
    return field.width == 2 ? Word(bytes, field.offset) : bytes[field.offset];
}

ControlLimits RefLimits() {
    return {0, 3069};
}
ControlLimits ZyklenLimits() {
    return {0, 6};
}
ControlLimits MinTimeLimits() {
    return {0, 200};
}
ControlLimits SlopeLimits() {
    return {1, 255};
}
ControlLimits TempRefLimits() {
    return {0, 1023};
}

// The block is taken by value, so the caller's block is untouched, and bytes 4-7 come back as
// given.
ParameterBlock HeldByControls(ParameterBlock block) {
    ParameterFields f = DecodeBlock(block);
    // Offsets and potentiometers are not clamped, since a byte already lies in 0..255. A ref0 of
    // 4000 becomes 3069, and a slope of 0 becomes 1.
    auto clamp = [](int& v, ControlLimits l) { v = std::clamp(v, l.min, l.max); };
    clamp(f.ref0, RefLimits());
    clamp(f.ref1, RefLimits());
    clamp(f.zyklen, ZyklenLimits());
    clamp(f.minTime, MinTimeLimits());
    clamp(f.steigungMin, SlopeLimits());
    clamp(f.steigungMax, SlopeLimits());
    clamp(f.steigungDyn, SlopeLimits());
    clamp(f.adcTempRef, TempRefLimits());
    // Re-encoding rebuilds byte 11 from the three decoded two-bit delays, which is what drops its
    // bits 6-7.
    EncodeBlock(f, block);
    return block;
}

} // namespace kimbx
