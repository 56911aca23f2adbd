// The end-of-line test of one unit: the plan's steps one after the other on its port (firmware,
// ID, settings, verify, measure), its verdict, and the record that keeps all of it.
//
// A unit stops at its first failed step. A step that ended in a link error (no answer, an
// invalid answer, a refused block) is tried again up to the plan's retries before the unit ends
// in ERROR; a check outside its limits, or a read-back that differs, is FAIL at once and never
// tried again. A stop (Ctrl-C, a window's Stop) ends the unit after the frame under way as
// ABORTED.
#pragma once

#include "history/record.h"
#include "station/measure.h"
#include "station/plan.h"
#include "station/unit.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kimbx::station {

// What a run of a plan reads once, before any sensor is touched; every unit then only reads it.
struct TestInputs {
    TestPlan plan;
    UpdateInput firmware;   // the firmware step's image
    SettingsInput settings; // the settings and verify steps' file
    std::string idFileText; // the id step's ID file
};

// Loads and checks the plan and every file it names. kExitUsage with one line naming the file,
// line and key when the plan is refused.
int LoadTestInputs(const std::string& path, Messages& m, TestInputs& inputs);

enum class StepOutcome { Done, Skipped, Fail, Error, Aborted };
const char* StepOutcomeName(StepOutcome outcome); // "done", "skipped", "fail", ...

struct StepRecord {
    Step step = Step::Firmware;
    StepOutcome outcome = StepOutcome::Error;
    std::int64_t us = 0; // how long it took, every attempt together
    int attempts = 0;
};

struct UnitTestResult {
    Verdict verdict = Verdict::Error;
    std::string endedAt; // the step it stopped at ("connect" before the first); empty: all done
    std::string cause;   // why it did not pass
    std::string firmwareBefore, firmwareAfter; // "V1.2"
    // The unit's ID as it stands at the end; -1 while the id step has not given it its own.
    int sensorId = -1;
    int answeredId = -1; // the ID it answered with at the connect
    std::vector<StepRecord> steps;
    std::vector<Measurement> measurements;
    std::optional<ParameterBlock> settings; // what the unit held at its last readout
    // verify: field, the unit's value, the value expected
    std::vector<std::tuple<std::string, int, int>> differences;
    int attempts = 0; // every attempt of every step
};

// Where the id step's IDs come from.
struct IdSource {
    // Whether the ID the unit answers with was handed out to it by an earlier test (a retest):
    // it keeps it then, and its ID is known from the start.
    std::function<bool(int current)> holds;
    // The unit's ID: reserved from the plan's range, or scanned at the slot. Nothing, with the
    // reason, when there is none (the store cannot be reached, the range is used up, no ID was
    // scanned); the step then ends in ERROR and writes nothing.
    std::function<std::optional<int>(std::string& why)> next;
    // Before the first step, with the ID the unit answers: why the unit may not go on (its ID
    // belongs to a unit other than the one scanned for it), or nothing.
    std::function<std::string(int answered)> admit;
};

// Runs the plan's steps on a connected unit (the work given to Connected); fills the result
// and returns the unit's code (kExitOk for PASS).
int RunUnitTest(Session& s, const TestInputs& in, const IdSource& ids, UnitTestResult& r);

// No sensor answered at the slot's connect: the slot is empty.
bool NoSensorAnswered(const UnitTestResult& r);

// The fields of a PASS whose samples left their marginal band, in the plan's order.
std::vector<std::string> MarginalFields(const UnitTestResult& r);

// Completes the result once the unit's session ended: a unit whose connect failed, or whose
// release did, ends in ERROR; one that a stop ended in ABORTED. code and cause: the session's.
void SettleVerdict(UnitTestResult& r, int code, const std::string& cause, bool stopped);

// The unit's record of the test: operation "test", result "pass", "fail", "error" or
// "aborted", the settings it held at the end as after, and details plan, plan-version,
// plan-sha256, files, issuer, slot, firmware-before, firmware-after, verdict, ended-at, cause,
// attempts, samples, steps and measurements (JSON texts), and id-before when the unit answered
// with an ID that the test then replaced or never confirmed.
HistoryRecord TestRecord(const TestInputs& in, const UnitTestResult& r, const UnitPort& port,
                         HistoryRecord base);

// The unit's result as one text line, with the measurements indented below it, or as one JSON
// object (its verdict, step, cause and every measurement with its samples and limits).
std::string TestResultText(const UnitTestResult& r, const UnitPort& port, std::int64_t us,
                           bool json, const std::string& recordId);

// The tests among the records (operation "test"), in the order given (oldest first for a lot's
// yield): slot, sensor ID and verdict.
std::vector<UnitTest> TestsOf(const std::vector<HistoryRecord>& records);
// The lot's yield as lines: units, first-pass and final yield, then PASS, FAIL and ERROR per
// slot, the slots whose failures stand out marked.
std::string YieldLines(const Yield& y);
// The same as members of a JSON object: units, first_pass, final_pass, first_pass_yield,
// final_yield, slots (an object per slot: pass, fail, error, aborted) and standing_out.
void AddYieldJson(cJSON* object, const Yield& y);

// "1550.2" with at most one decimal and a point, whatever the locale.
std::string Number(double value);
// The value with as many decimals as it takes to read outside low..high, which it lies outside
// ("37.96", not "38", beside a limit of 38).
std::string OutsideText(double value, double low, double high);
// Line breaks and tabs as blanks: a text that goes on one line.
std::string OneLine(std::string text);

} // namespace kimbx::station
