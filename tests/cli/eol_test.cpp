// The end-of-line test as `kimbx test` runs it on a simulated line: a plan taking a lot of
// blank units (older factory firmware) through firmware, ID, settings, verify and measure, on
// the virtual clock. What is asserted is what an operator and quality see: each unit's verdict,
// the step it ended at and why, its measurements, its record in the history, and the lot's yield.
#include "cli/cli_runner.h"
#include "history/history.h"
#include "history/pg_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <cjson/cJSON.h>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <regex>
#include <set>

namespace {

using Json = std::unique_ptr<cJSON, void (*)(cJSON*)>;

Json Parse(const std::string& text) {
    return Json(cJSON_Parse(text.c_str()), &cJSON_Delete);
}

const cJSON* Item(const cJSON* object, const char* key) {
    return cJSON_GetObjectItemCaseSensitive(object, key);
}

std::string Text(const cJSON* object, const char* key) {
    const cJSON* item = Item(object, key);
    return cJSON_IsString(item) ? item->valuestring : std::string("<none>");
}

double Number(const cJSON* object, const char* key) {
    const cJSON* item = Item(object, key);
    return cJSON_IsNumber(item) ? item->valuedouble : -1e9;
}

// The JSON lines of a run: the units by location, and the summary.
struct RunOutput {
    std::map<std::string, Json> units;
    Json summary{nullptr, &cJSON_Delete};

    explicit RunOutput(const std::string& out) {
        std::size_t from = 0;
        while (from < out.size()) {
            const std::size_t end = out.find('\n', from);
            Json line = Parse(out.substr(from, end - from));
            from = end == std::string::npos ? out.size() : end + 1;
            if (!line) continue;
            if (const cJSON* s = Item(line.get(), "summary")) {
                summary = Json(cJSON_Duplicate(s, true), &cJSON_Delete);
                continue;
            }
            const std::string location = Text(line.get(), "location");
            units.emplace(location, std::move(line));
        }
    }
    const cJSON* unit(const std::string& location) const {
        const auto it = units.find(location);
        return it == units.end() ? nullptr : it->second.get();
    }
    // The unit's measurement of this field.
    const cJSON* measurement(const std::string& location, const std::string& field) const {
        const cJSON* m = nullptr;
        if (const cJSON* u = unit(location))
            cJSON_ArrayForEach(m, Item(u, "measurements")) if (Text(m, "field") == field) return m;
        return nullptr;
    }
};

class CliEol : public ::testing::Test, public kimbx::test::Runner {
protected:
    CliEol() {
        environment.insert("KIMBX_SIM_ADAPTERS", "4");
        environment.insert("KIMBX_SIM_FIRMWARE", "1.2"); // blank units come with older firmware
        QDir().mkpath(path("eol"));
        const QDir examples(KIMBX_EXAMPLES "/eol");
        for (const QString& name : examples.entryList(QDir::Files))
            QFile::copy(examples.filePath(name), path("eol/" + name));
    }

    // The example plan with these keys of [plan] set (an empty value removes the key).
    QString plan(const std::map<std::string, std::string>& keys, const std::string& limits = {}) {
        std::string text = readFile("eol/plan.ini");
        for (const auto& [key, value] : keys) {
            const std::regex line("(^|\n)" + key + "=[^\n]*");
            if (std::regex_search(text, line))
                text =
                    std::regex_replace(text, line, value.empty() ? "$1" : "$1" + key + "=" + value);
            else
                text = std::regex_replace(text, std::regex("\\[plan\\]\n"),
                                          "[plan]\n" + key + "=" + value + "\n");
        }
        if (!limits.empty()) text = text.substr(0, text.find("[limits]")) + "[limits]\n" + limits;
        writeFile("eol/test-plan.ini", text);
        return path("eol/test-plan.ini");
    }

    // The lot's records of tests, and the lot's yield, as kimbx history gives them.
    Json lotTests(const std::string& lot) {
        const kimbx::test::Result r =
            kimbx({"history", "--lot", QString::fromStdString(lot), "--json"});
        EXPECT_EQ(r.code, 0) << r.err;
        return Parse(r.out);
    }
    Json lotYield(const std::string& lot) {
        const kimbx::test::Result r =
            kimbx({"history", "--lot", QString::fromStdString(lot), "--yield", "--json"});
        EXPECT_EQ(r.code, 0) << r.err;
        return Parse(r.out);
    }
};

// The TK the example ID file gives each of these IDs (the settings file holds 100).
const std::map<int, int> kTk = {{4700, 98}, {4701, 127}, {4702, 119}, {4703, 123}};

TEST_F(CliEol, ALotGetsVerdictsMeasurementsRecordsAndItsYieldAndARetestCountsOnce) {
    // Slot 2 reports a sum beyond the limits, slot 3 a temperature ADC inside the limits but
    // outside the marginal band.
    environment.insert("KIMBX_SIM_FAULTS", "2=live:uiSumme=1800,3=live:uiADCTemp=560");
    const QString p = plan({{"ids", "scan"}});
    const kimbx::test::Result r =
        kimbx({"--sim", "--reset-sim", "--port", "all", "--json", "--lot", "L-7", "test", p, "--id",
               "sim-1=4700", "--id", "sim-2=4701", "--id", "sim-3=4702", "--id", "sim-4=4703"});
    EXPECT_EQ(r.code, 1) << r.err; // a unit failed
    const RunOutput run(r.out);
    ASSERT_EQ(run.units.size(), 4u) << r.out;
    for (const auto& [location, verdict] : std::map<std::string, std::string>{
             {"sim-1", "PASS"}, {"sim-2", "FAIL"}, {"sim-3", "PASS"}, {"sim-4", "PASS"}}) {
        const cJSON* u = run.unit(location);
        ASSERT_NE(u, nullptr) << location;
        EXPECT_EQ(Text(u, "verdict"), verdict) << location;
        // Every unit got the plan's firmware and the ID scanned at its slot.
        EXPECT_EQ(Text(u, "firmware_before"), "V1.2");
        EXPECT_EQ(Text(u, "firmware_after"), "V1.3");
        EXPECT_EQ(Number(u, "sensor"), 4699 + (location.back() - '0'));
    }
    const cJSON* failed = run.unit("sim-2");
    EXPECT_EQ(Text(failed, "step"), "measure");
    EXPECT_EQ(Text(failed, "cause"), "uiSumme 1800 outside 1000..1700");
    const cJSON* sum = run.measurement("sim-2", "uiSumme");
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(Number(sum, "lowest"), 1800);
    EXPECT_EQ(Number(sum, "highest"), 1800);
    EXPECT_EQ(Number(sum, "low"), 1000);
    EXPECT_EQ(Number(sum, "high"), 1700);
    EXPECT_EQ(Text(sum, "outcome"), "fail");
    const cJSON* marginal = run.measurement("sim-3", "uiADCTemp");
    ASSERT_NE(marginal, nullptr);
    EXPECT_EQ(Text(marginal, "outcome"), "pass");
    EXPECT_TRUE(cJSON_IsTrue(Item(marginal, "marginal")));
    EXPECT_EQ(Number(marginal, "marginal_high"), 550);
    EXPECT_TRUE(cJSON_IsFalse(Item(run.measurement("sim-1", "uiADCTemp"), "marginal")));
    // A measurement names its unit where the field has one; a raw value has none.
    EXPECT_EQ(Text(run.measurement("sim-1", "temperatureC"), "unit"), "°C");
    EXPECT_EQ(Item(run.measurement("sim-1", "uiSumme"), "unit"), nullptr);

    ASSERT_TRUE(run.summary) << r.out;
    EXPECT_EQ(Number(run.summary.get(), "units"), 4);
    EXPECT_EQ(Number(run.summary.get(), "pass"), 3);
    EXPECT_EQ(Number(run.summary.get(), "fail"), 1);
    EXPECT_EQ(Number(run.summary.get(), "error"), 0);
    EXPECT_EQ(Text(run.summary.get(), "lot"), "L-7");

    // One record per unit, each with the ID's own TK kept through the article's settings.
    Json records = lotTests("L-7");
    ASSERT_TRUE(cJSON_IsArray(records.get()));
    int tests = 0;
    const cJSON* record = nullptr;
    cJSON_ArrayForEach(record, records.get()) {
        if (Text(record, "operation") == "send") {
            // The send after the ID transfer knew the TK the sensor held by then.
            const int sensor = static_cast<int>(Number(record, "sensor"));
            ASSERT_EQ(kTk.count(sensor), 1u) << sensor;
            EXPECT_EQ(Number(Item(record, "before"), "ucTempKompFaktor"), kTk.at(sensor));
            EXPECT_EQ(Number(Item(record, "after"), "ucTempKompFaktor"), kTk.at(sensor));
        }
        if (Text(record, "operation") != "test") continue;
        ++tests;
        const int sensor = static_cast<int>(Number(record, "sensor"));
        ASSERT_EQ(kTk.count(sensor), 1u) << sensor;
        EXPECT_EQ(Number(Item(record, "after"), "ucTempKompFaktor"), kTk.at(sensor));
        EXPECT_EQ(Text(record, "result"), sensor == 4701 ? "fail" : "pass");
        const cJSON* details = Item(record, "details");
        EXPECT_EQ(Text(details, "plan"), "KIMB-X 30 end of line");
        EXPECT_EQ(Text(details, "firmware-after"), "V1.3");
        EXPECT_EQ(Text(details, "verdict"), sensor == 4701 ? "FAIL" : "PASS");
        EXPECT_EQ(Text(details, "plan-sha256").size(), 64u);
        // The unit's result names its record.
        bool named = false;
        for (const auto& [location, unit] : run.units)
            named |= Text(unit.get(), "record") == Text(record, "id");
        EXPECT_TRUE(named) << Text(record, "id");
    }
    EXPECT_EQ(tests, 4);

    // The failed unit, tested again in the same lot without its fault, passes; it counts once.
    environment.remove("KIMBX_SIM_FAULTS");
    environment.remove("KIMBX_SIM_FIRMWARE"); // the unit runs the plan's version already
    const kimbx::test::Result retest = kimbx(
        {"--sim", "--port", "sim-2", "--json", "--lot", "L-7", "test", p, "--id", "sim-2=4701"});
    EXPECT_EQ(retest.code, 0) << retest.err;
    const RunOutput retested(retest.out);
    EXPECT_EQ(Text(retested.unit("sim-2"), "verdict"), "PASS") << retest.out;
    // The firmware is current now: the step is skipped, not repeated.
    EXPECT_NE(retest.out.find(R"({"step":"firmware","outcome":"skipped")"), std::string::npos)
        << retest.out;
    const Json yield = lotYield("L-7");
    EXPECT_EQ(Number(yield.get(), "units"), 4);
    EXPECT_EQ(Number(yield.get(), "first_pass"), 3);
    EXPECT_EQ(Number(yield.get(), "final_pass"), 4);
    EXPECT_EQ(Number(yield.get(), "first_pass_yield"), 75);
    EXPECT_EQ(Number(yield.get(), "final_yield"), 100);
    const cJSON* slot2 = Item(Item(yield.get(), "slots"), "sim-2");
    EXPECT_EQ(Number(slot2, "pass"), 1);
    EXPECT_EQ(Number(slot2, "fail"), 1);
}

TEST_F(CliEol, AStepIsTriedAgainAfterALinkErrorButNotAfterAFailedCheck) {
    // Slot 1: one invalid answer during the update, which a second try gets through. Slot 2: a
    // block always refused, so the retries run out. Slot 3: a value beyond its limit, not
    // retried. Slot 4: no sensor at all.
    environment.insert("KIMBX_SIM_FAULTS",
                       "1=bad-answer-once:30,2=refuse-block:30,3=live:uiSumme=100,4=no-sensor");
    const QString p = plan({{"ids", "scan"}, {"retries", "2"}});
    const kimbx::test::Result r =
        kimbx({"--sim", "--reset-sim", "--port", "all", "--json", "test", p, "--id", "sim-1=4700",
               "--id", "sim-2=4701", "--id", "sim-3=4702", "--id", "sim-4=4703"});
    EXPECT_EQ(r.code, 1) << r.err;
    const RunOutput run(r.out);
    const auto firstStep = [&](const std::string& location) {
        const cJSON* steps = Item(run.unit(location), "steps");
        return cJSON_IsArray(steps) ? cJSON_GetArrayItem(steps, 0) : nullptr;
    };
    EXPECT_EQ(Text(run.unit("sim-1"), "verdict"), "PASS") << r.out;
    EXPECT_EQ(Number(firstStep("sim-1"), "attempts"), 2);

    EXPECT_EQ(Text(run.unit("sim-2"), "verdict"), "ERROR");
    EXPECT_EQ(Text(run.unit("sim-2"), "step"), "firmware");
    EXPECT_EQ(Text(run.unit("sim-2"), "cause"), "the block 30 was refused");
    EXPECT_EQ(Number(firstStep("sim-2"), "attempts"), 3); // the first and two retries
    // A unit that never got its ID is named by none.
    EXPECT_TRUE(cJSON_IsNull(Item(run.unit("sim-2"), "sensor")));

    EXPECT_EQ(Text(run.unit("sim-3"), "verdict"), "FAIL");
    EXPECT_EQ(Text(run.unit("sim-3"), "cause"), "uiSumme 100 outside 1000..1700");
    const cJSON* measure = cJSON_GetArrayItem(Item(run.unit("sim-3"), "steps"), 4);
    EXPECT_EQ(Text(measure, "step"), "measure");
    EXPECT_EQ(Number(measure, "attempts"), 1);

    EXPECT_EQ(Text(run.unit("sim-4"), "verdict"), "ERROR");
    EXPECT_EQ(Text(run.unit("sim-4"), "step"), "connect");
    EXPECT_EQ(Text(run.unit("sim-4"), "cause"), "no sensor answered");
    EXPECT_EQ(Number(run.summary.get(), "error"), 2);
}

TEST_F(CliEol, ARefusedPlanOrIdTouchesNoSensor) {
    struct Case {
        std::map<std::string, std::string> keys;
        std::string limits;
        QStringList extra;
        std::string line; // the start of the one line on standard error
        int code;
    };
    const std::vector<Case> cases = {
        {{{"steps", "firmware flash"}}, {}, {}, "kimbx test: ", 2},
        {{}, "uiSumme=1700..1400\n", {}, "kimbx test: ", 2},
        {{{"settings", "missing.ini"}}, {}, {}, "kimbx test: ", 2},
        // The certificates' folder is known to take files before any unit starts.
        {{{"certificates", "nowhere"}, {"issuer", "QA"}}, {}, {}, "kimbx test: ", 2},
        // A plan that writes certificates names their issuer; test reports go into a folder
        // that is there, apart from the certificates'.
        {{{"certificates", "."}}, {}, {}, "kimbx test: ", 2},
        {{{"reports", "nowhere"}}, {}, {}, "kimbx test: ", 2},
        {{{"certificates", "."}, {"issuer", "QA"}, {"reports", "."}}, {}, {}, "kimbx test: ", 2},
        // A scanned ID that the ID file does not know, or a unit without one.
        {{{"ids", "scan"}},
         {},
         {"--id", "sim-1=17"},
         "kimbx test: the ID 17 scanned for sim-1 is not in",
         2},
        {{{"ids", "scan"}},
         {},
         {"--id", "sim-1=4700"},
         "kimbx test: no ID scanned for the unit on sim-2",
         2},
        // --id belongs to a plan that scans.
        {{}, {}, {"--id", "sim-1=4700"}, "kimbx test: --id is for a plan with ids=scan", 2},
    };
    for (const Case& c : cases) {
        QStringList args = {"--sim", "--port", "all", "test", plan(c.keys, c.limits)};
        args += c.extra;
        const kimbx::test::Result r = kimbx(args);
        EXPECT_EQ(r.code, c.code) << c.line << "\n" << r.err;
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
        EXPECT_FALSE(r.touchedTheLine()) << c.line;
        EXPECT_EQ(r.out, "") << c.line;
    }
}

TEST_F(CliEol, TheReadBackFailsOnADifferenceAndKeptFieldsStayTheUnitsOwn) {
    environment.insert("KIMBX_SIM_ADAPTERS", "1");
    const kimbx::test::Result read = kimbx({"--sim", "--reset-sim", "read", "--json"});
    ASSERT_EQ(read.code, 0) << read.err;
    const Json readout = Parse(read.out);
    const double ownQTmin = Number(Item(readout.get(), "parameters"), "ucQTmin");
    const std::string file = readFile("eol/x30.ini");
    ASSERT_EQ(file.find("ucQTmin=" + std::to_string(static_cast<int>(ownQTmin)) + "\n"),
              std::string::npos)
        << "the article's file must hold another ucQTmin than the factory's";

    // Checked without sending the article's settings first: the factory unit differs.
    const kimbx::test::Result differs =
        kimbx({"--sim", "--json", "test", plan({{"steps", "verify measure"}})});
    EXPECT_EQ(differs.code, 1) << differs.err;
    const RunOutput differing(differs.out);
    const cJSON* unit = differing.unit("sim-1");
    ASSERT_NE(unit, nullptr) << differs.out;
    EXPECT_EQ(Text(unit, "verdict"), "FAIL");
    EXPECT_EQ(Text(unit, "step"), "verify");
    bool named = false;
    const cJSON* d = nullptr;
    cJSON_ArrayForEach(d, Item(unit, "differences")) named |= Text(d, "field") == "ucQTmin";
    EXPECT_TRUE(named) << differs.out;
    EXPECT_EQ(Number(unit, "sensor"), 258); // no id step: the unit's own ID

    // Sent with ucQTmin kept: the unit keeps its own value and the read-back agrees.
    const kimbx::test::Result kept = kimbx(
        {"--sim", "--json", "test", plan({{"steps", "settings verify"}, {"keep", "ucQTmin"}})});
    EXPECT_EQ(kept.code, 0) << kept.err;
    const RunOutput passed(kept.out);
    EXPECT_EQ(Text(passed.unit("sim-1"), "verdict"), "PASS") << kept.out;
    const kimbx::test::Result after = kimbx({"--sim", "read", "--json"});
    const Json afterReadout = Parse(after.out);
    EXPECT_EQ(Number(Item(afterReadout.get(), "parameters"), "ucQTmin"), ownQTmin);
}

TEST_F(CliEol, AVerdictIsShownOnlyOnceItsRecordIsSafe) {
    environment.insert("KIMBX_SIM_ADAPTERS", "2");
    writeFile("plain.txt", "no folder\n");
    const QString unusable = path("plain.txt") + "/history.sqlite";
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", path("data").toLocal8Bit()); // as kimbx sees it
    const std::string spool = kimbx::SpoolPathFor(unusable.toStdString());
    qputenv("XDG_DATA_HOME", dataHome);
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(spool))); // a folder: no spool either
    const kimbx::test::Result r = kimbx({"--sim", "--port", "all", "--history", unusable, "test",
                                         plan({{"steps", "settings verify measure"}})});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(r.out.find("PASS  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("location sim-1  NOT RECORDED"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("location sim-2  NOT RECORDED"), std::string::npos) << r.out;
}

TEST_F(CliEol, CtrlCAbortsTheUnitsAndKeepsTheirRecords) {
    environment.insert("KIMBX_SIM_ADAPTERS", "2");
    kimbx::test::ChildProcess* p =
        start({"--sim", "--reset-sim", "--port", "all", "--json", "--lot", "L-9", "test",
               plan({{"steps", "firmware measure"}})},
              false);
    // Stopped while the blocks of the update go out (on the real clock).
    QElapsedTimer t;
    t.start();
    bool programming = false;
    while (!programming && t.elapsed() < 20000) {
        for (const std::string& c : kimbx::test::TraceCalls(tracePath().toStdString()))
            programming |= c.find("FT_Write n=67") != std::string::npos;
        QThread::msleep(5);
    }
    ASSERT_TRUE(programming);
    ::kill(static_cast<pid_t>(p->processId()), SIGINT);
    const kimbx::test::Result r = finish(p);
    EXPECT_EQ(r.code, 130) << r.err;
    const RunOutput run(r.out);
    ASSERT_EQ(run.units.size(), 2u) << r.out;
    for (const std::string location : {"sim-1", "sim-2"}) {
        EXPECT_EQ(Text(run.unit(location), "verdict"), "ABORTED") << r.out;
        EXPECT_EQ(Text(run.unit(location), "step"), "firmware");
    }
    EXPECT_EQ(Number(run.summary.get(), "aborted"), 2);
    // The units' own words for where they stand, not the window's log lines.
    EXPECT_EQ(r.err.find("DEMOLITION"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Leave it by switching off"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the unit stays in its boot loader until it is tested again"),
              std::string::npos)
        << r.err;
    int aborted = 0;
    const Json records = lotTests("L-9");
    const cJSON* record = nullptr;
    cJSON_ArrayForEach(record, records.get()) aborted +=
        Text(record, "operation") == "test" && Text(record, "result") == "aborted";
    EXPECT_EQ(aborted, 2);

    // Tested again in the same lot, the two stopped units pass: two units, both at their first
    // test that came to a verdict.
    const kimbx::test::Result again = kimbx({"--sim", "--port", "all", "--json", "--lot", "L-9",
                                             "test", plan({{"steps", "firmware measure"}})});
    EXPECT_EQ(again.code, 0) << again.err;
    const Json y = lotYield("L-9");
    EXPECT_EQ(Number(y.get(), "units"), 2);
    EXPECT_EQ(Number(y.get(), "first_pass"), 2);
    EXPECT_EQ(Number(y.get(), "final_pass"), 2);
}

TEST_F(CliEol, IdsComeFromTheRangeOnceEachAcrossRunsAndStationsAndARetestKeepsItsOwn) {
    const QString history = path("shared.sqlite"); // one store for both stations
    environment.insert("KIMBX_SIM_FAULTS", "2=live:uiSumme=1800");
    // Two stations of four units each test at the same time against one store.
    environment.insert("XDG_DATA_HOME", path("station-a"));
    kimbx::test::ChildProcess* a = start({"--sim", "--reset-sim", "--port", "all", "--json",
                                          "--history", history, "--lot", "L-1", "test", plan({})},
                                         true);
    environment.insert("XDG_DATA_HOME", path("station-b"));
    kimbx::test::ChildProcess* b = start({"--sim", "--reset-sim", "--port", "all", "--json",
                                          "--history", history, "--lot", "L-1", "test", plan({})},
                                         true);
    const kimbx::test::Result ra = finish(a), rb = finish(b);
    EXPECT_EQ(ra.code, 1) << ra.err; // slot 2 fails its limit on each
    EXPECT_EQ(rb.code, 1) << rb.err;
    std::vector<int> written;
    for (const kimbx::test::Result* r : {&ra, &rb})
        for (const auto& [location, unit] : RunOutput(r->out).units)
            written.push_back(static_cast<int>(Number(unit.get(), "sensor")));
    std::sort(written.begin(), written.end());
    // The eight lowest IDs of the range, each once; the failed units keep theirs.
    EXPECT_EQ(written, (std::vector<int>{4660, 4661, 4662, 4663, 4664, 4665, 4666, 4667}));

    // A new lot of blank units on station A goes on from there.
    environment.insert("XDG_DATA_HOME", path("station-a"));
    environment.remove("KIMBX_SIM_FAULTS");
    const kimbx::test::Result next =
        kimbx({"--sim", "--reset-sim", "--port", "sim-1", "--json", "--history", history, "--lot",
               "L-2", "test", plan({})});
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(Number(RunOutput(next.out).unit("sim-1"), "sensor"), 4668) << next.out;

    // Station B's failed unit, tested again, keeps the ID it was given and passes.
    environment.insert("XDG_DATA_HOME", path("station-b"));
    const RunOutput first(rb.out);
    const double given = Number(first.unit("sim-2"), "sensor");
    const kimbx::test::Result retest = kimbx({"--sim", "--port", "sim-2", "--json", "--history",
                                              history, "--lot", "L-1", "test", plan({})});
    EXPECT_EQ(retest.code, 0) << retest.err;
    const RunOutput again(retest.out);
    EXPECT_EQ(Number(again.unit("sim-2"), "sensor"), given) << retest.out;
    EXPECT_EQ(Text(again.unit("sim-2"), "verdict"), "PASS");
    const kimbx::test::Result yield =
        kimbx({"history", "--history", history, "--lot", "L-1", "--yield", "--json"});
    const Json y = Parse(yield.out);
    EXPECT_EQ(Number(y.get(), "units"), 8) << yield.out;
    EXPECT_EQ(Number(y.get(), "first_pass"), 6);
    EXPECT_EQ(Number(y.get(), "final_pass"), 7);
}

TEST_F(CliEol, EachUnitGetsItsCertificateAsItEnds) {
    environment.insert("KIMBX_SIM_ADAPTERS", "2");
    QDir().mkpath(path("eol/certificates"));
    const kimbx::test::Result r =
        kimbx({"--sim", "--reset-sim", "--port", "all", "--json", "test",
               plan({{"certificates", "certificates"}, {"issuer", "QA Line 7"}})});
    EXPECT_EQ(r.code, 0) << r.err;
    const RunOutput run(r.out);
    ASSERT_EQ(run.units.size(), 2u) << r.out;
    for (const auto& [location, unit] : run.units) {
        const std::string pdf = Text(unit.get(), "certificate");
        const std::string name = std::to_string(static_cast<int>(Number(unit.get(), "sensor"))) +
                                 "-" + Text(unit.get(), "record");
        EXPECT_EQ(pdf,
                  path("eol/certificates/" + QString::fromStdString(name) + ".pdf").toStdString())
            << r.out;
        EXPECT_TRUE(QFile::exists(QString::fromStdString(pdf)));
        // The record it was made from, beside it, names the plan's issuer.
        const std::string json =
            readFile("eol/certificates/" + QString::fromStdString(name) + ".json");
        EXPECT_NE(json.find("QA Line 7"), std::string::npos) << json;
    }
}

// Every way an ID reaches a unit: each run either is refused before any sensor is touched (exit
// 2, one line, no FT_Open or FT_Write) or leaves each unit with an ID that no other unit holds.
TEST_F(CliEol, EveryIdPathGivesEachUnitAnIdOfItsOwnOrIsRefusedUntouched) {
    environment.insert("KIMBX_SIM_ADAPTERS", "2");
    environment.insert("KIMBX_SIM_FIRMWARE", "1.3"); // no update: the IDs are the matter here
    struct Run {
        const char* what;
        std::map<std::string, std::string> keys;
        QStringList args; // after the plan
        bool reset;       // new blank units at the slots
        int code;
        std::string refusal;      // exit 2: the start of the one line on stderr
        std::vector<int> sensors; // else: the IDs the units end with, in order (-1: none)
        bool sameAsBefore;        // each slot's unit keeps the ID of the run before
    };
    const std::string planFile = path("eol/test-plan.ini").toStdString();
    const std::vector<Run> runs = {
        {"two scanned IDs",
         {{"ids", "scan"}},
         {"--lot", "S-1", "--id", "sim-1=4701", "--id", "sim-2=4702"},
         true,
         0,
         {},
         {4701, 4702},
         false},
        {"a range over the scanned IDs skips them",
         {{"ids", "4701-4710"}},
         {"--lot", "R-1"},
         true,
         0,
         {},
         {4703, 4704},
         false},
        {"a scanned ID that another unit holds",
         {{"ids", "scan"}},
         {"--lot", "S-2", "--id", "sim-1=4701", "--id", "sim-2=4705"},
         false,
         2,
         "kimbx test: sim-1: the ID 4701 is held (lot S-1, slot sim-1, ",
         {},
         false},
        {"a scanned ID that a range gave",
         {{"ids", "scan"}},
         {"--lot", "S-2", "--id", "sim-1=4706", "--id", "sim-2=4703"},
         false,
         2,
         "kimbx test: sim-2: the ID 4703 is held (lot R-1, slot sim-",
         {},
         false},
        {"a scanned ID that blank units answer",
         {{"ids", "scan"}},
         {"--lot", "S-2", "--id", "sim-1=258", "--id", "sim-2=4707"},
         false,
         2,
         "kimbx test: the ID 258 scanned for sim-1 is one that blank units answer",
         {},
         false},
        {"a range over the blank ID",
         {{"ids", "250-270"}},
         {},
         false,
         2,
         "kimbx test: " + planFile + ":11: ids: holds 258",
         {},
         false},
        {"a range beyond the ID file",
         {{"ids", "4990-5001"}},
         {},
         false,
         2,
         "kimbx test: " + planFile +
             ":11: ids: 2 ID(s) of the range are not in ids.json, the "
             "first 5000",
         {},
         false},
        {"a store that cannot be read",
         {{"ids", "4872-4873"}},
         {"--history", "postgresql://kimbx@/kimbx?host=" + path("no-server")},
         false,
         2,
         "kimbx test: the history postgresql://kimbx@/kimbx?host=",
         {},
         false},
        {"a narrow range",
         {{"ids", "4872-4873"}},
         {"--lot", "W-1"},
         true,
         0,
         {},
         {4872, 4873},
         false},
        {"a retest keeps its ID though the range moved on",
         {{"ids", "4877-4880"}},
         {"--lot", "W-1"},
         false,
         0,
         {},
         {4872, 4873},
         true},
        {"a range used up",
         {{"ids", "4872-4873"}},
         {"--lot", "W-2"},
         false,
         2,
         "kimbx test: every ID of 4872-4873 is handed out",
         {},
         false},
        {"a range with one free ID for two units",
         {{"ids", "4872-4874"}},
         {"--lot", "W-3"},
         true,
         1,
         {},
         {-1, 4874},
         false},
    };
    std::map<std::string, int> before;
    for (const Run& run : runs) {
        QStringList args = {"--sim", "--port", "all", "--json", "test", plan(run.keys)};
        if (run.reset) args.prepend("--reset-sim");
        args += run.args;
        const kimbx::test::Result r = kimbx(args);
        EXPECT_EQ(r.code, run.code) << run.what << "\n" << r.err;
        if (run.code == 2) {
            EXPECT_EQ(r.err.rfind(run.refusal, 0), 0u) << run.what << "\n" << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << run.what << r.err;
            EXPECT_FALSE(r.touchedTheLine()) << run.what;
            // With --json the refusal is the one JSON object on standard output.
            const Json refused = Parse(r.out);
            EXPECT_EQ(Text(refused.get(), "refused") + "\n", r.err) << run.what << r.out;
            continue;
        }
        const RunOutput out(r.out);
        std::vector<int> sensors;
        std::map<std::string, int> now;
        for (const auto& [slot, unit] : out.units) {
            const cJSON* sensor = Item(unit.get(), "sensor");
            now[slot] = cJSON_IsNumber(sensor) ? sensor->valueint : -1;
            sensors.push_back(now[slot]);
        }
        std::sort(sensors.begin(), sensors.end());
        EXPECT_EQ(sensors, run.sensors) << run.what << "\n" << r.out;
        if (run.sameAsBefore) {
            EXPECT_EQ(now, before) << run.what;
        }
        before = now;
        if (run.code == 1) {
            // Told before the units started; the unit without an ID ends at its id step.
            EXPECT_NE(r.err.find("1 ID(s) of 4872-4874 are left for 2 units"), std::string::npos)
                << r.err;
            for (const auto& [slot, unit] : out.units) {
                if (now[slot] < 0) {
                    EXPECT_EQ(Text(unit.get(), "step"), "id") << r.out;
                }
            }
        }
    }

    // Every reservation with its state, source and lot, each written to its unit once.
    const kimbx::test::Result ids = kimbx({"history", "--ids", "4700-4880", "--json"});
    ASSERT_EQ(ids.code, 0) << ids.err;
    const Json list = Parse(ids.out);
    std::map<int, std::string> states;
    const cJSON* s = nullptr;
    cJSON_ArrayForEach(s, list.get()) {
        states[static_cast<int>(Number(s, "sensor"))] =
            Text(s, "state") + " " + Text(s, "source") + " " + Text(s, "lot");
        EXPECT_EQ(Text(s, "slot").rfind("sim-", 0), 0u) << ids.out;
        EXPECT_EQ(Text(s, "record").size(), 36u) << ids.out;
    }
    EXPECT_EQ(states, (std::map<int, std::string>{{4701, "written scan S-1"},
                                                  {4702, "written scan S-1"},
                                                  {4703, "written range R-1"},
                                                  {4704, "written range R-1"},
                                                  {4872, "written range W-1"},
                                                  {4873, "written range W-1"},
                                                  {4874, "written range W-3"}}))
        << ids.out;

    // No ID in two units: each ID that a test left a unit with belongs to one slot of one lot.
    const kimbx::test::Result all = kimbx({"history", "--json"});
    std::map<int, std::set<std::string>> holders;
    const Json records = Parse(all.out);
    const cJSON* record = nullptr;
    cJSON_ArrayForEach(record, records.get()) {
        const int sensor = static_cast<int>(Number(record, "sensor"));
        if (Text(record, "operation") != "test" || sensor < 0) continue;
        holders[sensor].insert(Text(record, "lot").substr(0, 1) +
                               Text(Item(record, "details"), "slot"));
    }
    for (const auto& [sensor, where] : holders)
        EXPECT_EQ(where.size(), 1u) << sensor << " is held at " << *where.begin() << " and more";
}

// The units of a lot: a unit that ended before its ID (an error, a pulled adapter) and was
// tested again at its slot is one unit, unless the operator says a new one stands there; an
// empty slot is none; a failed unit tested again is one. kimbx history --yield counts alike.
TEST_F(CliEol, ALotCountsPhysicalUnitsThroughRetestsAndEmptySlots) {
    environment.insert("KIMBX_SIM_FAULTS", "1=refuse-block:30,2=live:uiSumme=1800,3=no-sensor,"
                                           "4=unplug-at-block:30");
    const QString p = plan({{"retries", "0"}});
    const kimbx::test::Result first =
        kimbx({"--sim", "--reset-sim", "--port", "all", "--json", "--lot", "U-1", "test", p});
    EXPECT_EQ(first.code, 1) << first.err;
    const RunOutput one(first.out);
    EXPECT_EQ(Text(one.unit("sim-1"), "step"), "firmware") << first.out;
    EXPECT_EQ(Text(one.unit("sim-2"), "verdict"), "FAIL");
    EXPECT_EQ(Text(one.unit("sim-3"), "cause"), "no sensor answered");
    EXPECT_EQ(Text(one.unit("sim-4"), "step"), "firmware");
    Json y = lotYield("U-1");
    EXPECT_EQ(Number(y.get(), "units"), 3) << "the empty slot is no unit";
    EXPECT_EQ(Number(y.get(), "first_pass"), 0);

    // Again, the faults gone; the operator says slot 4 holds a new unit.
    environment.remove("KIMBX_SIM_FAULTS");
    const kimbx::test::Result second = kimbx(
        {"--sim", "--port", "all", "--json", "--lot", "U-1", "test", p, "--new-unit", "sim-4"});
    EXPECT_EQ(second.code, 0) << second.err;
    const RunOutput two(second.out);
    EXPECT_EQ(Number(two.unit("sim-2"), "sensor"), Number(one.unit("sim-2"), "sensor"));
    y = lotYield("U-1");
    // sim-1: ERROR then PASS, one unit; sim-2: FAIL then PASS; sim-3: its first unit passes;
    // sim-4: the pulled unit and the new one.
    EXPECT_EQ(Number(y.get(), "units"), 5) << Text(y.get(), "units");
    EXPECT_EQ(Number(y.get(), "first_pass"), 2); // sim-3 and sim-4's new unit
    EXPECT_EQ(Number(y.get(), "final_pass"), 4);
    const cJSON* slot1 = Item(Item(y.get(), "slots"), "sim-1");
    EXPECT_EQ(Number(slot1, "error"), 1);
    EXPECT_EQ(Number(slot1, "pass"), 1);
    const cJSON* slot3 = Item(Item(y.get(), "slots"), "sim-3");
    EXPECT_EQ(Number(slot3, "error"), 0) << "an empty slot is no failure";
    // Each record counts the unit's own tests in the lot: sim-1's pass is its second.
    std::map<std::string, std::string> unitTests;
    const Json lotRecords = lotTests("U-1");
    const cJSON* r = nullptr;
    cJSON_ArrayForEach(r, lotRecords.get()) {
        if (Text(r, "operation") == "test" && Text(r, "result") == "pass")
            unitTests[Text(Item(r, "details"), "slot")] = Text(Item(r, "details"), "unit-tests");
    }
    EXPECT_EQ(unitTests["sim-1"], "2");
    EXPECT_EQ(unitTests["sim-3"], "1");
    EXPECT_EQ(unitTests["sim-4"], "1") << "the operator's new unit";

    // The unit's whole story under its ID: the test before it had one, too.
    const int id = static_cast<int>(Number(two.unit("sim-1"), "sensor"));
    const kimbx::test::Result story = kimbx({"history", "--sensor", QString::number(id), "--json"});
    const Json records = Parse(story.out);
    std::vector<std::string> tests;
    const cJSON* record = nullptr;
    cJSON_ArrayForEach(record, records.get()) if (Text(record, "operation") == "test")
        tests.push_back(Text(record, "result") + " " +
                        std::to_string(static_cast<int>(Number(record, "sensor"))));
    EXPECT_EQ(tests, (std::vector<std::string>{"pass " + std::to_string(id), "error -1"}))
        << story.out;
    // Its record names the ID it answered and the one it holds.
    const Json lot = lotTests("U-1");
    bool named = false;
    cJSON_ArrayForEach(record, lot.get()) if (Number(record, "sensor") == id) named |=
        Text(Item(record, "details"), "id-answered") == "258";
    EXPECT_TRUE(named);
}

// A fault inside the program on one port ends that unit in ERROR with its cause and its record;
// the others pass.
TEST_F(CliEol, AnInternalErrorEndsTheUnitWithItsRecord) {
    environment.insert("KIMBX_SIM_ADAPTERS", "2");
    environment.insert("KIMBX_SIM_FAULTS", "2=driver-exception");
    const kimbx::test::Result r = kimbx({"--sim", "--reset-sim", "--port", "all", "--json", "--lot",
                                         "X-1", "test", plan({{"steps", "measure"}})});
    EXPECT_EQ(r.code, 1) << r.err;
    const RunOutput run(r.out);
    EXPECT_EQ(Text(run.unit("sim-1"), "verdict"), "PASS") << r.out;
    EXPECT_EQ(Text(run.unit("sim-2"), "verdict"), "ERROR") << r.out;
    EXPECT_EQ(Text(run.unit("sim-2"), "cause").rfind("internal error", 0), 0u) << r.out;
    EXPECT_EQ(Text(run.unit("sim-2"), "record").size(), 36u);
    int tests = 0;
    const Json records = lotTests("X-1");
    const cJSON* record = nullptr;
    cJSON_ArrayForEach(record, records.get()) tests += Text(record, "operation") == "test";
    EXPECT_EQ(tests, 2) << r.out;
}

// Two stations at once on one plant server, each a lot of blank units from one range: no ID
// reaches two units.
TEST_F(CliEol, TwoStationsOnOneServerGiveNoIdTwice) {
    kimbx::test::Server server;
    ASSERT_TRUE(server.create()) << server.error();
    const QString url = QString::fromStdString(server.url());
    // The server says a WARNING at every record, as one does before it ends a connection: it
    // stays off the stations' standard error.
    const auto superuser = server.peek();
    ASSERT_TRUE(superuser->run("CREATE FUNCTION kimbx.warn() RETURNS trigger LANGUAGE plpgsql AS "
                               "$$ BEGIN RAISE WARNING 'the server warns'; RETURN NEW; END $$"));
    ASSERT_TRUE(superuser->run("CREATE TRIGGER warn BEFORE INSERT ON kimbx.records FOR EACH ROW "
                               "EXECUTE FUNCTION kimbx.warn()"));
    environment.insert("KIMBX_SIM_ADAPTERS", "6");
    environment.insert("KIMBX_SIM_FIRMWARE", "1.3");
    const QString p = plan({{"ids", "4900-4999"}, {"steps", "id settings verify"}});
    std::vector<kimbx::test::ChildProcess*> stations;
    for (const char* station : {"station-a", "station-b"}) {
        environment.insert("XDG_DATA_HOME", path(station));
        stations.push_back(start({"--sim", "--reset-sim", "--port", "all", "--json", "--history",
                                  url, "--lot", "P-1", "test", p},
                                 true));
    }
    std::vector<int> written;
    for (kimbx::test::ChildProcess* station : stations) {
        const kimbx::test::Result r = finish(station);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.find("the server warns"), std::string::npos) << r.err;
        for (const auto& [slot, unit] : RunOutput(r.out).units)
            written.push_back(static_cast<int>(Number(unit.get(), "sensor")));
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written.size(), 12u);
    EXPECT_EQ(std::adjacent_find(written.begin(), written.end()), written.end());
    EXPECT_EQ(written.front(), 4900);
    EXPECT_EQ(written.back(), 4911);
}

// A lot with a PASS, a marginal PASS, a FAIL beside a limit that is no whole number, a unit whose
// readouts gave no temperature, an ERROR and an empty slot: every line, the summary and the
// records tell each apart by their words and numbers, one line per unit.
TEST_F(CliEol, EachVerdictIsEvidentFromItsLineRecordAndSummary) {
    environment.insert("KIMBX_SIM_ADAPTERS", "6");
    environment.insert("KIMBX_SIM_FAULTS", "2=live:uiADCTemp=420,3=live:uiSumme=1800,"
                                           "4=live:uiADCTemp=0,5=refuse-block:30,6=no-sensor");
    QDir().mkpath(path("eol/reports"));
    const QString p = plan({{"retries", "0"}, {"reports", "reports"}},
                           "uiSumme=1000..1799.96\nuiADCTemp=0..600, marginal 450..550\n"
                           "temperatureC=10..60\n");
    kimbx::test::Result r =
        kimbx({"--sim", "--reset-sim", "--port", "all", "--lot", "V-1", "test", p});
    EXPECT_EQ(r.code, 1) << r.err;
    std::map<std::string, std::string> lines;
    std::size_t from = 0;
    while (from < r.out.size()) {
        const std::size_t end = r.out.find('\n', from);
        const std::string line = r.out.substr(from, end - from);
        from = end == std::string::npos ? r.out.size() : end + 1;
        const auto at = line.find("location ");
        if (line.rfind("port ", 0) == 0 && at != std::string::npos)
            lines[line.substr(at + 9, line.find(' ', at + 9) - at - 9)] = line;
        EXPECT_NE(line.back(), ' ') << line;
    }
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_NE(lines["sim-1"].find("  PASS  "), std::string::npos) << lines["sim-1"];
    EXPECT_NE(lines["sim-2"].find("  PASS marginal (uiADCTemp)  "), std::string::npos)
        << lines["sim-2"];
    // 1800 above 1799.96: the limit as the plan gives it, not rounded to 1800.
    EXPECT_NE(lines["sim-3"].find("FAIL at measure (uiSumme 1800 outside 1000..1799.96)"),
              std::string::npos)
        << lines["sim-3"];
    EXPECT_NE(lines["sim-4"].find("temperatureC: 5 of 5 readouts gave no value"), std::string::npos)
        << lines["sim-4"];
    EXPECT_NE(r.out.find("temperatureC -  limits 10..60  fail  (5 readout(s) gave no value)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(lines["sim-5"].find("ERROR at firmware"), std::string::npos) << lines["sim-5"];
    EXPECT_NE(lines["sim-6"].find("ERROR at connect (no sensor answered)"), std::string::npos);
    EXPECT_NE(lines["sim-6"].find("firmware -"), std::string::npos) << lines["sim-6"];
    EXPECT_NE(r.out.find("PASS 2 (1 marginal), FAIL 2, ERROR 2"), std::string::npos) << r.out;

    // The records: the marginal field and the readouts without a value.
    const Json records = lotTests("V-1");
    const cJSON* record = nullptr;
    bool marginal = false, missing = false;
    cJSON_ArrayForEach(record, records.get()) {
        const cJSON* d = Item(record, "details");
        marginal |= Text(d, "marginal") == "uiADCTemp";
        const Json measured = Parse(Text(d, "measurements"));
        const cJSON* m = nullptr;
        cJSON_ArrayForEach(m, measured.get()) missing |=
            Text(m, "field") == "temperatureC" && Number(m, "missing") == 5;
    }
    EXPECT_TRUE(marginal);
    EXPECT_TRUE(missing);
    // The test report of the unit without a temperature says how many readouts gave none.
    const QStringList reports = QDir(path("eol/reports")).entryList({"*-report.pdf"});
    bool said = false;
    for (const QString& report : reports) {
        QProcess text;
        text.start("pdftotext", {"-raw", path("eol/reports/" + report), "-"});
        ASSERT_TRUE(text.waitForFinished(60000));
        // A cell's text may wrap: its words are read as one line.
        said |= text.readAllStandardOutput().simplified().contains(
            "temperatureC [°C] — — — 10 60 — no failed (5 without a value)");
    }
    EXPECT_EQ(reports.size(), 3) << "FAIL, FAIL and ERROR; the empty slot gets none";
    EXPECT_TRUE(said);

    // With --json a refused plan is a JSON object too.
    r = kimbx({"--sim", "--json", "test", plan({{"steps", ","}})});
    EXPECT_EQ(r.code, 2);
    const Json refused = Parse(r.out);
    ASSERT_TRUE(refused) << r.out;
    EXPECT_NE(Text(refused.get(), "refused").find(":7: steps: names no step"), std::string::npos)
        << r.out;
}

} // namespace
