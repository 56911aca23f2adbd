// The end-of-line test plan: read whole and refused with its file, line and key before any
// sensor is touched; a unit's checks against its limits; a lot's yield.
#include "station/eol.h"
#include "station/measure.h"
#include "station/plan.h"

#include <QFile>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>

using namespace kimbx::station;

namespace {

const std::string kSettings = "[KIMBX]\nucZyklen=2\nConfig=65\nucQTmin=40\nucWaitACQtime=21\n"
                              "ucOffsetMin=100\nucOffsetMax=50\nucOffsetDyn=30\nucSteigungMin=63\n"
                              "ucSteigungMax=1\nucSteigungDyn=31\nucTempKompFaktor=100\n";

// Each test gets a fresh temporary folder with an image, an ID file and a settings file. Tests
// then write their own plan.ini beside them, so plan paths resolve relative to that folder, and
// nothing one test writes reaches another.
class Plan : public ::testing::Test {
protected:
    // The image is copied under the name kGood's firmware key gives. ASSERT_TRUE in SetUp stops
    // the test if the copy fails, rather than letting every plan fail on a missing image.
    void SetUp() override {
        ASSERT_TRUE(QFile::copy(KIMBX_UPDATE_TEST_DATA "/kimb_firmware.hex",
                                dir.filePath("kimb-x30-v13.hex")));
        // An ID file that holds every ID of the plan's range (4660-4999).
        std::string ids = R"({"DATE":"2026-12-01","IDS":[)";
        // Builds one JSON array entry per ID, 340 in all. A comma goes before every entry but the
        // first so the array stays valid: 4660 gives {"ID":4660,...} and 4661 gives
        // ,{"ID":4661,...}.
        for (int id = 4660; id <= 4999; ++id)
            ids += (id > 4660 ? "," : "") + std::string(R"({"ID":)") + std::to_string(id) +
                   R"(,"TYP":"KIMB-X","TK":12})";
        write("ids.json", ids + "]}");
        write("x30.ini", kSettings);
    }
    // Binary mode writes BOMs, CRs and non-UTF-8 bytes unchanged. The temporary stream closes at
    // the end of the statement, so the file is complete before load reads it, and each call
    // replaces the file whole.
    void write(const char* name, const std::string& text) {
        std::ofstream(dir.filePath(name).toStdString(), std::ios::binary) << text;
    }
    // Every plan in the fixture is loaded through here. The checks get LiveFieldNames as the field
    // names limits are read against, which is what refuses a limit key such as uiSumm.
    std::variant<TestPlan, PlanError> load(const std::string& text) {
        write("plan.ini", text);
        PlanChecks checks;
        checks.liveFields = LiveFieldNames();
        return LoadTestPlan(dir.filePath("plan.ini").toStdString(), checks);
    }
    QTemporaryDir dir;
};

const std::string kGood = "[plan]\n"
                          "name=KIMB-X 30 end of line\n"
                          "version=3\n"
                          "steps=firmware id settings verify measure\n"
                          "firmware=kimb-x30-v13.hex\n"
                          "firmware-version=1.3\n"
                          "id-file=ids.json\n"
                          "ids=4660-4999\n"
                          "settings=x30.ini\n"
                          "retries=1\n"
                          "samples=5\n"
                          "\n"
                          "[limits]\n"
                          "uiSumme=1400..1700\n"
                          "uiADCTemp=400..600, marginal 450..550\n"
                          "temperatureC=10..60\n";

TEST_F(Plan, AWholePlanIsReadWithItsFilesResolvedAndHashed) {
    const auto result = load(kGood);
    ASSERT_TRUE(std::holds_alternative<TestPlan>(result)) << std::get<PlanError>(result).text();
    const TestPlan& p = std::get<TestPlan>(result);
    EXPECT_EQ(p.name, "KIMB-X 30 end of line");
    EXPECT_EQ(p.version, 3);
    EXPECT_EQ(p.steps, (std::vector<Step>{Step::Firmware, Step::Id, Step::Settings, Step::Verify,
                                          Step::Measure}));
    // The plan's relative firmware name comes back as the full path inside the test folder.
    EXPECT_EQ(p.firmware, dir.filePath("kimb-x30-v13.hex").toStdString());
    EXPECT_EQ(p.firstId, 4660);
    EXPECT_EQ(p.lastId, 4999);
    EXPECT_EQ(p.samples, 5);
    ASSERT_EQ(p.limits.size(), 3u);
    EXPECT_EQ(p.limits[1].field, "uiADCTemp");
    ASSERT_TRUE(p.limits[1].marginal);
    EXPECT_EQ(p.limits[1].marginal->first, 450);
    EXPECT_EQ(p.limits[1].line, 15);
    // 64 characters is a SHA-256 digest written in hex. One file digest is kept for each of the
    // three files the plan names.
    EXPECT_EQ(p.sha256.size(), 64u);
    EXPECT_EQ(p.fileSha256.size(), 3u); // image, ID file, settings
}

TEST_F(Plan, AFaultyPlanIsRefusedWithItsLineAndKey) {
    // Returns the text unchanged when from is absent. A mistyped case would then load the good
    // plan, and the PlanError assertion would catch it.
    const auto replace = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const struct {
        std::string text;
        int line;
        std::string key;
    } cases[] = {
        {replace(kGood, "steps=firmware", "steps=flash"), 4, "steps"},
        {replace(kGood, "steps=firmware id", "steps=id id"), 4, "steps"},
        {replace(kGood, "retries=1", "retrys=1"), 10, "retrys"},
        {replace(kGood, "samples=5", "samples=0"), 11, "samples"},
        {replace(kGood, "version=3", "version=three"), 3, "version"},
        {replace(kGood, "uiSumme=1400..1700", "uiSumme=1700..1400"), 14, "uiSumme"},
        {replace(kGood, "uiSumme=", "uiSumm="), 14, "uiSumm"},
        {replace(kGood, "marginal 450..550", "marginal 350..550"), 15, "uiADCTemp"},
        {replace(kGood, "marginal 450..550", "marginal 550..450"), 15, "uiADCTemp"},
        {replace(kGood, "temperatureC=10..60", "temperatureC=10,5..60"), 16, "temperatureC"},
        {replace(kGood, "firmware=kimb-x30-v13.hex", "firmware=missing.hex"), 5, "firmware"},
        {replace(kGood, "firmware=kimb-x30-v13.hex", "firmware=ids.json"), 5, "firmware"},
        {replace(kGood, "id-file=ids.json", "id-file=x30.ini"), 7, "id-file"},
        {replace(kGood, "ids=4660-4999", "ids=4999-4660"), 8, "ids"},
        {replace(kGood, "settings=x30.ini", "settings=none.ini"), 9, "settings"},
        {replace(kGood, "[limits]", "[limit]"), 13, "[limit]"},
        {replace(kGood, "name=KIMB-X 30 end of line\n", ""), 0, "name"},
        {replace(kGood, "firmware-version=1.3\n", ""), 0, "firmware-version"},
        {replace(kGood, "retries=1\n", "retries=1\nretries=2\n"), 11, "retries"},
        // Limits that are no finite number, or that the field cannot read.
        {replace(kGood, "temperatureC=10..60", "temperatureC=0..1e19"), 16, "temperatureC"},
        {replace(kGood, "uiSumme=1400..1700", "uiSumme=-inf..inf"), 14, "uiSumme"},
        {replace(kGood, "uiSumme=1400..1700", "uiSumme=nan..nan"), 14, "uiSumme"},
        {replace(kGood, "uiSumme=1400..1700", "uiSumme=1400..70000"), 14, "uiSumme"},
        {replace(kGood, "marginal 450..550", "marginal nan..nan"), 15, "uiADCTemp"},
        // No step, an empty list, and a check before what it checks.
        {replace(kGood, "steps=firmware id settings verify measure", "steps=,"), 4, "steps"},
        {replace(kGood, "steps=firmware id settings verify measure", "steps="), 4, "steps"},
        {replace(kGood, "steps=firmware id settings verify", "steps=firmware id verify settings"),
         4, "steps"},
        {replace(kGood, "steps=firmware id settings verify measure", "steps=measure firmware"), 4,
         "steps"},
        // A version the sensor cannot report.
        {replace(kGood, "firmware-version=1.3", "firmware-version=1.30"), 6, "firmware-version"},
        {replace(kGood, "firmware-version=1.3", "firmware-version=nan"), 6, "firmware-version"},
        {replace(kGood, "firmware-version=1.3", "firmware-version=26.0"), 6, "firmware-version"},
        // A text for records and certificates that is not UTF-8.
        {replace(kGood, "name=KIMB-X 30 end of line",
                 "name=Pr\xfc"
                 "fung"),
         2, "name"},
        // The certificates' folder: missing, a file.
        {replace(kGood, "samples=5\n", "samples=5\ncertificates=nowhere\n"), 12, "certificates"},
        {replace(kGood, "samples=5\n", "samples=5\ncertificates=x30.ini\n"), 12, "certificates"},
    };
    // SCOPED_TRACE prints the whole plan text with any failure, so it is clear which case broke.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = load(c.text);
        ASSERT_TRUE(std::holds_alternative<PlanError>(result));
        const PlanError& e = std::get<PlanError>(result);
        EXPECT_EQ(e.line, c.line) << e.text();
        EXPECT_EQ(e.key, c.key) << e.text();
        // Plan errors name the plan file itself, unlike settings errors, which name the settings
        // file.
        EXPECT_EQ(e.file, dir.filePath("plan.ini").toStdString());
        // The error text must fit one line whatever the cause.
        EXPECT_EQ(e.text().find('\n'), std::string::npos);
    }
    // The explicit length 11 keeps the NUL byte and the x=1 line after it: "[plan]" is 6, the NUL
    // 1, and "x=1\n" 4. Without the count the string would end at the NUL.
    EXPECT_TRUE(std::holds_alternative<PlanError>(load(std::string("[plan]\0x=1\n", 11))));
}

// What editors write around a plan is taken as they mean it: a byte-order mark, CR line ends, a
// version written with its V, and a UTF-8 name.
TEST_F(Plan, ABomCrLineEndsAndUtf8TextsAreRead) {
    std::string text = "\xEF\xBB\xBF" + kGood;
    // Each inserted \r pushes its \n one place on, to at+1, so the next search starts at at+2. For
    // "a\nb", at is 1, the text becomes "a\r\nb", and the search resumes at 3.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
        text.insert(at, "\r");
    // 14 is the length of "name=KIMB-X 30". The literal is split after \xBC because a following f
    // would otherwise be read as part of the hex escape.
    text.replace(text.find("name=KIMB-X 30"), 14,
                 "name=Pr\xC3\xBC"
                 "fung X 30");
    // 20 is the length of "firmware-version=1.3". The plan must accept the leading V.
    text.replace(text.find("firmware-version=1.3"), 20, "firmware-version=V1.3");
    const auto result = load(text);
    ASSERT_TRUE(std::holds_alternative<TestPlan>(result)) << std::get<PlanError>(result).text();
    EXPECT_EQ(std::get<TestPlan>(result).name, "Pr\xC3\xBC"
                                               "fung X 30 end of line");
}

// The settings a plan sends to every unit must be complete: an incomplete file refuses the plan,
// named with the settings file's own line and key.
TEST_F(Plan, AnIncompleteSettingsFileRefusesThePlan) {
    // Unlike the first replace, this one assumes from exists. A missing from gives npos, and
    // string::replace throws out_of_range.
    const auto replace = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    const struct {
        std::string settings;
        int line;
        std::string key;
    } cases[] = {
        {replace(kSettings, "ucQTmin=40\n", ""), 1, "ucQTmin"},
        {replace(kSettings, "ucQTmin=40", "ucQTmin=abc"), 4, "ucQTmin"},
        {replace(kSettings, "ucZyklen=2", "ucZyklen=9999"), 2, "ucZyklen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        // Only the settings file changes and the plan stays kGood, so the error must name x30.ini
        // rather than plan.ini.
        write("x30.ini", c.settings);
        const auto result = load(kGood);
        ASSERT_TRUE(std::holds_alternative<PlanError>(result));
        const PlanError& e = std::get<PlanError>(result);
        EXPECT_EQ(e.file, dir.filePath("x30.ini").toStdString());
        EXPECT_EQ(e.line, c.line) << e.text();
        EXPECT_EQ(e.key, c.key) << e.text();
    }
}

// The example the manual runs is a plan that is accepted as it stands.
TEST(ExamplePlan, IsAcceptedAsItStands) {
    // No fixture here: the plan is read where the examples live, and its file paths resolve from
    // there.
    PlanChecks checks;
    checks.liveFields = LiveFieldNames();
    const auto result = LoadTestPlan(KIMBX_EXAMPLES "/eol/plan.ini", checks);
    ASSERT_TRUE(std::holds_alternative<TestPlan>(result)) << std::get<PlanError>(result).text();
    const TestPlan& p = std::get<TestPlan>(result);
    EXPECT_EQ(p.steps.size(), 5u);
    // The ID range is inclusive at both ends, so the count is last minus first plus one.
    EXPECT_EQ(p.lastId - p.firstId + 1, 340);
}

// The value is the mean of the samples. A pass needs every sample within the limits, and marginal
// is reported only on a pass with a sample outside the band. With 500, 560 and 500 the mean is 520
// and 560 leaves the 450..550 band, so the unit passes and is marginal. With 500, 601 and 500 the
// mean of 533.67 lies inside, but 601 fails the unit, and marginal stays false. No samples at all
// fails, with zeros.
TEST(Measure, EverySampleCountsAndTheMarginalBandMarks) {
    const Limit limit{"uiADCTemp", 400, 600, std::pair{450.0, 550.0}, 1};
    const struct {
        std::vector<double> samples;
        bool passed, marginal;
        double value, lowest, highest;
    } cases[] = {
        {{500, 510, 490}, true, false, 500, 490, 510},
        {{500, 560, 500}, true, true, 520, 500, 560},
        {{400, 600}, true, true, 500, 400, 600}, // both ends belong to the limits
        {{500, 601, 500}, false, false, 533.6666666666666, 500, 601},
        {{399.5}, false, false, 399.5, 399.5, 399.5},
        {{}, false, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const Measurement m = Measure(limit, c.samples);
        EXPECT_EQ(m.passed, c.passed) << c.value;
        EXPECT_EQ(m.marginal, c.marginal) << c.value;
        EXPECT_DOUBLE_EQ(m.value, c.value);
        EXPECT_EQ(m.lowest, c.lowest);
        EXPECT_EQ(m.highest, c.highest);
    }
}

// The physical units of a lot's tests, case by case: what the yield counts.
// A cause is one line wherever it goes (a server's error text has line breaks and tabs).
TEST(Verdict, ACauseIsOneLine) {
    UnitTestResult r;
    // The cause's newline and tab each become a space, and "\r\n" becomes two spaces, which gives
    // the two trailing spaces expected.
    SettleVerdict(r, 1, "history:\nFATAL:\tno such server\r\n", false);
    EXPECT_EQ(r.cause, "history: FATAL: no such server  ");
    EXPECT_EQ(r.verdict, Verdict::Error);
    // A value just outside a limit reads as outside.
    EXPECT_EQ(OutsideText(38, 38.04, 60), "38");
    EXPECT_EQ(OutsideText(37.96, 38, 60), "37.96");
    EXPECT_EQ(OutsideText(60.001, 10, 60), "60.001");
    // Large values use exponent form.
    EXPECT_EQ(Number(1e19), "1e+19");
}

TEST(LotYield, CountsPhysicalUnits) {
    using V = Verdict;
    struct Case {
        const char* what;
        std::vector<UnitTest> tests;
        int units, firstPass, finalPass;
    };
    // A test marked like this at slot 1 is counted as no unit, and it is also left out of bySlot.
    const UnitTest empty{"1", -1, V::Error, true};
    UnitTest fresh{"1", 4661, V::Pass};
    // newUnit keeps a test from being merged with an ID-less error before it at the same slot, so
    // the two count as two units.
    fresh.newUnit = true;
    // An ID-less test joins the next test at the same slot, and only there. First pass counts
    // units whose first counted test passed. An abort before it does not spoil that, but an error
    // does, as cases one and two show.
    const std::vector<Case> cases = {
        {"stopped before its ID, then passed",
         {{"1", -1, V::Aborted}, {"1", 4660, V::Pass}},
         1,
         1,
         1},
        {"an error before its ID, then passed",
         {{"1", -1, V::Error}, {"1", 4660, V::Pass}},
         1,
         0,
         1},
        {"two errors before its ID at one slot, then passed",
         {{"1", -1, V::Error}, {"1", -1, V::Error}, {"1", 4660, V::Pass}},
         1,
         0,
         1},
        {"an error before its ID, then a new unit", {{"1", -1, V::Error}, fresh}, 2, 1, 1},
        {"an error at another slot is another unit",
         {{"2", -1, V::Error}, {"1", 4660, V::Pass}},
         2,
         1,
         1},
        {"a failed unit tested again", {{"1", 4660, V::Fail}, {"1", 4660, V::Pass}}, 1, 0, 1},
        {"a retest of a unit with its ID does not take in an unknown one",
         {{"1", 4660, V::Pass}, {"1", -1, V::Error}, {"1", 4660, V::Pass}},
         2,
         1,
         1},
        {"an empty slot is no unit", {empty, {"2", 4660, V::Pass}}, 1, 1, 1},
        {"a unit only ever stopped is not counted", {{"1", -1, V::Aborted}}, 0, 0, 0},
        {"a pass stopped in a retest stays a pass",
         {{"1", 4660, V::Pass}, {"1", 4660, V::Aborted}},
         1,
         1,
         1},
    };
    for (const Case& c : cases) {
        const Yield y = LotYield(c.tests);
        EXPECT_EQ(y.units, c.units) << c.what;
        EXPECT_EQ(y.firstPass, c.firstPass) << c.what;
        EXPECT_EQ(y.finalPass, c.finalPass) << c.what;
    }
    EXPECT_TRUE(LotYield({empty}).bySlot.empty()) << "an empty slot is no test of a unit";
}

TEST(LotYield, ARetestCountsOnceAndAWornSlotStandsOut) {
    using V = Verdict;
    std::vector<UnitTest> tests = {
        {"1-1", 4660, V::Pass},  {"1-2", 4661, V::Fail}, {"1-3", 4662, V::Error},
        {"1-4", -1, V::Error},   {"1-2", 4661, V::Pass}, // the retest passes
        {"1-3", 4662, V::Error},                         // and this one fails again
    };
    // Units: 4660, 4661, 4662, and 1-4 with no later test to join. Only 4660 passed first time,
    // 4660 and 4661 passed in the end, and the final yield is 2/4.
    Yield y = LotYield(tests);
    EXPECT_EQ(y.units, 4); // 4660, 4661, 4662 and the unit that never got an ID
    EXPECT_EQ(y.firstPass, 1);
    EXPECT_EQ(y.finalPass, 2);
    EXPECT_DOUBLE_EQ(y.finalYield(), 0.5);
    EXPECT_EQ(y.bySlot["1-2"].pass, 1);
    EXPECT_EQ(y.bySlot["1-2"].fail, 1);
    EXPECT_EQ(y.bySlot["1-3"].error, 2);
    // A slot is only judged once it has at least five tests.
    EXPECT_TRUE(y.standingOut().empty()); // no slot has five tests

    tests.clear();
    // Ten tests per slot. 1-2 fails at i equal to 0 and 5, and 1-3 fails at i from 0 to 4.
    for (int i = 0; i < 10; ++i) {
        tests.push_back({"1-1", 100 + i, V::Pass});
        tests.push_back({"1-2", 200 + i, i % 5 == 0 ? V::Fail : V::Pass}); // 20 %
        tests.push_back({"1-3", 300 + i, i < 5 ? V::Fail : V::Pass});      // 50 %
    }
    y = LotYield(tests);
    // 1-3: 50 % against 2/20 = 10 % of the others; 1-2: 20 % against 5/20 = 25 %.
    EXPECT_EQ(y.standingOut(), std::vector<std::string>{"1-3"});
}

} // namespace
