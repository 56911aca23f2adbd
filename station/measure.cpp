#include "station/measure.h"

#include <algorithm>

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
    return "";
}

Measurement Measure(const Limit& limit, const std::vector<double>& samples) {
    Measurement m;
    m.limit = limit;
    if (samples.empty()) return m;
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    m.lowest = *lo;
    m.highest = *hi;
    double sum = 0;
    for (double s : samples) sum += s;
    m.value = sum / static_cast<double>(samples.size());
    m.passed = m.lowest >= limit.low && m.highest <= limit.high;
    m.marginal = m.passed && limit.marginal &&
                 (m.lowest < limit.marginal->first || m.highest > limit.marginal->second);
    return m;
}

Yield LotYield(const std::vector<UnitTest>& tests) {
    Yield y;
    struct Unit {
        Verdict first, last;
    };
    std::map<int, Unit> units;
    int anonymous = 0;
    for (const UnitTest& t : tests) {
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
        if (t.sensorId < 0) {
            ++anonymous;
            continue;
        }
        const auto [it, fresh] = units.try_emplace(t.sensorId, Unit{t.verdict, t.verdict});
        if (!fresh) it->second.last = t.verdict;
    }
    y.units = static_cast<int>(units.size()) + anonymous;
    for (const auto& [id, u] : units) {
        y.firstPass += u.first == Verdict::Pass;
        y.finalPass += u.last == Verdict::Pass;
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
    return us > 0 ? tests * 3600e6 / static_cast<double>(us) : 0;
}

} // namespace kimbx::station
