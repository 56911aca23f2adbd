// What a restore sends: the block built from a recorded state for the sensor that is connected,
// the same for the window and the command line.
//
// Onto the sensor the record is of, the recorded block goes back as it is. Onto another sensor
// (a replacement), only the article's settings come from the record (bytes 8-17); the reference
// values, the reserved words, the three potentiometers, the temperature reference and the
// temperature factor (byte 23, from each sensor's own line of the ID file) belong to the physical
// sensor and stay the connected sensor's own, unless the calibration is asked for too.
//
// The window sends what its controls hold. A recorded value that a control cannot hold is not
// clamped in silence: the plan names it, and nothing is sent.
#pragma once

#include "history/record.h"
#include "params/parameter_block.h"

#include <string>
#include <vector>

namespace kimbx {

// The connected sensor as the last readout showed it.
struct RestoreTarget {
    int sensor = -1;
    std::string firmware; // "V1.3"
    ParameterBlock settings{};
};

// A recorded value that the window's control cannot hold, and what it would be taken as.
struct UnheldValue {
    std::string field;
    int recorded = 0;
    int taken = 0;
};

struct RestorePlan {
    bool hasSettings = false;        // the record holds a whole block of settings
    bool otherSensor = false;        // the record is of another sensor than the connected one
    bool firmwareDiffers = false;    // recorded with another firmware than the connected one's
    ParameterBlock block{};          // what goes to the sensor
    std::vector<UnheldValue> unheld; // not empty: nothing may be sent
};

// Whether byte `index` of the block is a calibration byte, the physical sensor's own.
bool IsCalibrationByte(int index);
// Whether byte `index` stays the connected sensor's in a restore onto it from another sensor's
// record without its calibration: a calibration byte, or its temperature factor.
bool IsSensorsOwnByte(int index);

// The plan for restoring the record onto the target; withCalibration: onto another sensor,
// the record's calibration bytes go too.
RestorePlan PlanRestore(const HistoryRecord& record, const RestoreTarget& target,
                        bool withCalibration);

} // namespace kimbx
