// The command line of `kimbx`: its subcommands, options and exit codes, and the help texts.
#pragma once

#include "station/exit_codes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kimbx::cli {

// Exit codes
using station::kExitFile;
using station::kExitInterrupted;
using station::kExitNotRecorded;
using station::kExitOk;
using station::kExitSensor;
using station::kExitUsage;

enum class Command {
    None,
    Help,
    Version,
    List,
    Read,
    Write,
    Diff,
    Id,
    Update,
    Eeprom,
    History,
    Restore,
    Test,
    Report
};

// An adapter as --port names it.
struct PortChoice {
    enum class Kind {
        Id,       // its port ID, as kimbx list shows it
        Location, // where it sits on the bus ("1-2.3", or a /dev/serial/by-path name)
        All       // every adapter the search finds
    };
    Kind kind = Kind::Id;
    std::uint32_t id = 0;
    std::string location; // as typed

    bool operator==(const PortChoice&) const = default;
};

struct Options {
    Command command = Command::None;
    std::vector<std::string> arguments; // the subcommand's own words after its name
    std::string helpTopic;              // help: the command asked about ("" = all)

    // Common options
    std::vector<PortChoice> ports; // --port, as often as given; none: the usual choice
    bool sim = false;
    std::string tracePath;
    std::string language; // --lang; empty: the window's stored choice, else English
    bool verbose = false;
    std::string historyLocation; // --history; empty: KIMBX_HISTORY, the window's, the default
    bool resetSim = false;       // --reset-sim (with --sim)

    // Options of single subcommands
    std::string savePath;              // read --save
    std::optional<std::string> legend; // read --legend
    bool json = false;                 // read --json, history --json
    bool csv = false;                  // history --csv
    std::string idFile;                // id --id-file
    std::optional<int> sensor;         // history --sensor
    std::string since;                 // history --since, as a record time (UTC)
    std::optional<int> limit;          // history --limit: the newest N only
    std::optional<std::string> lot;    // history --lot: the records of this lot only
    bool migrate = false;              // history --migrate
    bool toOtherSensor = false;        // restore --to-other-sensor
    bool withCalibration = false;      // restore --with-calibration
    bool force = false;                // restore --force
    bool yield = false;                // history --yield (with --lot)
    // test --id PORT=ID: the ID scanned at a slot, by its adapter
    std::vector<std::pair<PortChoice, int>> scannedIds;
    std::vector<PortChoice> newUnits;           // test --new-unit PORT
    std::optional<std::pair<int, int>> idRange; // history --ids FIRST-LAST
    std::string outPath;      // report --out: the folder (certificate) or file (history)
    std::string reportsPath;  // report certificate --reports: the folder of the test reports
    std::string recordId;     // report --record, lower case
    std::string paper = "a4"; // report --paper: a4 or letter
};

// The command works on several adapters at once: --port all, or more than one --port.
bool OnSeveralPorts(const Options& o);

struct ParseResult {
    Options options;
    std::string error; // empty: the command line is sound
};

// Takes the words after the program's name apart. Options may stand before or after the
// subcommand; "--name=value" and "--name value" are both understood; "--" ends the options.
// Checks the numbers (port ID, sensor ID, EEPROM address and value), dates and record ids, and
// that each option belongs to its subcommand; files and stores are checked later, when they are
// used. The error is one line: a control character of a word it repeats stands escaped ("\n",
// "\x1B").
ParseResult ParseCommandLine(const std::vector<std::string>& words);

// A number as typed: decimal, or hexadecimal with 0x; nothing else around it.
std::optional<long long> ParseNumber(const std::string& text);

// The help text of the program, or of one subcommand ("" = the whole program).
std::string HelpText(const std::string& topic);
// The name under which a subcommand is typed.
const char* CommandName(Command command);

} // namespace kimbx::cli
