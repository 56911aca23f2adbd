// A lot on the station: the end-of-line test on every unit at once (see eol.h), each unit's ID
// from the plan's range (reserved in the history's store first) or scanned at its slot, each
// unit's record written before its verdict is told, and the lot's yield. The command line and the
// station window both run a lot through here.
#pragma once

#include "station/eol.h"
#include "station/station.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kimbx::station {

// The IDs scanned at the slots, by unit (nothing for a unit without one), checked: each one in
// the ID file, none twice, and every unit has one when the plan writes IDs. Empty when they are
// sound, else the reason.
std::string CheckScannedIds(const TestInputs& in, const std::vector<std::optional<int>>& ids,
                            const std::vector<UnitPort>& ports);

// What a unit's test came to.
struct UnitOutcome {
    UnitTestResult result;
    std::string recordId;
    bool recorded = false; // the record is in the store or its spool: the verdict may be shown
    bool stored = false;   // in the store itself (not waiting in the spool)
    HistoryRecord record;  // the record as it was handed to the store (a certificate's source)
};

struct LotRun {
    StationRun station;
    std::vector<UnitOutcome> units;
    Yield yield;           // the lot as the history holds it, else this run's units
    bool wholeLot = false; // the yield is the history's
};

// Runs the plan on every port at once and waits for all of them. scanned: the units' scanned IDs
// (ids=scan). ended: told on the unit's thread once its record is safe (or could not be made
// safe), before its result is handed to the board; its text is the unit's result line.
LotRun
RunLot(Runtime& runtime, const std::vector<UnitPort>& ports, const TestInputs& in,
       const StationSetup& setup, const std::vector<std::optional<int>>& scanned,
       const std::function<std::string(std::size_t slot, const Unit&, const UnitOutcome&)>& ended);

// The unit's result line as the command line writes it (JSON with json): its verdict once the
// record is safe, else "NOT RECORDED" with the cause.
std::string UnitOutcomeText(const Unit& u, const UnitOutcome& outcome, bool json);

} // namespace kimbx::station
