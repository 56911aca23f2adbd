// Taking the two reference values, and the information bytes at the top of the EEPROM.
//
// The sensor takes a reference from its present measurement when told so: EE FF ED the lower
// one, EF FF EE the upper one together with its temperature reference. After the echo and
// 400 ms it answers with four bytes: the value (high, low), a status (0 = taken, 1 = refused
// because the two references would lie too close, anything else = no report) and the 8-bit
// sum of the three as check byte. Each command is sent once.
#pragma once

#include "link/link.h"

#include <cstdint>

namespace kimbx {

enum class Reference { Lower, Upper };

enum class ReferenceResult {
    NoAdapter,     // the adapter could not be opened; nothing was sent
    TransferError, // fewer than 4 bytes, or a wrong check byte
    Taken,         // status 0: the sensor holds the new reference
    Rejected,      // status 1: too close to the other reference
    NoReport,      // any other status
};

struct CalibrationAnswer {
    ReferenceResult result;
    std::uint16_t value; // the reported value, when the answer is whole
};

constexpr std::uint8_t kCmdLowerReference = 0xEE;
constexpr std::uint8_t kCmdUpperReference = 0xEF;
constexpr int kCalibrationAnswerLength = 4;

// The verdict on `count` received bytes of a calibration answer.
CalibrationAnswer CheckCalibrationAnswer(const std::uint8_t* bytes, int count);

// Announces the calibration in the log, opens the adapter, sends the command, reads the echo,
// waits 400 ms, reads the answer and logs the verdict ("Abgleich OK -> %d", the refusal, or
// the standard report of a missing adapter or a damaged answer with its beep). The caller
// reads the sensor out after Taken and then ends with EndReferenceCalibration.
ReferenceResult TakeReference(Link& link, Reference which);
// Purges the open adapter's queues and waits 250 ms.
void EndReferenceCalibration(Link& link);

// Reads the information bytes 255, 254, 253 and 252 in this order (read frame, echo, 250 ms,
// two bytes) and logs "Update: %d", "Abgleich RefMax: %d", "Abgleich RefMin: %d" and
// "Abgleich Poti: %d" for each valid answer; an invalid one is skipped. Uses the adapter as
// it is: it neither opens nor purges it.
void QueryInformation(Link& link);

} // namespace kimbx
