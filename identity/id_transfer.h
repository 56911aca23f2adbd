// Writing a sensor ID, and the temperature factor the ID file gives for it, into the sensor's
// EEPROM with read-back: the ID's high byte at 200, its low byte at 201, the factor at 23.
#pragma once

#include "link/link.h"

#include <string>

namespace kimbx {

constexpr int kIdAddressHigh = 200;
constexpr int kIdAddressLow = 201;
constexpr int kTkAddress = 23; // ucTempKompFaktor, the compensation factor
constexpr int kIdMax = 65535;
constexpr int kNoTk = -1; // the ID file gives no factor

// The text typed as the ID: a decimal integer (an optional sign and digits, blanks around
// allowed) or not a number at all. A number too long for any ID counts as out of range.
struct IdText {
    bool isNumber = false;
    long long value = 0;
};
IdText ParseIdText(const std::string& text);
bool IdInRange(long long id);

// WriteEepromByte of the high byte to 200, then of the low byte to 201 (both are always
// tried); true when both read back as written.
bool WriteSensorId(Link& link, int id);

enum class TkWrite {
    NotGiven, // no factor in the ID file: nothing sent
    Written,  // WriteEepromByte to 23 read the factor back
    Failed,   // the write or its read-back failed
    Refused,  // a factor outside 0..255 is never sent: its low 8 bits are another factor
};
// The factor to address 23 with read-back, unless none is given or it does not fit a byte.
TkWrite WriteTemperatureFactor(Link& link, int tk);

// WriteSensorId with its log line: "Die ID wurde richtig übertragen." or "Die ID wurde nicht
// oder falsch übertragen!!!".
bool TransferSensorId(Link& link, int id);
// WriteTemperatureFactor with its log line: "Temperatur TK wurde richtig übertragen." when
// written, "Temperatur TK wurde nicht oder falsch übertragen!!!" when it failed, "Temperatur TK
// %d außerhalb des Bereichs (0..255), nicht übertragen!" when it was refused, none when the ID
// file gives no factor.
TkWrite TransferTemperatureFactor(Link& link, int tk);

// "'12a' is not a valid integer value": the conversion error shown for a text that is no
// decimal integer.
std::string NotAnIntegerText(const std::string& text);

} // namespace kimbx
