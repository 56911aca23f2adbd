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
                             const std::string& lot, std::string& why) {
    IdClaim claim;
    claim.lot = lot;
    claim.plan = plan.name;
    claim.slot = port.location;
    claim.serial = port.serial;
    int id = -1;
    switch (history.reserveId(plan.firstId, plan.lastId, claim, id)) {
    case IdReservation::Reserved:
        return id;
    case IdReservation::RangeUsed:
        why = "every ID of " + std::to_string(plan.firstId) + "-" + std::to_string(plan.lastId) +
              " is handed out";
        return std::nullopt;
    case IdReservation::Failed:
        break;
    }
    why =
        "no ID could be reserved in the history " + history.location() + ": " + history.lastError();
    return std::nullopt;
}

// Whether the store holds a reservation of this ID: a unit answering with it got it from an
// earlier test of the range.
bool IdHandedOut(History& history, int id) {
    const std::vector<int> reserved = history.reservedIds(id, id);
    return std::find(reserved.begin(), reserved.end(), id) != reserved.end();
}

} // namespace

std::string CheckScannedIds(const TestInputs& in, const std::vector<std::optional<int>>& ids,
                            const std::vector<UnitPort>& ports) {
    for (std::size_t i = 0; i < ids.size() && i < ports.size(); ++i) {
        if (!ids[i]) continue;
        std::string date, type, legend;
        int tk = kNoTk;
        if (FindIdInText(in.idFileText, *ids[i], date, type, tk, legend) != 0)
            return "the ID " + std::to_string(*ids[i]) + " scanned for " + ports[i].name() +
                   " is not in " + in.plan.idFile;
        for (std::size_t k = 0; k < i; ++k)
            if (ids[k] == ids[i])
                return "the ID " + std::to_string(*ids[i]) + " is scanned for two units";
    }
    if (!in.plan.has(Step::Id)) return {};
    for (std::size_t i = 0; i < ports.size(); ++i)
        if (i >= ids.size() || !ids[i]) return "no ID scanned for the unit on " + ports[i].name();
    return {};
}

LotRun
RunLot(Runtime& runtime, const std::vector<UnitPort>& ports, const TestInputs& in,
       const StationSetup& setup, const std::vector<std::optional<int>>& scanned,
       const std::function<std::string(std::size_t slot, const Unit&, const UnitOutcome&)>& ended) {
    LotRun lot;
    lot.units.resize(ports.size());
    UnitHooks hooks;
    hooks.work = [&](std::size_t i, Session& s, Recording& recording) {
        IdSource ids;
        if (in.plan.scanIds) {
            ids.next = [&scanned, i](std::string& why) -> std::optional<int> {
                if (i >= scanned.size() || !scanned[i]) {
                    why = "no ID was scanned for this unit";
                    return std::nullopt;
                }
                return scanned[i];
            };
        } else {
            ids.holds = [&](int current) {
                return current >= in.plan.firstId && current <= in.plan.lastId &&
                       IdHandedOut(recording.history, current);
            };
            ids.next = [&, i](std::string& why) {
                return ReserveId(recording.history, in.plan, ports[i], setup.lot, why);
            };
        }
        return RunUnitTest(s, in, ids, lot.units[i].result);
    };
    hooks.ended = [&](std::size_t i, Unit& u, Recording& recording) {
        UnitOutcome& o = lot.units[i];
        UnitTestResult& r = o.result;
        SettleVerdict(r, u.code, u.cause, StopRequested());
        HistoryRecord record = TestRecord(in, r, u.port, recording.sensor.newRecord(op::kTest));
        o.recordId = record.id;
        o.record = record;
        const Recorded where = recording.history.record(std::move(record));
        o.recorded = where == Recorded::Stored || where == Recorded::Spooled;
        o.stored = where == Recorded::Stored;
        u.sensor = r.sensorId;
        u.cause = r.cause;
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
        lot.wholeLot = !history.lastReadFailed();
        if (lot.wholeLot) tests = TestsOf(records);
    }
    if (!lot.wholeLot)
        for (std::size_t i = 0; i < lot.units.size(); ++i)
            tests.push_back(
                {ports[i].location, lot.units[i].result.sensorId, lot.units[i].result.verdict});
    lot.yield = LotYield(tests);
    return lot;
}

std::string UnitOutcomeText(const Unit& u, const UnitOutcome& o, bool json) {
    if (o.recorded) return TestResultText(o.result, u.port, u.endUs - u.startUs, json, o.recordId);
    // A verdict is shown only once its record is safe.
    if (!json)
        return "port " + std::to_string(u.port.portId) + "  location " +
               (u.port.location.empty() ? "-" : u.port.location) + "  NOT RECORDED (" + u.cause +
               ")\n";
    JsonPtr j(cJSON_CreateObject(), &cJSON_Delete);
    cJSON_AddNumberToObject(j.get(), "port", static_cast<double>(u.port.portId));
    cJSON_AddStringToObject(j.get(), "location", u.port.location.c_str());
    cJSON_AddStringToObject(j.get(), "verdict", "NOT RECORDED");
    cJSON_AddStringToObject(j.get(), "cause", u.cause.c_str());
    return JsonLine(j);
}

} // namespace kimbx::station
