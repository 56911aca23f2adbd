// A station: every named adapter worked at once, each on a link and a thread of its own, all
// started together, each unit recording into the history on its own thread under one lot. A
// unit's result is printed as it ends, on the station's board, then the front end sums up.
#pragma once

#include "station/board.h"
#include "station/unit.h"

#include <cjson/cJSON.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace kimbx::station {

// Seconds with one decimal and a point, whatever the locale.
std::string Seconds(std::int64_t us);

// What one port of a station did.
struct Unit {
    UnitPort port;
    int code = kExitOk;
    int sensor = -1;   // the sensor ID it answered with, -1 before that
    std::string where; // the step it stopped at (not ok)
    std::int64_t startUs = 0, endUs = 0;
    std::string output; // what the work printed
    std::vector<std::tuple<std::string, int, int>> differences;
    std::vector<std::uint32_t> sameId; // other ports that answered with the same sensor ID
    bool error = false;                // a fault inside the program ended it
    std::string cause;                 // why it did not end ok; empty when it did
};

// The word of a unit's result.
std::string ResultWord(const Unit& u);

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON*)>;
// The object as one line of JSON.
std::string JsonLine(const JsonPtr& object);

// How a unit's result is written: a text line or a JSON object, and what the work printed as
// what it is.
struct ResultStyle {
    enum class Output { Lines, Differences, Readout };
    bool json = false;
    Output output = Output::Lines;
};

// A unit's result: one line (one JSON object with json); below the text line what the work
// printed, indented.
std::string UnitResult(const Unit& u, const ResultStyle& style);

struct StationSetup {
    std::string historyLocation; // the store every unit records to
    std::string lot;             // every record of the run carries it
    bool verbose = false;
    ResultStyle style;
    BoardOutput output = BoardOutput::Standard();
};

// What a front end hooks into each unit, on the unit's own thread.
struct UnitHooks {
    // The work once the sensor is connected (see Connected), with the unit's recording.
    std::function<int(std::size_t slot, Session&, Recording&)> work;
    // Once the work and the release are over, before the unit's result is written: the unit may
    // record what it did (its record is safe before its result is shown) and set its result.
    std::function<void(std::size_t slot, Unit&, Recording&)> ended;
    // The unit's result as written; UnitResult when not given.
    std::function<std::string(std::size_t slot, const Unit&)> result;
};

struct StationRun {
    std::vector<Unit> units;
    std::int64_t wallUs = 0; // from the first unit's start to the last one's end
};

// Runs every port at once (see above) and waits for all of them. A fault inside the program (an
// exception) ends its port alone, as an error with its cause; the other ports go on.
StationRun RunUnits(Runtime& runtime, const std::vector<UnitPort>& ports, const StationSetup& setup,
                    const UnitHooks& hooks);

// Sensor IDs that answered on more than one port, each named on standard error with its ports.
std::vector<int> DuplicateIds(const std::vector<Unit>& units, Messages& m);

} // namespace kimbx::station
