// A unit's checks against the plan's limits, its verdict, and a lot's yield.
#pragma once

#include "station/plan.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kimbx::station {

// PASS: every step done and every check within its limits. FAIL: a check outside its limits,
// or the read-back found a difference. ERROR: no answer, adapter gone, refused block, a file or
// store fault. ABORTED: stopped by the operator.
enum class Verdict { Pass, Fail, Error, Aborted };
const char* VerdictName(Verdict verdict); // "PASS", "FAIL", "ERROR", "ABORTED"

// One live field over the measure step's samples.
struct Measurement {
    Limit limit;
    double value = 0; // the mean of the samples
    double lowest = 0, highest = 0;
    bool marginal = false; // within the limits, but a sample outside the marginal band
    bool passed = false;   // every sample within the limits
    int taken = 0;         // samples that gave a value
    int missing = 0;       // readouts that gave no value for the field (a failed check)
};

// Checks every sample against the limit (both ends included). No sample fails.
Measurement Measure(const Limit& limit, const std::vector<double>& samples);

// One test of a unit in a lot, in the order the tests ended.
struct UnitTest {
    std::string slot;  // the slot's USB location
    int sensorId = -1; // -1 when the unit ended before its ID was known
    Verdict verdict = Verdict::Error;
    bool empty = false;   // no sensor answered at the slot: no unit was tested
    bool newUnit = false; // the operator said the slot holds a new unit
    std::string record = {};
};

struct SlotCounts {
    int pass = 0, fail = 0, error = 0, aborted = 0;
    int tests() const { return pass + fail + error + aborted; }
};

// A lot's yield, counted in physical units. A sensor tested more than once counts as one unit.
// A test that ended before its unit had an ID (stopped, or an ERROR before the id step) belongs
// to the next test at the same slot: the same unit, tested again; unless the operator said that
// test holds a new unit, or the next test there is of a unit with an ID of its own already. An
// empty slot is no unit. A stopped test (ABORTED) says nothing of the unit: first-pass yield is
// the share of units whose first test that came to a verdict passed, final yield the share whose
// last one did; a unit whose every test was stopped is no unit of the yield.
struct Yield {
    int units = 0, firstPass = 0, finalPass = 0;
    double firstPassYield() const { return units ? double(firstPass) / units : 0; }
    double finalYield() const { return units ? double(finalPass) / units : 0; }
    std::map<std::string, SlotCounts> bySlot; // every test, by slot
    // Slots whose failures stand out: at least 5 tests there, and a failure rate (FAIL and
    // ERROR) more than twice that of the other slots together. A worn contact in one fixture
    // position looks like this.
    std::vector<std::string> standingOut() const;
};

Yield LotYield(const std::vector<UnitTest>& tests);

// The physical units of a lot's tests (see Yield), each as the indexes of its tests in order.
std::vector<std::vector<std::size_t>> LotUnits(const std::vector<UnitTest>& tests);

// Tests per hour of the time they ran (0 without time).
double UnitsPerHour(int tests, std::int64_t us);

} // namespace kimbx::station
