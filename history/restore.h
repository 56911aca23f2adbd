// What a restore sends: the block built from a recorded state for the sensor that is connected,
// the same for the window and the command line.
//
// Onto the sensor the record is of, the recorded block goes back as it is. Onto another sensor
// (a replacement), only what a settings file carries comes from the record (bytes 8-17 and 23);
// the reference values, the reserved words, the three potentiometers and the temperature
// reference belong to the physical sensor and stay the connected sensor's own, unless the
// calibration is asked for too.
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

// The plan for restoring the record onto the target; withCalibration: onto another sensor,
// the record's calibration bytes go too.
RestorePlan PlanRestore(const HistoryRecord& record, const RestoreTarget& target,
                        bool withCalibration);

} // namespace kimbx
