// The end-of-line test plan: an INI file that a production engineer writes by hand, one per
// article and version.
//
//   [plan]
//   name=KIMB-X 30 end of line      the article, as records and certificates name it
//   version=3                       a whole number
//   steps=firmware id settings verify measure    in this order, each at most once
//   firmware=x30-v13.hex            the image (firmware step); paths are relative to the plan
//   firmware-version=1.3            what the unit must report after it (and skips it before)
//   firmware-always=1               update even a unit that already reports that version
//   id-file=ids.json                the ID file (id step): each ID's TK comes from it
//   ids=4660-4999 | scan            the range IDs are handed out from, or scanned at the slot;
//                                   a range holds only IDs of the ID file
//   blank-ids=258                   the IDs units answer before they get their own (258 when
//                                   not given): such a unit is always new; no range or scan
//                                   hands one of them out
//   settings=x30.ini                the article's settings (settings and verify steps)
//   keep=ucQTmin ...                fields of the settings that stay as each unit has them
//   retries=1                       further tries of a step after a link error (0..5)
//   samples=5                       readouts of the measure step (1..100)
//   issuer=...                      who issues the certificates
//   certificates=DIR                where each unit's certificate goes as it ends (a unit
//                                   that passed; needs issuer=)
//   reports=DIR                     where the test report of a unit that did not pass goes,
//                                   a folder apart from the certificates' (none without it)
//
//   [limits]
//   uiSumme=1400..1700                          a live field of the readout: LOW..HIGH
//   uiADCTemp=400..600, marginal 450..550       with an inner band; outside it, marginal
//
// Sections and keys match without regard to case; a key or section that is not one of these,
// a step named twice, no step at all, a check before what it checks (verify before settings,
// measure before firmware, id or settings), a value that does not fit, a version the sensor
// cannot report, a limit that is no finite number, lies beyond what its field can read, has its
// LOW above its HIGH or its band outside it, a line that is not UTF-8, a certificates folder that
// does not take files and a file named that cannot be read each refuse the whole plan, with the
// file, line and key, before any sensor is touched. A byte-order mark before the first line is
// skipped, as a CR at a line's end is. So does a settings file that is not
// complete (every parameter key, each value a number in 0..255), named with its own line.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kimbx::station {

// The ID a unit answers as it leaves its maker's line, before a test gives it its own: the
// default of blank-ids=.
inline constexpr int kFactoryId = 258;

enum class Step { Firmware, Id, Settings, Verify, Measure };
const char* StepName(Step step);

// A limit on one live field, both ends included.
struct Limit {
    std::string field;
    double low = 0, high = 0;
    std::optional<std::pair<double, double>> marginal; // the inner band, within low..high
    int line = 0;                                      // where the plan gives it
};

struct TestPlan {
    std::string path;   // as given
    std::string folder; // the plan's folder, for its relative paths
    std::string name;
    int version = 0;
    std::vector<Step> steps;
    std::string firmware; // resolved paths; empty when not named
    std::string firmwareVersion;
    bool firmwareAlways = false;
    std::string idFile;
    bool scanIds = false;
    int firstId = 0, lastId = 0; // ids=FIRST-LAST
    int idsLine = 0;             // where ids= stands
    std::vector<int> blankIds;   // what blank units answer
    std::string settings;
    std::vector<std::string> keep;
    int retries = 0;
    int samples = 1;
    std::string issuer;
    std::string certificates;
    std::string reports; // the test reports' folder; empty: none are written
    std::vector<Limit> limits;
    std::string sha256;                            // of the plan file
    std::map<std::string, std::string> fileSha256; // of each file it names, by resolved path

    bool has(Step step) const;
    bool isBlankId(int id) const;
};

// Why a plan is refused: the file, the line (0 when the fault is no line's) and the key.
struct PlanError {
    std::string file;
    int line = 0;
    std::string key;
    std::string reason;
    // "FILE:LINE: KEY: REASON", the one line a front end shows.
    std::string text() const;
};

// What a plan is checked against besides itself.
struct PlanChecks {
    // The live fields a limit may name (the readout's live part).
    std::vector<std::string> liveFields;
};

// Reads and checks the whole plan and every file it names.
std::variant<TestPlan, PlanError> LoadTestPlan(const std::string& path, const PlanChecks& checks);

// The live fields of the readout as `kimbx read --json` prints them.
std::vector<std::string> LiveFieldNames();
// The values a live field can read: its bytes' range, the temperature conversion's for
// temperatureC. A limit outside it is refused.
std::pair<double, double> LiveFieldRange(const std::string& field);
// A number as short as it can be written and read back the same, with a point: "38", "37.95".
std::string NumberText(double value);
// The unit a live field is measured in: "°C" (temperatureC), "ms" (ucDynTime), else empty for
// the sensor's raw values.
std::string LiveFieldUnit(const std::string& field);

} // namespace kimbx::station
