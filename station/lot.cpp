/*
 * Runs a lot's end-of-line test on every port and counts its yield. PrepareLot checks the
 * history's ID store before any sensor is touched: for range IDs it only counts the free ones, and
 * for scanned IDs it checks every one and then reserves each free one. RunLot returns at once when
 * PrepareLot refuses. Otherwise it gives RunUnits three hooks: work builds each unit's IdSource,
 * ended stores the unit's record under the record ID PrepareLot made, and result hands the outcome
 * to the caller. Each History is opened in its own scope, and the one used for preparing is closed
 * before units run.
 */
#include "station/lot.h"

#include "history/history.h"
#include "identity/id_transfer.h"
#include "identity/idfile.h"
#include "station/stop.h"

#include <algorithm>
#include <cjson/cJSON.h>

namespace kimbx::station {

namespace {

// The ID the id step writes to the unit on this adapter, reserved in the history's store first,
// so that no other station or run ever writes it too. Nothing, with the reason, when the store
// cannot be reached or the range is used up.
std::optional<int> ReserveId(History& history, const TestPlan& plan, const UnitPort& port,
                             const std::string& lot, const std::string& record, std::string& why) {
    // The claim carries the lot, slot, serial and the record ID the test will be stored under, so
    // the reservation and the stored record name each other; source "range" marks an ID picked
    // from the plan's range.
    IdClaim claim;
    claim.lot = lot;
    claim.plan = plan.name;
    claim.slot = port.location;
    claim.serial = port.serial;
    claim.record = record;
    claim.source = "range";
    int id = -1;
    // id is returned only on Reserved; every other answer leaves a reason in why.
    switch (history.reserveId(plan.firstId, plan.lastId, claim, id)) {
    case IdReservation::Reserved:
        return id;
    case IdReservation::RangeUsed:
        why = "every ID of " + std::to_string(plan.firstId) + "-" + std::to_string(plan.lastId) +
              " is handed out";
        return std::nullopt;
    // Held and Failed both fall through to the store's own error text below.
    case IdReservation::Held:
    case IdReservation::Failed:
        break;
    }
    why =
        "no ID could be reserved in the history " + history.location() + ": " + history.lastError();
    return std::nullopt;
}

// Whether the store records the ID as written to a unit by a test: a unit answering with it is
// that unit, tested again.
bool IdWrittenByTest(History& history, int id) {
    std::vector<IdState> states;
    // The query covers one ID, so only the first state matters; an unreadable store and an ID
    // never reserved both count as not written.
    return history.idStates(id, id, states) && !states.empty() && states.front().state == "written";
}

// Who holds an ID, for a refusal message; an empty lot or slot shows as "-".
std::string Holder(const IdState& s) {
    return "lot " + (s.claim.lot.empty() ? std::string("-") : s.claim.lot) + ", slot " +
           (s.claim.slot.empty() ? std::string("-") : s.claim.slot) + ", station " +
           s.claim.station + ", " + s.reserved + ", " + s.state;
}

// How many tests the unit of this record has had in the lot, this one counted; 0 when the
// lot's records cannot be read.
int UnitTestsInLot(History& history, const std::string& lot, const HistoryRecord& record) {
    HistoryFilter filter;
    filter.lot = lot;
    filter.operation = op::kTest;
    filter.oldestFirst = true;
    std::vector<HistoryRecord> tests = history.query(filter);
    // A failed read gives 0, and the caller then adds no unit-tests detail.
    if (history.lastReadFailed()) return 0;
    // The record is appended because it is not stored yet, so it takes part in the grouping.
    tests.push_back(record);
    return static_cast<int>(TestsOfSameUnit(tests, record.id).size());
}

std::string Unreachable(History& history) {
    // Trailing spaces are trimmed so the closing parenthesis follows the text directly.
    std::string why = OneLine(history.lastError());
    while (!why.empty() && why.back() == ' ') why.pop_back();
    return "the history " + history.location() + " cannot be read (" + why +
           "); the IDs are reserved there before they are written, so no unit starts";
}

} // namespace

// Units are checked in order, ids and ports paired by index, and the first problem found is
// returned; with IDs {7, none, 7} the third unit fails as "scanned for two units" once its own
// blank-ID and file checks pass.
std::string CheckScannedIds(const TestInputs& in, const std::vector<std::optional<int>>& ids,
                            const std::vector<UnitPort>& ports) {
    for (std::size_t i = 0; i < ids.size() && i < ports.size(); ++i) {
        if (!ids[i]) continue;
        if (in.plan.isBlankId(*ids[i]))
            return "the ID " + std::to_string(*ids[i]) + " scanned for " + ports[i].name() +
                   " is one that blank units answer (blank-ids)";
        std::string date, type, legend;
        int tk = kNoTk;
        // A nonzero result is taken as the ID missing from the plan's ID file; the date, type, tk
        // and legend it fills are not used here.
        if (FindIdInText(in.idFileText, *ids[i], date, type, tk, legend) != 0)
            return "the ID " + std::to_string(*ids[i]) + " scanned for " + ports[i].name() +
                   " is not in " + in.plan.idFile;
        for (std::size_t k = 0; k < i; ++k)
            if (ids[k] == ids[i])
                return "the ID " + std::to_string(*ids[i]) + " is scanned for two units";
    }
    // A missing ID is an error only when the plan has an id step; then every port needs one,
    // including ports beyond the end of ids.
    if (!in.plan.has(Step::Id)) return {};
    for (std::size_t i = 0; i < ports.size(); ++i)
        if (i >= ids.size() || !ids[i]) return "no ID scanned for the unit on " + ports[i].name();
    return {};
}

LotStart PrepareLot(History& history, const std::vector<UnitPort>& ports, const TestInputs& in,
                    const std::string& lot, const LotInputs& given) {
    LotStart start;
    // Every port gets its record ID up front, even without an id step, so a reservation and the
    // stored record can name the same ID.
    for (std::size_t i = 0; i < ports.size(); ++i) start.records.push_back(NewRecordId());
    start.scannedWritten.assign(ports.size(), false);
    const TestPlan& plan = in.plan;
    if (!plan.has(Step::Id)) return start;
    // With range IDs nothing is reserved here; each unit reserves at its id step through
    // ReserveId. This only checks that the store answers and counts free IDs.
    if (!plan.scanIds) {
        std::vector<IdState> states;
        if (!history.idStates(plan.firstId, plan.lastId, states)) {
            start.refused = Unreachable(history);
            return start;
        }
        // Computed in long so the range size cannot overflow int. Range 100-109 with 8 IDs already
        // in states leaves 2 free; with 4 ports a note says at most 2 new units get one.
        const long range = static_cast<long>(plan.lastId) - plan.firstId + 1;
        const long free = range - static_cast<long>(states.size());
        const std::string ids = std::to_string(plan.firstId) + "-" + std::to_string(plan.lastId);
        // No free ID refuses the lot; too few only warns, because retested units keep their own
        // IDs.
        if (free <= 0) {
            start.refused = "every ID of " + ids + " is handed out; the plan needs a new range";
        } else if (free < static_cast<long>(ports.size())) {
            start.notes.push_back(std::to_string(free) + " ID(s) of " + ids + " are left for " +
                                  std::to_string(ports.size()) + " units: at most " +
                                  std::to_string(free) +
                                  " new units get one, the others end in ERROR at the id step "
                                  "(a unit tested again keeps its own)");
        }
        return start;
    }
    // Scanned IDs: every one free, or this slot's in this lot already, before any is reserved.
    std::vector<std::string> held;
    std::vector<bool> toReserve(ports.size(), false);
    // The first pass only reads, so the lot is refused over any held ID before a single scanned ID
    // is reserved.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i >= given.scanned.size() || !given.scanned[i]) continue;
        const int id = *given.scanned[i];
        std::vector<IdState> states;
        if (!history.idStates(id, id, states)) {
            start.refused = Unreachable(history);
            return start;
        }
        if (states.empty()) {
            toReserve[i] = true;
            continue;
        }
        const IdState& s = states.front();
        // The same lot and slot means this slot reserved the ID in an earlier run; scannedWritten
        // then tells RunLot that the unit must answer that ID.
        if (s.claim.lot == lot && s.claim.slot == ports[i].location) {
            // Scanned again for the same slot of the same lot: the unit reserved it before.
            start.scannedWritten[i] = s.state == "written";
            continue;
        }
        held.push_back(ports[i].name() + ": the ID " + std::to_string(id) + " is held (" +
                       Holder(s) + ")");
    }
    // The refusal joins every held ID with "; " so the operator sees all conflicts at once.
    const auto refuse = [&] {
        start.refused = held.front();
        for (std::size_t k = 1; k < held.size(); ++k) start.refused += "; " + held[k];
    };
    if (!held.empty()) {
        refuse();
        return start;
    }
    // The second pass reserves each free scanned ID under its unit's record; an ID that another
    // station took after the first pass comes back Held and joins the refusal.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (!toReserve[i]) continue;
        IdClaim claim;
        claim.lot = lot;
        claim.plan = plan.name;
        claim.slot = ports[i].location;
        claim.serial = ports[i].serial;
        claim.record = start.records[i];
        claim.source = "scan";
        IdState holder;
        switch (history.reserveThisId(*given.scanned[i], claim, holder)) {
        case IdReservation::Reserved:
            break;
        case IdReservation::Held:
            held.push_back(ports[i].name() + ": the ID " + std::to_string(*given.scanned[i]) +
                           " is held (" + Holder(holder) + ")");
            break;
        case IdReservation::RangeUsed:
        // Both refuse the lot with the unreachable-store message.
        case IdReservation::Failed:
            start.refused = Unreachable(history);
            return start;
        }
    }
    if (!held.empty()) refuse();
    return start;
}

LotRun
RunLot(Runtime& runtime, const std::vector<UnitPort>& ports, const TestInputs& in,
       const StationSetup& setup, const LotInputs& given,
       const std::function<std::string(std::size_t slot, const Unit&, const UnitOutcome&)>& ended,
       const std::function<void(const std::string&)>& notes) {
    LotRun lot;
    LotStart start;
    {
        // An empty message callback; the store is closed at the end of this scope, and units use
        // recording.history instead.
        History history(setup.historyLocation, [](const std::string&) {});
        start = PrepareLot(history, ports, in, setup.lot, given);
    }
    lot.refused = start.refused;
    lot.notes = start.notes;
    if (!lot.refused.empty()) return lot;
    // Notes are told only when the lot starts, though lot.notes keeps them either way.
    if (notes)
        for (const std::string& note : start.notes) notes(note);
    lot.units.resize(ports.size());
    // Slots past the end of given.newUnits count as not new.
    const auto newUnit = [&given](std::size_t i) {
        return i < given.newUnits.size() && given.newUnits[i];
    };
    UnitHooks hooks;
    // next gives the ID to write, holds says whether the unit's current ID is kept, and admit may
    // reject the ID the unit answers.
    hooks.work = [&](std::size_t i, Session& s, Recording& recording) {
        IdSource ids;
        if (in.plan.scanIds) {
            const std::optional<int> scanned =
                i < given.scanned.size() ? given.scanned[i] : std::nullopt;
            const bool written = start.scannedWritten[i];
            // Without a scanned ID the id step gets the reason instead of an ID.
            ids.next = [scanned](std::string& why) -> std::optional<int> {
                if (!scanned) why = "no ID was scanned for this unit";
                return scanned;
            };
            // The unit scanned with an ID that a test wrote before is that unit, tested again;
            // a unit that holds an ID a test wrote is not given another.
            ids.holds = [scanned, written](int current) { return written && current == scanned; };
            // Scanned 42 already written, unit answers 17: refused as another unit. Scanned 42 not
            // written, unit answers 17, which a test wrote: refused as an earlier test's ID. A
            // blank ID, or one never written, is admitted.
            ids.admit = [&, scanned, written](int answered) -> std::string {
                if (!scanned) return {};
                if (written && answered != *scanned)
                    return "the ID " + std::to_string(*scanned) +
                           " was written to another unit; this one answers " +
                           std::to_string(answered);
                if (!written && answered != *scanned && !in.plan.isBlankId(answered) &&
                    IdWrittenByTest(recording.history, answered))
                    return "the unit holds the ID " + std::to_string(answered) +
                           " from an earlier test, not the " + std::to_string(*scanned) +
                           " scanned for it";
                return {};
            };
        } else {
            // A retest keeps the ID a test gave it, whatever the range says now; a unit that
            // answers what blank units answer is always new.
            ids.holds = [&](int current) {
                // An unreadable store counts as not written, so such a unit is given a new ID
                // through next.
                return !in.plan.isBlankId(current) && IdWrittenByTest(recording.history, current);
            };
            // Reserves when called, under this unit's record ID and slot.
            ids.next = [&, i](std::string& why) {
                return ReserveId(recording.history, in.plan, ports[i], setup.lot, start.records[i],
                                 why);
            };
        }
        return RunUnitTest(s, in, ids, lot.units[i].result);
    };
    hooks.ended = [&](std::size_t i, Unit& u, Recording& recording) {
        UnitOutcome& o = lot.units[i];
        UnitTestResult& r = o.result;
        // StopRequested lets a stopped run settle as ABORTED.
        SettleVerdict(r, u.code, u.cause, StopRequested());
        HistoryRecord record = TestRecord(in, r, u.port, recording.sensor.newRecord(op::kTest));
        // The sensor's own record ID is replaced by PrepareLot's, the one a scanned ID's claim
        // names.
        record.id = start.records[i]; // the record its ID's reservation names
        if (newUnit(i)) record.details.push_back({"new-unit", "yes"});
        // The unit's own tests in the lot, this one counted, as the lot counts units.
        if (const int tests = UnitTestsInLot(recording.history, setup.lot, record); tests > 0)
            record.details.push_back({"unit-tests", std::to_string(tests)});
        o.recordId = record.id;
        o.record = record;
        const Recorded where = recording.history.record(std::move(record));
        // A spooled record counts as recorded, so its verdict may be shown; stored is only the
        // store itself.
        o.recorded = where == Recorded::Stored || where == Recorded::Spooled;
        o.stored = where == Recorded::Stored;
        u.sensor = r.sensorId;
        u.cause = r.cause;
        // FAIL and ERROR both end as kExitSensor.
        u.code = r.verdict == Verdict::Pass      ? kExitOk
                 : r.verdict == Verdict::Aborted ? kExitInterrupted
                                                 : kExitSensor;
    };
    hooks.result = [&](std::size_t i, const Unit& u) { return ended(i, u, lot.units[i]); };
    lot.station = RunUnits(runtime, ports, setup, hooks);

    // The lot's yield as the history holds it (a retest in an earlier run counts once), else
    // this run's.
    std::vector<UnitTest> tests;
    {
        History history(setup.historyLocation, [](const std::string&) {});
        HistoryFilter filter;
        filter.lot = setup.lot;
        filter.operation = op::kTest;
        filter.oldestFirst = true;
        const std::vector<HistoryRecord> records = history.query(filter);
        // When the read works the yield covers retests from earlier runs too; otherwise only this
        // run's recorded outcomes count.
        lot.wholeLot = !history.lastReadFailed();
        if (lot.wholeLot) tests = TestsOf(records);
    }
    if (!lot.wholeLot) {
        std::vector<HistoryRecord> records;
        for (const UnitOutcome& o : lot.units)
            if (o.recorded) records.push_back(o.record);
        tests = TestsOf(records);
    }
    lot.yield = LotYield(tests);
    return lot;
}

int UnitsTested(const LotRun& lot) {
    int units = 0;
    for (const UnitOutcome& o : lot.units)
        units += o.result.verdict != Verdict::Aborted && !NoSensorAnswered(o.result);
    return units;
}

std::vector<std::string> TestsOfSameUnit(const std::vector<HistoryRecord>& lotTests,
                                         const std::string& record) {
    const std::vector<UnitTest> tests = TestsOf(lotTests);
    // Returns the whole group holding the record, in LotUnits order; a record in no group, such as
    // an empty slot's test, gives just itself.
    for (const std::vector<std::size_t>& unit : LotUnits(tests)) {
        std::vector<std::string> ids;
        bool ours = false;
        for (const std::size_t i : unit) {
            ids.push_back(tests[i].record);
            ours = ours || tests[i].record == record;
        }
        if (ours) return ids;
    }
    return {record};
}

std::string UnitOutcomeText(const Unit& u, const UnitOutcome& o, bool json) {
    // The duration is endUs - startUs in microseconds.
    if (o.recorded) return TestResultText(o.result, u.port, u.endUs - u.startUs, json, o.recordId);
    // A verdict is shown only once its record is safe.
    if (!json)
        return "port " + std::to_string(u.port.portId) + "  location " +
               (u.port.location.empty() ? "-" : u.port.location) + "  NOT RECORDED (" +
               OneLine(u.cause) + ")\n";
    // Without a record the JSON line carries port, location, a "NOT RECORDED" verdict and the
    // cause.
    JsonPtr j(cJSON_CreateObject(), &cJSON_Delete);
    cJSON_AddNumberToObject(j.get(), "port", static_cast<double>(u.port.portId));
    cJSON_AddStringToObject(j.get(), "location", u.port.location.c_str());
    cJSON_AddStringToObject(j.get(), "verdict", "NOT RECORDED");
    cJSON_AddStringToObject(j.get(), "cause", OneLine(u.cause).c_str());
    return JsonLine(j);
}

} // namespace kimbx::station
