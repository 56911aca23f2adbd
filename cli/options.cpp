/*
 * Turns kimbx's words into an Options value and holds the texts of its help. ParseCommandLine
 * calls ParseWords, which works in two passes. The first pass sorts the words into options and
 * positional words, and kOptions tells it whether each option takes a value. The first positional
 * word then picks the subcommand through kCommands. The second pass checks each option against
 * that subcommand and stores its checked value. The combinations of options and then the
 * subcommand's own arguments (CheckArguments) are checked last, and the first error found ends the
 * parse. HelpText builds one command's help, or the general help, from the same table and the
 * common texts.
 */
#include "cli/options.h"

#include <QDateTime>

#include "eeprom/eeprom_access.h"
#include "history/record.h"
#include "history/store.h"
#include "identity/id_transfer.h"
#include "platform/usb_location.h"

#include <QDateTime>
#include <algorithm>
#include <cctype>
#include <map>

namespace kimbx::cli {

namespace {

// One row of the command table: the enum value, the word typed after kimbx, the usage line and the
// help body that HelpText prints for it.
struct CommandInfo {
    Command command;
    const char* name;
    const char* usage;
    const char* help;
};

// Lookups by word and by enum take the first matching row. The row order is also the order of the
// command list in the general help. Command::Help and Command::Version have no row, so CommandName
// gives "" for them.
const CommandInfo kCommands[] = {
    {Command::List, "list", "kimbx list",
     "The adapters found, one per line: port ID, USB serial number, description.\n"
     "Exit code 1 when no adapter is found.\n"},
    {Command::Read, "read", "kimbx read [--save FILE.ini] [--legend TEXT] [--json]",
     "Connects (the pin sequence, the identity, the readout, the version query), prints the\n"
     "parameter block field by field, the live values and the identity, and disconnects.\n"
     "\n"
     "  --save FILE.ini  also write the sensor's settings into a settings file that the\n"
     "                   window loads (section KIMBX; other content of the file is kept)\n"
     "  --legend TEXT    the description stored with --save (default: none)\n"
     "  --json           print one JSON document instead of the lines\n"
     "                   (write, diff, update, eeprom: the unit's result as a JSON line)\n"},
    {Command::Write, "write", "kimbx write FILE.ini",
     "Connects, sends the settings file's parameters with the sensor's own references,\n"
     "potentiometers and temperature reference (as the window sends them after loading the\n"
     "file), checks them with a readout, and disconnects. Exit code 0 only when the sensor\n"
     "holds every byte that was compared. Values beyond the window's controls are taken as the\n"
     "controls take them, with a message.\n"},
    {Command::Diff, "diff", "kimbx diff FILE.ini",
     "Connects, reads out, disconnects, and prints the fields in which the sensor and the\n"
     "settings file differ: name, the sensor's value, the file's value.\n"
     "Exit code 0 when they are equal, 1 when they differ.\n"},
    {Command::Id, "id", "kimbx id ID --id-file FILE.json",
     "Looks the sensor ID (0..65535) up in the ID file, connects, writes the ID to EEPROM\n"
     "200 (high byte) and 201 (low byte) and, when the file gives a TK for it, the TK to\n"
     "address 23, each with read-back, prints the identity caption and disconnects. A TK that\n"
     "does not fit a byte is not written. Exit code 0 when everything read back as written.\n"},
    {Command::Update, "update", "kimbx update FILE.hex",
     "Checks and loads the firmware file (its name must contain KIMB, its extension .hex),\n"
     "connects, switches the sensor into its boot loader and programs it block by block.\n"
     "Ctrl-C during the blocks stops the update: the sensor then stays in its boot loader\n"
     "until it is switched off or updated again.\n"},
    {Command::Eeprom, "eeprom",
     "kimbx eeprom dump | eeprom read ADDR [LAST] | eeprom write ADDR VALUE",
     "Single bytes of the sensor's EEPROM, after a connect:\n"
     "  dump              all 256 bytes\n"
     "  read ADDR [LAST]  the bytes ADDR to LAST (0..255)\n"
     "  write ADDR VALUE  one byte (ADDR 0..253, VALUE 0..255), then read back\n"
     "Numbers are decimal or hexadecimal with 0x. One line per byte: Adr:A -> 0xHH (D).\n"},
    {Command::History, "history",
     "kimbx history [--sensor ID] [--since DATE] [--json | --csv] | history --ids FIRST-LAST "
     "[--json] | history --migrate",
     "The sensor history: what the window and kimbx did to sensors, newest first, one line per\n"
     "record (time, sensor, operation, result, station, user, program, record id) with the\n"
     "fields it changed below it (\"field: old → new\") and the lot it was made in, if any.\n"
     "No sensor is needed.\n"
     "\n"
     "  --sensor ID   only the records of this sensor ID (0..65535)\n"
     "  --since DATE  only the records at or after DATE, ISO 8601: a date from its local\n"
     "                midnight, a time UTC unless it names a zone\n"
     "                (2026-12-01 is the start of that day, 2026-12-01T14:30:00+01:00 a moment)\n"
     "  --lot LOT     only the records made in this lot (letters, digits, - _ . :, at most\n"
     "                64 characters)\n"
     "  --json        one JSON array of the records with all their fields\n"
     "  --csv         CSV (RFC 4180) with a header line\n"
     "  --limit N     only the newest N records\n"
     "  --yield       (with --lot) the lot's end-of-line tests summed up instead: units,\n"
     "                first-pass and final yield, PASS, FAIL and ERROR per slot\n"
     "  --ids FIRST-LAST  the sensor IDs of the range reserved for end-of-line tests instead:\n"
     "                each with its state (reserved, written, released), lot, slot, station,\n"
     "                time and record\n"
     "  --migrate     brings the schema of the history up to date instead: on a PostgreSQL\n"
     "                server run by its owner role (the stations' role may not change it)\n"
     "\n"
     "Every command that talks to a sensor records what it did: the connect, the settings as\n"
     "read when they changed since the last record, every write, ID, EEPROM byte and update.\n"
     "Records that wait in the spool of the history (after an outage of its store) are\n"
     "pushed into it before it is read, and a line on standard error says how many (or why\n"
     "they still wait); --migrate leaves the spool alone.\n"},
    {Command::Restore, "restore", "kimbx restore RECORD-ID",
     "Sends the settings that a record of the history holds (its state after the operation,\n"
     "else before it) back to the sensor: connects, sends them with verification as write\n"
     "does, records a restore that names the record, and disconnects. RECORD-ID is the id\n"
     "that kimbx history shows. A record without settings (a connect, an EEPROM byte, an\n"
     "update) cannot be restored. Onto the record's own sensor the recorded block goes back\n"
     "as it is. Onto another sensor (a replacement) only --to-other-sensor sends anything:\n"
     "what a settings file carries goes, and the sensor keeps its own calibration (reference\n"
     "values, reserved words, potentiometers, temperature reference) unless\n"
     "--with-calibration is given. A record made with another firmware is sent only with\n"
     "--force. A recorded value that the window's control cannot hold is named and nothing\n"
     "is sent. Exit code 0 only when the sensor holds every byte that was compared.\n"
     "\n"
     "  --to-other-sensor   send to a sensor that is not the record's (exit 2 without it)\n"
     "  --with-calibration  onto another sensor, send the record's calibration bytes too\n"
     "  --force             send a record made with another firmware\n"},
    {Command::Test, "test",
     "kimbx test PLAN.ini [--port PORT | --port all] [--lot LOT] [--new-unit PORT] [--json]",
     "The end-of-line test: runs the plan's steps (firmware, id, settings, verify, measure)\n"
     "on every named unit at once, each step after the other on its own port, and gives each\n"
     "unit a verdict: PASS (every step done, every check within its limits), FAIL (a check\n"
     "outside its limits, or the read-back differs), ERROR (no answer, adapter gone, a block\n"
     "refused, a file or store fault) or ABORTED (Ctrl-C). The plan and every file it names\n"
     "are read and checked before any sensor is touched; a plan that is refused is named with\n"
     "its file, line and key (exit code 2). Each unit's test is a record of the history, and\n"
     "its result is printed only once that record is in the history or its spool: one line\n"
     "per unit (verdict, the step it ended at, the cause, every measurement with its lowest\n"
     "and highest sample, limits and outcome; with --json one JSON object), then a summary\n"
     "with the lot's yield. Exit code 0 when every unit passed, 1 when any did not.\n"
     "\n"
     "  --id PORT=ID  (a plan with ids=scan) the ID scanned at the unit of that adapter (its\n"
     "                port ID or USB location); every unit needs one, from the ID file\n"
     "  --new-unit PORT  the unit on that adapter is a new one, not the unit that ended there\n"
     "                before it had an ID (the lot counts them as two units)\n"
     "  --lot LOT     the lot the tests belong to (default: a new lot ID)\n"
     "  --json        one JSON object per unit and one for the summary\n"},
    {Command::Report, "report",
     "kimbx report certificate (--lot LOT | --record ID) --out DIR [--reports DIR] | "
     "report history --sensor ID [--since DATE] --out FILE.pdf | report verify FILE.pdf",
     "Documents from the sensor history as PDF/A-1b, every font embedded. No sensor is needed.\n"
     "\n"
     "  certificate  an inspection certificate (EN 10204 3.1) for each end-of-line test\n"
     "               record that passed: of the lot (--lot) or the one record (--record ID),\n"
     "               written as DIR/SENSORID-RECORDID.pdf with the record's JSON beside it as\n"
     "               DIR/SENSORID-RECORDID.json (the certificate names its SHA-256) and the\n"
     "               PDF's SHA-256 as DIR/SENSORID-RECORDID.pdf.sha256 (sha256sum -c checks\n"
     "               it in DIR). A unit that did not pass gets no certificate: with --reports\n"
     "               a test report that says it does not conform, SENSORID-RECORDID-report.pdf\n"
     "               (with its .json and .pdf.sha256) in that folder; an empty slot or an\n"
     "               adapter that could not be opened gets no document\n"
     "  history      every record of the sensor (--sensor ID) in time order, from --since\n"
     "               DATE on, as one report FILE.pdf\n"
     "  verify       checks FILE.pdf against its checksum FILE.pdf.sha256, its JSON twin\n"
     "               (FILE.json: the PDF made again from it must be the same bytes) and the\n"
     "               record in the history, and says which one differs\n"
     "\n"
     "  --out DIR|FILE  the folder of the certificates (it must exist), or the report's file\n"
     "  --reports DIR   the folder of the test reports of units that did not pass (it must\n"
     "                  exist, apart from the certificates' folder)\n"
     "  --record ID     the test record's id, as kimbx history shows it\n"
     "  --lot LOT       every test record of the lot\n"
     "  --sensor ID     the sensor of the history report (0..65535)\n"
     "  --since DATE    the history report from DATE on (as kimbx history takes it)\n"
     "  --paper a4|letter\n"
     "                  the paper size (default a4)\n"
     "  --lang de|en    the documents' language (default: the window's, else en)\n"
     "\n"
     "Records that wait in the history's spool are pushed into the history first (the\n"
     "message says how many). The issuer on a certificate is the test plan's (issuer=),\n"
     "else the window's setting Issuer. The time on a document is UTC. One line per\n"
     "document written is printed: its path. Exit code 2 for a record that is not in the\n"
     "history, is no test, did not pass (--record without --reports) or is of an empty\n"
     "slot, a lot without test records and a sensor without records; 3 for an --out that is\n"
     "no folder (certificate) or cannot be written, a document that could not be written\n"
     "(no JSON is left without its PDF) and a history that cannot be read. verify: 0 when\n"
     "the PDF matches its checksum, its twin and the record; 1 when one of them differs\n"
     "(named); 3 when the PDF, its checksum or its twin cannot be read, or the history\n"
     "cannot be read or does not hold the record.\n"},
};

// Linear search by the typed word; an unknown word gives nullptr. "help" is not in the table, so
// ParseWords tests for it before calling this.
const CommandInfo* FindCommand(const std::string& name) {
    for (const CommandInfo& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// Reverse lookup from the enum to its row; nullptr for commands without a row.
const CommandInfo* FindCommand(Command command) {
    for (const CommandInfo& c : kCommands)
        if (command == c.command) return &c;
    return nullptr;
}

// Appended to every command's help and to the general help, so these options are described only
// here.
const char* kCommon =
    "Common options:\n"
    "  --port PORT     the adapter: its port ID or its USB location (1-2.3, or its\n"
    "                  /dev/serial/by-path name), as `kimbx list` shows them; default: the\n"
    "                  one adapter present, or the window's choice when there are several\n"
    "  --port all, or --port given several times\n"
    "                  read, write, diff, update and eeprom dump/read run on every adapter\n"
    "                  named at once, each on its own; one result line per unit as it ends\n"
    "                  (port ID, serial number, location, sensor ID, result, seconds; with\n"
    "                  --json one JSON object per line), then a summary line. The exit code\n"
    "                  is the worst of the units'; two sensors with one ID fail the run. The\n"
    "                  history records every unit under one lot ID of the run\n"
    "  --lot LOT       (read, write, diff, update, eeprom) the records of this run carry this\n"
    "                  lot ID instead of a new one, so that several commands share one lot\n"
    "  --sim           the simulated adapter and sensor (as KIMBX_ADAPTER=sim)\n"
    "  --trace FILE    append one line per driver call to FILE (as KIMBX_TRACE)\n"
    "  --lang de|en    the language of the sensor dialogue's messages (default: the\n"
    "                  language chosen in the window, else en)\n"
    "  -v, --verbose   also the byte traces and every step of an update\n"
    "  --history LOCATION\n"
    "                  the sensor history: a SQLite file, or a PostgreSQL database as\n"
    "                  postgresql://[USER@]HOST[:PORT]/DBNAME (the password from ~/.pgpass,\n"
    "                  never in the URL); default: KIMBX_HISTORY, else the window's setting\n"
    "                  History, else ~/.local/share/quendel-electronic/KIMBX/history.sqlite\n"
    "  --reset-sim     with --sim (or KIMBX_ADAPTER=sim): the simulated sensor starts afresh\n"
    "                  with its factory EEPROM\n"
    "                  (every sensor of a simulated station)\n"
    "  -h, --help      this help; --version: the program's version\n";

// Appended to both the per-command help and the general help.
const char* kExitCodes =
    "Exit codes:\n"
    "  0    success\n"
    "  1    the sensor failed, differs from the file, or did not take what was sent\n"
    "  2    usage error: unknown command or option, a bad or out-of-range argument,\n"
    "       no adapter with the port ID, a record that is not in the history or holds no\n"
    "       settings (restore) or is no test (report), nothing to report\n"
    "  3    file error: missing, unreadable or unwritable, no section KIMBX, the ID not in\n"
    "       the ID file, a firmware file refused, the history cannot be read\n"
    "  4    a record of the run could be written neither to the history nor to its spool\n"
    "       (it is lost; 4 stands over 1-3, 130 over 4)\n"
    "  130  interrupted (Ctrl-C): the sensor was released into its operating mode first;\n"
    "       during an update it stays in its boot loader\n";

// Used only by the general help: HelpText leaves it out of a single command's help.
const char* kEnvironment =
    "Environment:\n"
    "  KIMBX_ADAPTER=sim   as --sim;  KIMBX_TRACE=FILE  as --trace\n"
    "  KIMBX_HISTORY=LOCATION\n"
    "                      as --history\n"
    "  KIMBX_SIM_EEPROM=FILE\n"
    "                      the simulated sensor's memory, kept between runs (default:\n"
    "                      ~/.local/share/quendel-electronic/KIMBX/sim-sensor.eeprom)\n"
    "  KIMBX_SIM_ADAPTERS=N\n"
    "                      with the simulated adapter: N of them (1..32), a simulated station,\n"
    "                      each with a sensor of its own (ID 258, 259, ...; the memory of the\n"
    "                      second in sim-sensor-2.eeprom, and so on)\n"
    "  KIMBX_SIM_FAULTS=ADAPTER=FAULT,...\n"
    "                      adapters of the simulated station that misbehave (ADAPTER 1..N),\n"
    "                      FAULT one of: no-sensor, open-fails, driver-exception,\n"
    "                      refuse-block:K, bad-answer-once:K, unplug-at-block:K,\n"
    "                      live:FIELD=VALUE (e.g. 2=no-sensor,3=live:uiSumme=1800)\n"
    "  KIMBX_SIM_FIRMWARE=VERSION\n"
    "                      the simulated sensors' factory firmware (1.2, say); an update\n"
    "                      makes them report the version its image names\n"
    "  KIMBX_CLOCK=virtual with the simulated adapter only: its wire time and waits pass\n"
    "                      at once (for tests); ignored with real adapters\n";

// Options that take a value, and the subcommands they belong to (none listed: every one).
struct OptionInfo {
    // True: the value comes from "--name=value" or from the next word. False: a "=value" is
    // refused.
    bool takesValue;
    // Empty means the option is accepted with any subcommand. Otherwise ParseWords refuses it for
    // commands not listed and names the listed ones through BelongsTo.
    std::vector<Command> only;
};
// Keys are the exact spellings. The short forms -v and -h are entries of their own and cannot take
// "=value", because ParseWords splits at '=' only for words that begin with "--". The key decides
// only acceptance and value-taking; what a value may be is checked in ParseWords' second pass.
const std::map<std::string, OptionInfo> kOptions = {
    {"--port", {true, {}}},
    {"--sim", {false, {}}},
    {"--trace", {true, {}}},
    {"--lang", {true, {}}},
    {"--verbose", {false, {}}},
    {"-v", {false, {}}},
    {"--help", {false, {}}},
    {"-h", {false, {}}},
    {"--version", {false, {}}},
    {"--history", {true, {}}},
    {"--reset-sim", {false, {}}},
    {"--save", {true, {Command::Read}}},
    {"--legend", {true, {Command::Read}}},
    {"--json",
     {false,
      {Command::Read, Command::History, Command::Write, Command::Diff, Command::Update,
       Command::Eeprom, Command::Test}}},
    {"--id", {true, {Command::Test}}},
    {"--new-unit", {true, {Command::Test}}},
    {"--ids", {true, {Command::History}}},
    {"--yield", {false, {Command::History}}},
    {"--id-file", {true, {Command::Id}}},
    {"--sensor", {true, {Command::History, Command::Report}}},
    {"--since", {true, {Command::History, Command::Report}}},
    {"--out", {true, {Command::Report}}},
    {"--reports", {true, {Command::Report}}},
    {"--record", {true, {Command::Report}}},
    {"--paper", {true, {Command::Report}}},
    {"--csv", {false, {Command::History}}},
    {"--limit", {true, {Command::History}}},
    {"--lot",
     {true,
      {Command::History, Command::Read, Command::Write, Command::Diff, Command::Update,
       Command::Eeprom, Command::Test, Command::Report}}},
    {"--migrate", {false, {Command::History}}},
    {"--to-other-sensor", {false, {Command::Restore}}},
    {"--with-calibration", {false, {Command::Restore}}},
    {"--force", {false, {Command::Restore}}},
};

// "kimbx read" or "kimbx read or kimbx history".
std::string BelongsTo(const std::vector<Command>& commands) {
    // Joins the command names in the given order, e.g. {History, Report} gives "kimbx history or
    // kimbx report"; an empty list gives "".
    std::string names;
    for (const Command c : commands)
        names += (names.empty() ? "kimbx " : " or kimbx ") + std::string(CommandName(c));
    return names;
}

// The command whose filter options (--lot, --sensor, --since) are named in an error.
std::string HistoryPrefix(const Options& o) {
    // Only called in the second pass, after o.command has been set, so errors for --lot, --sensor
    // and --since under report name "kimbx report" and under all other commands "kimbx history".
    return o.command == Command::Report ? "kimbx report" : "kimbx history";
}

// A single "-" is too short and stays positional. "--" passes this test and is then caught in
// ParseWords as the end of the options.
bool LooksLikeOption(const std::string& w) {
    // "-1" is a (negative) number, not an option.
    return w.size() > 1 && w[0] == '-' && !std::isdigit(static_cast<unsigned char>(w[1]));
}

// Runs after every option has been stored, because the report checks read o.lot, o.recordId,
// o.sensor, o.since and the paths. Returns "" when the arguments fit and otherwise the first
// complaint. For restore it also rewrites the argument in lower case.
std::string CheckArguments(Options& o) {
    const std::vector<std::string>& a = o.arguments;
    const std::string name = CommandName(o.command);
    // Checks the number of positional arguments against least..most. With count(1, 1) and the
    // words "a b", the message names 'b' (a[most]).
    auto count = [&](std::size_t least, std::size_t most) -> std::string {
        if (a.size() < least)
            return "kimbx " + name + ": missing argument (see kimbx " + name + " --help)";
        if (a.size() > most) return "kimbx " + name + ": unexpected argument '" + a[most] + "'";
        return {};
    };
    switch (o.command) {
    case Command::List:
    case Command::Read:
    case Command::History:
        // These three take options only; any positional word after the command is refused.
        return count(0, 0);
    case Command::Restore: {
        if (std::string e = count(1, 1); !e.empty()) return e;
        // Lower-cases a copy before the check, so upper-case hex digits are accepted; the stored
        // argument is the lower-case form, while the error quotes the word as typed.
        std::string id = a[0];
        std::transform(id.begin(), id.end(), id.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!IsRecordId(id))
            return "kimbx restore: '" + a[0] +
                   "' is not a record id (see kimbx history: 8-4-4-4-12 hexadecimal digits)";
        o.arguments[0] = id;
        return {};
    }
    case Command::Write:
    case Command::Diff:
    case Command::Update:
    case Command::Test:
        return count(1, 1);
    case Command::Report: {
        if (a.empty()) return "kimbx report: certificate, history or verify is missing";
        if (a[0] != "certificate" && a[0] != "history" && a[0] != "verify")
            return "kimbx report: unknown document '" + a[0] + "' (certificate, history, verify)";
        if (a[0] == "verify") {
            if (a.size() < 2) return "kimbx report verify: FILE.pdf is missing";
            if (a.size() > 2) return "kimbx report verify: unexpected argument '" + a[2] + "'";
            // verify refuses the filters and paths of the other two documents. --paper, --lang and
            // --history are not tested here.
            if (o.lot || !o.recordId.empty() || o.sensor || !o.since.empty() ||
                !o.outPath.empty() || !o.reportsPath.empty())
                return "kimbx report verify: takes FILE.pdf only (and --history, --lang)";
            return {};
        }
        if (a.size() > 1) return "kimbx report " + a[0] + ": unexpected argument '" + a[1] + "'";
        // Reaching this with a[0] not "certificate" means a[0] is "history", which is why the
        // message names report history.
        if (!o.reportsPath.empty() && a[0] != "certificate")
            return "kimbx report history: --reports belongs to report certificate";
        if (a[0] == "certificate") {
            if (o.sensor || !o.since.empty())
                return "kimbx report certificate: --sensor and --since belong to report history";
            // Exactly one of the two must be given: equal truth values mean both or neither, e.g.
            // --lot L with --record X, or neither of them.
            if (o.lot.has_value() == !o.recordId.empty())
                return "kimbx report certificate: give either --lot LOT or --record ID";
            // Either folder satisfies this check: --reports alone passes here without --out.
            if (o.outPath.empty() && o.reportsPath.empty())
                return "kimbx report certificate: --out DIR is missing";
        } else {
            if (o.lot || !o.recordId.empty())
                return "kimbx report history: --lot and --record belong to report certificate";
            if (!o.sensor) return "kimbx report history: --sensor ID is missing";
            if (o.outPath.empty()) return "kimbx report history: --out FILE.pdf is missing";
        }
        return {};
    }
    case Command::Id: {
        if (std::string e = count(1, 1); !e.empty()) return e;
        // The word must first read as a number and then lie within the ID range; the ID file is
        // required only after the ID itself is accepted.
        const IdText id = ParseIdText(a[0]);
        if (!id.isNumber) return "kimbx id: '" + a[0] + "' is not a sensor ID (0..65535)";
        if (!IdInRange(id.value)) return "kimbx id: the ID " + a[0] + " is out of range (0..65535)";
        if (o.idFile.empty()) return "kimbx id: --id-file FILE.json is missing";
        return {};
    }
    case Command::Eeprom: {
        if (a.empty()) return "kimbx eeprom: dump, read or write is missing";
        const std::string& what = a[0];
        // Checks argument i: it must parse as decimal or 0x hex and lie in 0..max, e.g. "0x100"
        // with max 255 gives "value 0x100 is out of range (0..255)".
        auto number = [&](std::size_t i, long long max, const char* what) -> std::string {
            const auto n = ParseNumber(a[i]);
            if (!n) return "kimbx eeprom: '" + a[i] + "' is not a number";
            if (*n < 0 || *n > max)
                return "kimbx eeprom: " + std::string(what) + " " + a[i] + " is out of range (0.." +
                       std::to_string(max) + ")";
            return {};
        };
        if (what == "dump") {
            if (a.size() > 1) return "kimbx eeprom dump: unexpected argument '" + a[1] + "'";
            return {};
        }
        if (what == "read") {
            if (a.size() < 2) return "kimbx eeprom read: the address is missing";
            if (a.size() > 3) return "kimbx eeprom read: unexpected argument '" + a[3] + "'";
            // A single address reads one byte. With LAST both ends are range-checked before they
            // are compared, so the two dereferences at the comparison act on numbers already known
            // to parse.
            if (std::string e = number(1, kEepromSize - 1, "address"); !e.empty()) return e;
            if (a.size() == 3) {
                if (std::string e = number(2, kEepromSize - 1, "address"); !e.empty()) return e;
                if (*ParseNumber(a[2]) < *ParseNumber(a[1]))
                    return "kimbx eeprom read: the last address lies below the first";
            }
            return {};
        }
        if (what == "write") {
            if (a.size() < 3) return "kimbx eeprom write: the address and the value are needed";
            if (a.size() > 3) return "kimbx eeprom write: unexpected argument '" + a[3] + "'";
            // Addresses 254 and 255 get their own message before the general range check, e.g.
            // "eeprom write 0xFE 1" is told that the address can be read but not written.
            if (const auto n = ParseNumber(a[1]); n && (*n == 254 || *n == 255))
                return "kimbx eeprom write: the address " + a[1] +
                       " can be read but not written (0..253)";
            // The address is checked before the value, so a bad address is reported even when the
            // value is bad too.
            if (std::string e = number(1, kEepromLastWritable, "address"); !e.empty()) return e;
            return number(2, 255, "value");
        }
        return "kimbx eeprom: unknown operation '" + what + "' (dump, read, write)";
    }
    // Commands not listed above get no argument check here.
    default:
        return {};
    }
}

} // namespace

// Several ports means more than one --port, or a single "--port all". Repeated equal --port values
// are stored once, so "--port 3 --port 3" counts as one.
bool OnSeveralPorts(const Options& o) {
    return o.ports.size() > 1 || (o.ports.size() == 1 && o.ports[0].kind == PortChoice::Kind::All);
}

// Empty text for a command without a row in kCommands (Help, Version).
const char* CommandName(Command command) {
    const CommandInfo* c = FindCommand(command);
    return c ? c->name : "";
}

// Reads an unsigned decimal number, or hex after "0x"/"0X". There is no sign, so "-1" gives
// nullopt. Leading zeros are allowed ("007" is 7, "0x1F" is 31).
std::optional<long long> ParseNumber(const std::string& text) {
    std::size_t i = 0;
    int base = 10;
    // The prefix counts only when at least one character follows it. "0x" alone stays decimal and
    // fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    // Empty text, or more than 12 digits after the prefix, gives nullopt. Twelve hex digits stay
    // below 16^12, so the accumulation below cannot overflow a long long.
    if (i >= text.size() || text.size() - i > 12) return std::nullopt;
    long long value = 0;
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        int digit;
        if (std::isdigit(c))
            digit = c - '0';
        else if (base == 16 && std::isxdigit(c))
            digit = std::tolower(c) - 'a' + 10;
        else
            return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

namespace {

// The error as one line of text: a word it repeats may hold a line break or a terminal's control
// sequence, which stand escaped ("\n", "\x1B").
std::string OneLineError(const std::string& error) {
    // Escapes each control byte so that an echoed word cannot break the line or drive a terminal.
    // "\n" becomes the two characters \n, and ESC (0x1B) becomes \x1B: the high nibble 1 gives
    // '1', the low nibble 11 gives 'B'. Bytes from 0x80 up pass unchanged.
    std::string out;
    for (const char c : error) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (b < 0x20 || b == 0x7F) {
            static const char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// A USB location ("1-2.3"), a simulated adapter's ("sim-2"), or a device file's path.
bool LooksLikeLocation(const std::string& text) {
    // A simulated adapter's name is "sim-" followed by one or two digits only: "sim-2" and
    // "sim-12" pass, "sim-" and "sim-123" do not.
    if (IsUsbLocation(text)) return true;
    if (text.rfind("sim-", 0) == 0)
        return text.size() > 4 && text.size() <= 6 &&
               text.find_first_not_of("0123456789", 4) == std::string::npos;
    // A path must begin with '/', hold at most 4096 characters and contain no byte below 0x20; it
    // is not looked up on disk here.
    if (text.empty() || text[0] != '/' || text.size() > 4096) return false;
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// The commands a station runs on every named adapter at once; the others name one sensor.
bool TakesSeveralPorts(const Options& o) {
    // Only eeprom write is limited to one sensor. dump, read and an eeprom without an operation
    // may take several ports; the missing operation is reported later by CheckArguments.
    switch (o.command) {
    case Command::Read:
    case Command::Write:
    case Command::Diff:
    case Command::Update:
    case Command::Test:
        return true;
    case Command::Eeprom:
        return o.arguments.empty() || o.arguments[0] != "write";
    // Returning true lets these commands through with --port all instead of refusing it, since
    // they touch no adapter anyway.
    case Command::List:
    case Command::History:
    case Command::Report:
        return true; // they open no adapter
    default:
        // Id and Restore, and any command not named above, are refused with several ports.
        return false;
    }
}

// The first pass only classifies the words, because which options are allowed depends on the
// subcommand, and that is not known until every positional word has been seen. So options may come
// before or after the command.
ParseResult ParseWords(const std::vector<std::string>& words) {
    ParseResult r;
    Options& o = r.options;
    // Keeps the order and every repeat. In the second pass a later value overwrites an earlier one
    // for single-value fields, while --port, --id and --new-unit collect all of theirs.
    std::vector<std::pair<std::string, std::string>> given; // option, value
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // After "--" every word is positional, even one like "-x". Before it, "-" and
        // negative-looking numbers are positional as well.
        if (optionsEnded || !LooksLikeOption(w)) {
            positional.push_back(w);
            continue;
        }
        if (w == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = w, value;
        bool hasValue = false;
        // Splits at the first '=', so "--id=5=258" gives the name "--id" and the value "5=258".
        // "-v=1" is not split and fails as the unknown option "-v=1".
        if (const auto eq = w.find('='); w.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = w.substr(0, eq);
            value = w.substr(eq + 1);
            hasValue = true;
        }
        const auto it = kOptions.find(name);
        if (it == kOptions.end()) {
            r.error = "kimbx: unknown option '" + name + "' (see kimbx --help)";
            return r;
        }
        // A value-taking option without "=" consumes the next word whatever it is: "--trace --sim"
        // takes "--sim" as the trace file name.
        if (it->second.takesValue && !hasValue) {
            if (i + 1 >= words.size()) {
                r.error = "kimbx: the option " + name + " needs a value";
                return r;
            }
            value = words[++i];
        } else if (!it->second.takesValue && hasValue) {
            r.error = "kimbx: the option " + name + " takes no value";
            return r;
        }
        // Per-command membership is checked only in the second pass; here the option need only
        // exist.
        given.emplace_back(name, value);
    }

    // --help is noted and --version is applied before the command is known. With a command word,
    // --help turns it into that command's help; --version without --help returns Version without
    // checking the other options.
    bool help = false;
    for (const auto& [name, value] : given)
        if (name == "--help" || name == "-h")
            help = true;
        else if (name == "--version")
            o.command = Command::Version;

    // The subcommand
    if (!positional.empty()) {
        const std::string& first = positional.front();
        // "kimbx help" takes at most one topic, which must be a command word. The message quotes
        // the last positional word, e.g. "kimbx help read x" names 'x'. Options given with it are
        // not checked.
        if (first == "help") {
            o.command = Command::Help;
            if (positional.size() > 1) o.helpTopic = positional[1];
            if (positional.size() > 2 || (!o.helpTopic.empty() && !FindCommand(o.helpTopic))) {
                r.error = "kimbx help: unknown command '" + positional.back() + "'";
                return r;
            }
            return r;
        }
        const CommandInfo* c = FindCommand(first);
        if (!c) {
            r.error = "kimbx: unknown command '" + first + "' (see kimbx --help)";
            return r;
        }
        // "kimbx read --help" becomes Help with topic "read", and the remaining options and
        // arguments go unchecked.
        if (help) {
            o.command = Command::Help;
            o.helpTopic = first;
            return r;
        }
        if (o.command == Command::Version) return r;
        o.command = c->command;
        // The subcommand's arguments are every positional word after the command word, in order.
        o.arguments.assign(positional.begin() + 1, positional.end());
    } else if (help) {
        o.command = Command::Help;
        return r;
    } else if (o.command == Command::Version) {
        return r;
    } else {
        r.error = "kimbx: a command is missing (see kimbx --help)";
        return r;
    }

    // Second pass: each option is first checked against the subcommand and then its value is
    // validated and stored; the first refusal ends the parse.
    for (const auto& [name, value] : given) {
        const OptionInfo& info = kOptions.at(name);
        if (!info.only.empty() &&
            std::find(info.only.begin(), info.only.end(), o.command) == info.only.end()) {
            r.error = "kimbx " + std::string(CommandName(o.command)) + ": the option " + name +
                      " belongs to " + BelongsTo(info.only);
            return r;
        }
        if (name == "--port") {
            PortChoice choice;
            // "all" is tested first. A number (decimal or 0x hex) up to 0xFFFFFFFF then sets
            // choice.id; since ParseNumber allows at most 12 digits, the comparison cannot
            // overflow. Only a non-number is tried as a location.
            if (value == "all") {
                choice.kind = PortChoice::Kind::All;
            } else if (const auto n = ParseNumber(value)) {
                if (*n > 0xFFFFFFFFLL) {
                    r.error = "kimbx: '" + value + "' is not a port ID (0..4294967295)";
                    return r;
                }
                choice.id = static_cast<std::uint32_t>(*n);
            } else if (LooksLikeLocation(value)) {
                choice.kind = PortChoice::Kind::Location;
                choice.location = value;
            } else {
                r.error = "kimbx: '" + value +
                          "' is not a port ID, a USB location (1-2.3), a /dev/serial/by-path "
                          "name or all";
                return r;
            }
            // A choice equal to one already stored is not added again.
            if (std::find(o.ports.begin(), o.ports.end(), choice) == o.ports.end())
                o.ports.push_back(choice);
        } else if (name == "--sim") {
            o.sim = true;
        } else if (name == "--trace") {
            if (value.empty()) {
                r.error = "kimbx: --trace needs a file name";
                return r;
            }
            o.tracePath = value;
        } else if (name == "--lang") {
            if (value != "de" && value != "en") {
                r.error = "kimbx: --lang takes de or en, not '" + value + "'";
                return r;
            }
            o.language = value;
        } else if (name == "--verbose" || name == "-v") {
            o.verbose = true;
        } else if (name == "--save") {
            if (value.empty()) {
                r.error = "kimbx read: --save needs a file name";
                return r;
            }
            o.savePath = value;
        } else if (name == "--legend") {
            o.legend = value;
        } else if (name == "--json") {
            o.json = true;
        } else if (name == "--csv") {
            o.csv = true;
        } else if (name == "--limit") {
            const auto n = ParseNumber(value);
            // Bounded to 1..1000000000, so the cast to int keeps the value.
            if (!n || *n < 1 || *n > 1000000000) {
                r.error = "kimbx history: --limit needs a number of records (1..1000000000)";
                return r;
            }
            o.limit = static_cast<int>(*n);
        } else if (name == "--lot") {
            if (!IsLotId(value)) {
                r.error = HistoryPrefix(o) + ": '" + value +
                          "' is not a lot ID (1 to 64 letters, digits, '-', '_', '.' or ':')";
                return r;
            }
            o.lot = value;
        } else if (name == "--migrate") {
            o.migrate = true;
        } else if (name == "--yield") {
            o.yield = true;
        } else if (name == "--id") {
            // PORT=ID, as a barcode scanner types it at the slot.
            const auto eq = value.rfind('=');
            const std::string port = eq == std::string::npos ? "" : value.substr(0, eq);
            const long long id =
                eq == std::string::npos ? -1 : ParseNumber(value.substr(eq + 1)).value_or(-1);
            PortChoice choice;
            if (const auto n = ParseNumber(port); n && *n <= 0xFFFFFFFFLL) {
                choice.id = static_cast<std::uint32_t>(*n);
            } else if (LooksLikeLocation(port)) {
                choice.kind = PortChoice::Kind::Location;
                choice.location = port;
            } else {
                r.error = "kimbx test: --id takes PORT=ID (a port ID or USB location, then the "
                          "sensor ID), not '" +
                          value + "'";
                return r;
            }
            if (id < 0 || id > 65535) {
                r.error = "kimbx test: '" + value + "': the sensor ID must be 0..65535";
                return r;
            }
            // Unlike --port, a repeated --id for the same port is an error rather than being
            // dropped, since two IDs for one slot would conflict.
            for (const auto& [given, _] : o.scannedIds)
                if (given == choice) {
                    r.error = "kimbx test: --id names the port " + port + " twice";
                    return r;
                }
            o.scannedIds.emplace_back(choice, static_cast<int>(id));
        } else if (name == "--new-unit") {
            PortChoice choice;
            if (const auto n = ParseNumber(value); n && *n <= 0xFFFFFFFFLL) {
                choice.id = static_cast<std::uint32_t>(*n);
            } else if (LooksLikeLocation(value)) {
                choice.kind = PortChoice::Kind::Location;
                choice.location = value;
            } else {
                r.error =
                    "kimbx test: --new-unit takes a port ID or USB location, not '" + value + "'";
                return r;
            }
            o.newUnits.push_back(choice);
        } else if (name == "--ids") {
            // Splits at the first '-': "100-199" gives 100 and 199. No dash, an empty side, first
            // above last, or last above 65535 is refused. Because first ≤ last, first is in range
            // too.
            const auto dash = value.find('-');
            const auto first = ParseNumber(value.substr(0, dash));
            const auto last =
                dash == std::string::npos ? std::nullopt : ParseNumber(value.substr(dash + 1));
            if (!first || !last || *first > *last || *last > 65535) {
                r.error = "kimbx history: --ids takes FIRST-LAST (0..65535), not '" + value + "'";
                return r;
            }
            o.idRange = std::make_pair(static_cast<int>(*first), static_cast<int>(*last));
        } else if (name == "--out") {
            if (value.empty()) {
                r.error = "kimbx report: --out needs a folder or a file name";
                return r;
            }
            o.outPath = value;
        } else if (name == "--reports") {
            if (value.empty()) {
                r.error = "kimbx report certificate: --reports needs a folder";
                return r;
            }
            o.reportsPath = value;
        } else if (name == "--record") {
            std::string id = value;
            std::transform(id.begin(), id.end(), id.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (!IsRecordId(id)) {
                r.error = "kimbx report: '" + value +
                          "' is not a record id (see kimbx history: 8-4-4-4-12 hexadecimal digits)";
                return r;
            }
            o.recordId = id;
        } else if (name == "--paper") {
            if (value != "a4" && value != "letter") {
                r.error = "kimbx report: --paper takes a4 or letter, not '" + value + "'";
                return r;
            }
            o.paper = value;
        } else if (name == "--to-other-sensor") {
            o.toOtherSensor = true;
        } else if (name == "--with-calibration") {
            o.withCalibration = true;
        } else if (name == "--force") {
            o.force = true;
        } else if (name == "--history") {
            if (value.empty()) {
                r.error = "kimbx: --history needs a SQLite file or a postgresql:// URL";
                return r;
            }
            PostgresTarget target;
            std::string error;
            if (IsPostgresUrl(value) && !ParsePostgresUrl(value, target, error)) {
                r.error = "kimbx: --history: " + error;
                return r;
            }
            o.historyLocation = value;
        } else if (name == "--reset-sim") {
            o.resetSim = true;
        } else if (name == "--sensor") {
            // ParseNumber has no sign, so a negative ID fails to parse and gets the same message
            // as a value above 65535.
            const auto n = ParseNumber(value);
            if (!n || *n > 65535) {
                r.error = HistoryPrefix(o) + ": '" + value + "' is not a sensor ID (0..65535)";
                return r;
            }
            o.sensor = static_cast<int>(*n);
        } else if (name == "--since") {
            // A date alone is its local midnight, as the window's "Seit" and the local times
            // the window lists; a time is UTC unless it names a zone.
            const QDate day = QDate::fromString(QString::fromStdString(value), Qt::ISODate);
            // A ten-character value that Qt reads as an ISO date becomes its local midnight,
            // converted to UTC with milliseconds. For example, 2026-12-01 at a local offset of
            // UTC+1 becomes 23:00 UTC on 2026-11-30. Any other text goes to NormalRecordTime, and
            // an empty result from it means the value is refused.
            o.since =
                value.size() == 10 && day.isValid()
                    ? QDateTime(day, QTime(0, 0)).toUTC().toString(Qt::ISODateWithMs).toStdString()
                    : NormalRecordTime(value);
            if (o.since.empty()) {
                r.error = HistoryPrefix(o) + ": '" + value +
                          "' is not an ISO 8601 date or time (2026-12-01, 2026-12-01T14:30:00Z)";
                return r;
            }
        } else if (name == "--id-file") {
            if (value.empty()) {
                r.error = "kimbx id: --id-file needs a file name";
                return r;
            }
            o.idFile = value;
        }
    }
    // Checks of option combinations come after all values are stored, because they need both
    // sides. --legend counts as given even when it is empty ("--legend=").
    if (o.legend && o.savePath.empty()) {
        r.error = "kimbx read: --legend is stored with --save only";
        return r;
    }
    // This check holds for every subcommand, but --csv is accepted only by history, so it can only
    // fire there.
    if (o.json && o.csv) {
        r.error = "kimbx history: --json and --csv cannot be given together";
        return r;
    }
    // --yield needs a lot to sum up and cannot be combined with --migrate.
    if (o.yield && (!o.lot || o.migrate)) {
        r.error = "kimbx history: --yield sums up one lot; give --lot LOT";
        return r;
    }
    if (o.yield && o.csv) {
        r.error = "kimbx history: --yield prints lines or --json, not --csv";
        return r;
    }
    // --migrate reads no records, so every record filter and every output format is refused with
    // it.
    if (o.migrate && (o.json || o.csv || o.sensor || o.limit || o.lot || !o.since.empty())) {
        r.error = "kimbx history: --migrate reads no records (no --sensor, --since, --lot, "
                  "--limit, --json or --csv)";
        return r;
    }
    // Tested before the general several-ports check so that read --save gets its own message.
    if (OnSeveralPorts(o) && !o.savePath.empty()) {
        r.error = "kimbx read: --save writes the settings of one sensor; give one --port";
        return r;
    }
    // eeprom's message adds " write", because only that operation is refused here.
    if (OnSeveralPorts(o) && !TakesSeveralPorts(o)) {
        r.error = "kimbx " + std::string(CommandName(o.command)) +
                  (o.command == Command::Eeprom ? " write" : "") +
                  ": works on one sensor; give one --port (not several, not all)";
        return r;
    }
    // The argument checks run last, so an option error is reported before an argument error. The
    // result is "" when everything fits.
    r.error = CheckArguments(o);
    return r;
}

} // namespace

// Escapes the error into one line; an empty error stays empty.
ParseResult ParseCommandLine(const std::vector<std::string>& words) {
    ParseResult r = ParseWords(words);
    r.error = OneLineError(r.error);
    return r;
}

// A known topic gives its usage, help body, the common options and the exit codes, but not the
// environment. An empty or unknown topic falls through to the general help.
std::string HelpText(const std::string& topic) {
    if (const CommandInfo* c = topic.empty() ? nullptr : FindCommand(topic))
        return std::string("Usage: ") + c->usage + " [common options]\n\n" + c->help + "\n" +
               kCommon + "\n" + kExitCodes;
    std::string text =
        "Usage: kimbx [common options] COMMAND [ARGUMENTS]\n"
        "\n"
        "The command line of the KIMBX-Manager: sets up and checks one KIMB(X) sensor through\n"
        "its USB serial adapter with the same device code as the window. Results go to standard\n"
        "output; messages, and a progress bar on a terminal, to standard error. Nothing is\n"
        "asked: running a command is the consent.\n"
        "\n"
        "Commands:\n";
    // One usage line per command, in the table's order.
    for (const CommandInfo& c : kCommands) text += std::string("  ") + c.usage + "\n";
    text += "  kimbx help [COMMAND]  (or kimbx COMMAND --help): a command's help\n\n";
    text += std::string(kCommon) + "\n" + kEnvironment + "\n" + kExitCodes;
    return text;
}

} // namespace kimbx::cli
