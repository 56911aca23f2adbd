#include "params/parameter_block.h"

namespace kimbx {

std::uint16_t Word(const std::uint8_t* bytes, int offset) {
    return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

ParameterFields DecodeBlock(ParameterBlock& b) {
    ParameterFields f;
    f.ref0 = Word(b.data(), 0);
    f.ref1 = Word(b.data(), 2);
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
    b[8] = lo(f.zyklen);
    b[9] = lo((f.autoRef ? 0x01 : 0) | (f.tempKomp ? 0x02 : 0) | (f.outputLogik ? 0x04 : 0) |
              (f.bkr ? 0x20 : 0) | (f.zyklenDynamic << 3) | (f.outTyp << 6));
    b[10] = lo(f.minTime);
    b[11] = lo(f.waitAcq[0] + (f.waitAcq[1] << 2) + (f.waitAcq[2] << 4));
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
    r.checksum = a[74];
    return r;
}

} // namespace kimbx
