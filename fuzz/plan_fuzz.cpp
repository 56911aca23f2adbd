// libFuzzer target for the end-of-line test plan: the input is the plan's text, read from a
// folder that holds small files of the kinds a plan names (an image, an ID file, a settings
// file), so that the reader goes as far as the input lets it. A plan is either refused with one
// line that names the file and, where it has one, a line of the plan, or it is one that every unit
// can be run by: at least one step, each check after what it checks, finite limits within what
// their field reads, a version the sensor can report, and texts in UTF-8.
#include "fuzz/fuzz_support.h"
#include "platform/i18n.h"
#include "station/plan.h"

#include <QFile>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>

namespace {

void Write(const std::string& path, const std::string& text) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

// The plan's folder, with small files of the kinds a plan names, once per process: a HEX
// image of a few records, an ID file of the IDs 4660 to 4670, the example's settings.
const std::string& PlanFolder() {
    static const std::string folder = [] {
        const std::string dir = kimbx::fuzz::ScratchFolder();
        Write(dir + "/kimb-x30-v13.hex", ":10000000940F6B8318CBC04429EC037C0D2551CD94\n"
                                         ":10001000B222CD0C7F8FDB308E39FD9E429E9F81B8\n"
                                         ":00000001FF\n");
        std::string ids = R"({"DATE":"2026-12-01","IDS":[)";
        for (int id = 4660; id <= 4670; ++id)
            ids += (id > 4660 ? "," : "") + std::string(R"({"ID":)") + std::to_string(id) +
                   R"(,"TYP":"KIMB-X 30","LEGENDE":"fuzz","TK":100})";
        Write(dir + "/ids.json", ids + "]}");
        QFile::copy(QString(KIMBX_REPO "/examples/eol/x30.ini"),
                    QString::fromStdString(dir + "/x30.ini"));
        return dir;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kimbx::station;
    const std::string text = kimbx::fuzz::Bytes(data, size);
    const std::string path = PlanFolder() + "/plan.ini";
    Write(path, text);
    PlanChecks checks;
    checks.liveFields = LiveFieldNames();
    const auto result = LoadTestPlan(path, checks);
    if (const PlanError* e = std::get_if<PlanError>(&result)) {
        const std::string line = e->text();
        FUZZ_CHECK(!line.empty() && line.find('\n') == std::string::npos);
        FUZZ_CHECK(e->line >= 0);
        return 0;
    }
    const TestPlan& plan = std::get<TestPlan>(result);
    FUZZ_CHECK(!plan.steps.empty());
    const auto at = [&plan](Step step) {
        return std::find(plan.steps.begin(), plan.steps.end(), step) - plan.steps.begin();
    };
    if (plan.has(Step::Verify) && plan.has(Step::Settings))
        FUZZ_CHECK(at(Step::Settings) < at(Step::Verify));
    if (plan.has(Step::Measure))
        for (const Step before : {Step::Firmware, Step::Id, Step::Settings})
            if (plan.has(before)) FUZZ_CHECK(at(before) < at(Step::Measure));
    if (plan.has(Step::Measure)) FUZZ_CHECK(!plan.limits.empty());
    for (const Limit& l : plan.limits) {
        const auto [lowest, highest] = LiveFieldRange(l.field);
        FUZZ_CHECK(std::isfinite(l.low) && std::isfinite(l.high) && l.low <= l.high);
        FUZZ_CHECK(l.low >= lowest && l.high <= highest);
        if (l.marginal)
            FUZZ_CHECK(l.marginal->first >= l.low && l.marginal->second <= l.high &&
                       l.marginal->first <= l.marginal->second);
    }
    if (plan.has(Step::Id) && !plan.scanIds) {
        FUZZ_CHECK(plan.firstId >= 1 && plan.firstId <= plan.lastId && plan.lastId <= 65535);
        for (const int blank : plan.blankIds)
            FUZZ_CHECK(blank < plan.firstId || blank > plan.lastId);
    }
    FUZZ_CHECK(plan.samples >= 1 && plan.samples <= 100);
    FUZZ_CHECK(kimbx::IsUtf8(plan.name) && kimbx::IsUtf8(plan.issuer));
    return 0;
}
