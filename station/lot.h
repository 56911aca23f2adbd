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
// the ID file, none that blank units answer, none twice, and every unit has one when the plan
// writes IDs. Empty when they are sound, else the reason.
std::string CheckScannedIds(const TestInputs& in, const std::vector<std::optional<int>>& ids,
                            const std::vector<UnitPort>& ports);

// What the operator says of the lot's units besides the plan, by unit.
struct LotInputs {
    std::vector<std::optional<int>> scanned; // the IDs scanned at the slots (ids=scan)
    std::vector<bool> newUnits;              // the slot holds a new unit, not the one before
};

// What a lot checks in the history before any sensor is touched (all of it when the plan writes
// IDs): that the store answers, that the range has a free ID (and how many units can get one),
// and that each scanned ID is free, or reserved for this very slot of this lot, then reserved.
struct LotStart {
    std::string refused;            // why no unit may start; empty: they may
    std::vector<std::string> notes; // what the operator should know first
    // By unit: the record its test will be stored under (its reservation names it).
    std::vector<std::string> records;
    // By unit: the scanned ID was written to a unit already (a retest of that unit: the unit
    // must answer it).
    std::vector<bool> scannedWritten;
};
LotStart PrepareLot(History& history, const std::vector<UnitPort>& ports, const TestInputs& in,
                    const std::string& lot, const LotInputs& given);

// What a unit's test came to.
struct UnitOutcome {
    UnitTestResult result;
    std::string recordId;
    bool recorded = false; // the record is in the store or its spool: the verdict may be shown
    bool stored = false;   // in the store itself (not waiting in the spool)
    HistoryRecord record;  // the record as it was handed to the store (a certificate's source)
};

struct LotRun {
    std::string refused;            // the lot did not start (see LotStart): no unit ran
    std::vector<std::string> notes; // said before the units started
    StationRun station;
    std::vector<UnitOutcome> units;
    Yield yield;           // the lot as the history holds it, else this run's units
    bool wholeLot = false; // the yield is the history's
};

// Runs the plan on every port at once and waits for all of them, once PrepareLot let them start
// (else refused says why, and no sensor was touched). notes: told before the units start. ended:
// told on the unit's thread once its record is safe (or could not be made safe), before its
// result is handed to the board; its text is the unit's result line.
LotRun
RunLot(Runtime& runtime, const std::vector<UnitPort>& ports, const TestInputs& in,
       const StationSetup& setup, const LotInputs& given,
       const std::function<std::string(std::size_t slot, const Unit&, const UnitOutcome&)>& ended,
       const std::function<void(const std::string&)>& notes = {});

// The units of the lot that came to a verdict (no stop, no empty slot): what units per hour
// count.
int UnitsTested(const LotRun& lot);

// A lot's tests that belong to one physical unit with the test of this record (see LotUnits):
// the record ids, in order, the record's own among them.
std::vector<std::string> TestsOfSameUnit(const std::vector<HistoryRecord>& lotTests,
                                         const std::string& record);

// The unit's result line as the command line writes it (JSON with json): its verdict once the
// record is safe, else "NOT RECORDED" with the cause.
std::string UnitOutcomeText(const Unit& u, const UnitOutcome& outcome, bool json);

} // namespace kimbx::station
