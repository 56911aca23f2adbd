// The sensor's 24-byte parameter block (EEPROM 0..23) and the 75-byte readout answer,
// with plain functions to take them apart and put them together. Words are big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kimbx {

using ParameterBlock = std::array<std::uint8_t, 24>;
constexpr int kReadoutLength = 75;

// The parameter fields as the editing controls hold them.
struct ParameterFields {
    int ref0 = 0;               // bytes 0-1
    int ref1 = 0;               // bytes 2-3
    int zyklen = 0;             // byte 8, measuring-cycle exponent 0..6
    bool autoRef = false;       // Config bit 0
    bool tempKomp = false;      // Config bit 1
    bool outputLogik = false;   // Config bit 2, 0-10 V output inverted
    int zyklenDynamic = 0;      // Config bits 3-4
    bool bkr = false;           // Config bit 5, belt-edge control
    int outTyp = 0;             // Config bits 6-7
    int minTime = 0;            // byte 10
    int waitAcq[3] = {0, 0, 0}; // byte 11, two bits each
    int offsetMin = 0;          // byte 12
    int offsetMax = 0;          // byte 13
    int offsetDyn = 0;          // byte 14
    int steigungMin = 0;        // byte 15
    int steigungMax = 0;        // byte 16
    int steigungDyn = 0;        // byte 17
    int poti[3] = {0, 0, 0};    // bytes 18-20
    int adcTempRef = 0;         // bytes 21-22
    int tempKompFaktor = 0;     // byte 23
};

std::uint16_t Word(const std::uint8_t* bytes, int offset);

// The fields of a block. A cycle exponent above 6 is limited to 6 in the block too.
ParameterFields DecodeBlock(ParameterBlock& block);
// Packs the fields into the block; bytes 4-7 stay as they are; each byte is the low 8 bits.
void EncodeBlock(const ParameterFields& f, ParameterBlock& block);

// The readout answer's live values and identity (bytes 24-73).
struct ReadoutAnswer {
    std::uint16_t p[3];
    std::uint16_t adcTemp;
    std::uint16_t maxLo[3], maxHi[3], max[3];
    std::uint16_t summe;
    std::uint8_t status;
    std::uint8_t dynTime;
    std::uint16_t refMin, refMax, levelMin, levelMax, ref1Mess, dac, dacLin, summeTK;
    std::uint8_t version;
    std::uint16_t hwid;
    std::uint8_t managerVersion;
    std::uint8_t checksum;
};

ReadoutAnswer DecodeReadout(const std::uint8_t* answer75);

// A named field of the parameter block or of the readout answer: a byte, or a big-endian word.
struct NamedField {
    const char* name;
    int offset;
    int width; // 1 or 2 bytes
};
// The parameter block's 19 fields in the order of their bytes, uiRef0 to ucTempKompFaktor
// (uiReserved0 and uiReserved1 are the carried words of bytes 4-7).
const std::vector<NamedField>& BlockFields();
// The readout answer's live values and identity, bytes 24-73, uiP0 to ucManagerVersion.
const std::vector<NamedField>& ReadoutFields();
// The field's value in bytes (a block or an answer).
int FieldValue(const std::uint8_t* bytes, const NamedField& field);

// The limits of the window's editing controls, which hold the parameters between a readout or a
// settings file and the next send: references 0..3069, cycle exponent 0..6, minimum on-time
// 0..200, each delay 0..3, offsets 0..255, slopes 1..255, potentiometers 0..255, temperature
// reference 0..1023, factor 0..255.
struct ControlLimits {
    int min, max;
};
ControlLimits RefLimits();
ControlLimits ZyklenLimits();
ControlLimits MinTimeLimits();
ControlLimits SlopeLimits();
ControlLimits TempRefLimits();

// The block as the controls hold it after SetFormA: each field within its control's limits,
// bits 6-7 of the delay byte dropped (the three delays hold two bits each), bytes 4-7 as they
// are. What the window would send after loading the block.
ParameterBlock HeldByControls(ParameterBlock block);

} // namespace kimbx
