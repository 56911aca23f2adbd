/*
 * Turns a field's samples into a Measurement checked against a limit, and a lot's tests into yield
 * figures. LotUnits groups tests into physical units by sensor ID, and tests that ended without an
 * ID by slot. LotYield counts every test by slot and then counts first and final passes over those
 * groups. standingOut compares each slot's failure rate with that of the other slots together.
 */
#include "station/measure.h"

#include <algorithm>
#include <optional>

namespace kimbx::station {

const char* VerdictName(Verdict verdict) {
    switch (verdict) {
    case Verdict::Pass:
        return "PASS";
    case Verdict::Fail:
        return "FAIL";
    case Verdict::Error:
        return "ERROR";
    case Verdict::Aborted:
        return "ABORTED";
    }
    // Reached only for a value outside the enum.
    return "";
}

Measurement Measure(const Limit& limit, const std::vector<double>& samples) {
    Measurement m;
    m.limit = limit;
    m.taken = static_cast<int>(samples.size());
    // With no samples passed stays false, so the check fails.
    if (samples.empty()) return m;
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    m.lowest = *lo;
    m.highest = *hi;
    double sum = 0;
    for (double s : samples) sum += s;
    m.value = sum / static_cast<double>(samples.size());
    // Passing depends on the extremes, not the mean: limit 0-10 with samples 9 and 11 gives a mean
    // of 10 but fails.
    m.passed = m.lowest >= limit.low && m.highest <= limit.high;
    m.marginal = m.passed && limit.marginal &&
                 (m.lowest < limit.marginal->first || m.highest > limit.marginal->second);
    return m;
}

std::vector<std::vector<std::size_t>> LotUnits(const std::vector<UnitTest>& tests) {
    std::vector<std::vector<std::size_t>> units;
    std::map<int, std::size_t> byId;              // a unit with an ID, by it
    std::map<std::string, std::size_t> withoutId; // a unit still without an ID, by its slot
    for (std::size_t i = 0; i < tests.size(); ++i) {
        const UnitTest& t = tests[i];
        if (t.empty) continue;
        // An entry here is a unit that ended at this slot without an ID and may continue.
        const auto open = withoutId.find(t.slot);
        const bool continues = open != withoutId.end() && !t.newUnit;
        // A new unit closes the slot's open unit, so this test starts its own.
        if (open != withoutId.end() && t.newUnit) withoutId.erase(open);
        if (t.sensorId < 0) {
            if (continues) {
                units[open->second].push_back(i);
            } else {
                withoutId[t.slot] = units.size();
                units.push_back({i});
            }
            continue;
        }
        // A known ID wins over the slot's open unit, which stays open. Slot A, test without ID,
        // then ID 5: one unit; a later ID 5 at slot B joins it.
        if (const auto known = byId.find(t.sensorId); known != byId.end()) {
            // A unit that keeps its ID: a retest. A unit at its slot without an ID stays apart.
            units[known->second].push_back(i);
            continue;
        }
        if (continues) {
            // The unit that ended there without an ID got this one now.
            units[open->second].push_back(i);
            byId[t.sensorId] = open->second;
            withoutId.erase(open);
            continue;
        }
        byId[t.sensorId] = units.size();
        units.push_back({i});
    }
    return units;
}

Yield LotYield(const std::vector<UnitTest>& tests) {
    Yield y;
    for (const UnitTest& t : tests) {
        if (t.empty) continue;
        SlotCounts& c = y.bySlot[t.slot];
        switch (t.verdict) {
        case Verdict::Pass:
            ++c.pass;
            break;
        case Verdict::Fail:
            ++c.fail;
            break;
        case Verdict::Error:
            ++c.error;
            break;
        case Verdict::Aborted:
            ++c.aborted;
            break;
        }
    }
    // Aborted tests are skipped. Aborted, Fail, Pass gives first Fail and last Pass: final pass
    // but not first pass.
    for (const std::vector<std::size_t>& unit : LotUnits(tests)) {
        std::optional<Verdict> first, last;
        for (const std::size_t i : unit) {
            if (tests[i].verdict == Verdict::Aborted) continue;
            if (!first) first = tests[i].verdict;
            last = tests[i].verdict;
        }
        if (!first) continue; // stopped every time: nothing to say of it
        ++y.units;
        y.firstPass += *first == Verdict::Pass;
        y.finalPass += *last == Verdict::Pass;
    }
    return y;
}

std::vector<std::string> Yield::standingOut() const {
    std::vector<std::string> marked;
    int allTests = 0, allFailed = 0;
    for (const auto& [slot, c] : bySlot) {
        allTests += c.tests();
        allFailed += c.fail + c.error;
    }
    for (const auto& [slot, c] : bySlot) {
        // 6 tests with 3 failures (0.5) against 20 others with 2 failures (0.1) is marked; with no
        // other tests, any failure marks a slot.
        if (c.tests() < 5) continue;
        const int otherTests = allTests - c.tests();
        const int otherFailed = allFailed - (c.fail + c.error);
        const double rate = double(c.fail + c.error) / c.tests();
        const double others = otherTests ? double(otherFailed) / otherTests : 0;
        if (c.fail + c.error > 0 && rate > 2 * others) marked.push_back(slot);
    }
    return marked;
}

double UnitsPerHour(int tests, std::int64_t us) {
    // 3600e6 microseconds per hour: 10 tests in 1800e6 us gives 20.
    return us > 0 ? tests * 3600e6 / static_cast<double>(us) : 0;
}

} // namespace kimbx::station
