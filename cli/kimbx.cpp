#include "cli/kimbx.h"

#include "cli/common.h"
#include "cli/options.h"
#include "cli/report.h"
#include "eeprom/eeprom_access.h"
#include "history/history.h"
#include "history/record.h"
#include "history/restore.h"
#include "history/sensor_history.h"
#include "history/store.h"
#include "identity/id_transfer.h"
#include "identity/idfile.h"
#include "link/session.h"
#include "params/display.h"
#include "params/readout.h"
#include "params/send.h"
#include "params/settings_file.h"
#include "platform/file_io.h"
#include "platform/i18n.h"
#include "platform/ini_file.h"
#include "platform/registry.h"
#include "platform/usb_location.h"
#include "runtime/runtime.h"
#include "station/board.h"
#include "station/eol.h"
#include "station/lot.h"
#include "station/station.h"
#include "station/stop.h"
#include "station/unit.h"
#include "update/bootloader.h"
#include "update/update_file.h"

#include <QDateTime>
#include <QString>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cjson/cJSON.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace kimbx::cli {

namespace {

using namespace kimbx::station;

// Why a file the command was to write was not written.
std::string NotWrittenReason(const std::string& path) {
    return FollowsOthersLink(path) ? "another user's link in a shared folder, not written"
                                   : "cannot be written";
}

// ---------------------------------------------------------------- files

// The trace is appended to a regular file, or to a new one: anything else (a folder, a FIFO that
// would wait for a reader) cannot be written.
bool TraceFileUsable(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return true;
    return S_ISREG(st.st_mode);
}

// The folder of a path exists and takes new files.
bool FolderTakesFiles(const std::string& path) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// ---------------------------------------------------------------- the sensor history

RuntimeOptions RuntimeFor(const Options& o, Messages& m) {
    RuntimeOptions r = RuntimeOptions::FromEnvironment();
    if (o.sim) r.simulated = true;
    if (r.simulated && r.simMemory.empty()) r.simMemory = SimulatedSensorMemoryPath();
    if (!o.tracePath.empty()) r.tracePath = o.tracePath;
    const char* clock = std::getenv("KIMBX_CLOCK");
    r.virtualClock = r.simulated && clock && std::string(clock) == "virtual";
    r.warn = [&m](const std::string& text) { m.line("kimbx: " + text); };
    return r;
}

// The adapters that --port names, in the order named, each once; kExitUsage with the message
// when one of them is not there.
int NamedPorts(const std::vector<UnitPort>& present, const Options& o, Messages& m,
               std::vector<UnitPort>& chosen) {
    auto add = [&chosen](const UnitPort& p) {
        for (const UnitPort& c : chosen)
            if (c.portId == p.portId) return;
        chosen.push_back(p);
    };
    for (const PortChoice& c : o.ports) {
        if (c.kind == PortChoice::Kind::All) {
            for (const UnitPort& p : present) add(p);
            continue;
        }
        std::string location = c.location;
        if (c.kind == PortChoice::Kind::Location && !location.empty() && location[0] == '/') {
            const std::optional<std::string> found = UsbLocationOfSerialDevice(location);
            if (!found) {
                m.error("kimbx: " + c.location +
                        " is no serial device of a USB adapter that is present");
                return kExitUsage;
            }
            location = *found;
        }
        const auto it = std::find_if(present.begin(), present.end(), [&](const UnitPort& p) {
            return c.kind == PortChoice::Kind::Id ? p.portId == c.id : p.location == location;
        });
        if (it == present.end()) {
            m.error(c.kind == PortChoice::Kind::Id
                        ? "kimbx: no adapter with the port ID " + std::to_string(c.id) +
                              " (present: " + PresentPorts(present) + ")"
                        : "kimbx: no adapter at the USB location " + location +
                              " (present: " + PresentPorts(present) + ")");
            return kExitUsage;
        }
        add(*it);
    }
    return kExitOk;
}

// The adapter of a run on one sensor: the one asked for, else the only one present, else the
// window's choice.
int ChoosePort(Runtime& runtime, const Options& o, Messages& m, UnitPort& port) {
    const std::vector<UnitPort> present = FindPorts(runtime);
    if (!o.ports.empty()) {
        std::vector<UnitPort> chosen;
        if (const int code = NamedPorts(present, o, m, chosen); code != kExitOk) return code;
        port = chosen.front();
        return kExitOk;
    }
    if (present.empty()) {
        m.error("kimbx: no adapter found");
        return kExitSensor;
    }
    if (present.size() == 1) {
        port = present.front();
        return kExitOk;
    }
    if (const auto stored = Registry(false).readDword("ComPort"))
        for (const UnitPort& p : present)
            if (p.portId == *stored) {
                port = p;
                return kExitOk;
            }
    m.error("kimbx: " + std::to_string(present.size()) +
            " adapters present; choose one with --port (" + PresentPorts(present) + ")");
    return kExitUsage;
}

// The runtime of the run, with the trace it writes; nothing (the message given, the code set)
// when the trace cannot be written or the driver cannot be had.
std::unique_ptr<Runtime> MakeRuntime(const Options& o, Messages& m, int& code) {
    const RuntimeOptions runtimeOptions = RuntimeFor(o, m);
    if (!TraceFileUsable(runtimeOptions.tracePath)) {
        m.error("kimbx: " + runtimeOptions.tracePath + ": cannot be written");
        code = kExitFile;
        return nullptr;
    }
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>(runtimeOptions);
    } catch (const std::exception& e) {
        m.error(std::string("kimbx: ") + e.what());
        code = kExitSensor;
        return nullptr;
    }
    if (runtime->trace && !runtime->trace->isOpen()) {
        m.error("kimbx: " + runtimeOptions.tracePath + ": " +
                NotWrittenReason(runtimeOptions.tracePath));
        code = kExitFile;
        return nullptr;
    }
    return runtime;
}

// The work on one adapter, with the main messages; 130 when Ctrl-C came.
int OnPort(Runtime& runtime, const UnitPort& port, const Options& o, Messages& m,
           Recording& recording, const std::function<int(Session&)>& work) {
    CatchStopSignals();
    Session session(runtime, port, o.verbose, m, recording.sensor);
    const int code = Connected(session, work, {});
    return StopRequested() ? kExitInterrupted : code; // the run was interrupted
}

// Connects as the window does, runs the work, and returns the sensor to its operating mode
// (unless it waits in its boot loader); the adapter is closed at the end. The connect, its
// readout and whatever the work does go into the history.
int OnSensor(const Options& o, Messages& m, Recording& recording,
             const std::function<int(Session&)>& work) {
    const int code = [&] {
        int failed = kExitOk;
        const std::unique_ptr<Runtime> runtime = MakeRuntime(o, m, failed);
        if (!runtime) return failed;
        UnitPort port;
        if (const int chosen = ChoosePort(*runtime, o, m, port); chosen != kExitOk) return chosen;
        return OnPort(*runtime, port, o, m, recording, work);
    }();
    return recording.reportLost(code);
}

int OnStation(const Options& o, Messages& m, const std::function<int(Session&)>& work);

// The same, recording into the history this run chooses; on every adapter named at once when
// --port names several.
int OnSensor(const Options& o, Messages& m, const std::function<int(Session&)>& work) {
    // Several ports, or a unit's result as JSON (read --json prints the readout itself).
    if (OnSeveralPorts(o) || (o.json && o.command != Command::Read)) return OnStation(o, m, work);
    Recording recording(HistoryLocation(o), m);
    if (o.lot) recording.sensor.setLot(*o.lot);
    return OnSensor(o, m, recording, work);
}

// The station's summary line (one JSON object with --json).
void PrintSummary(const Options& o, int count, int ok, std::int64_t wallUs,
                  const std::vector<int>& duplicates, int code, const std::string& lot) {
    if (o.json) {
        JsonPtr j(cJSON_CreateObject(), &cJSON_Delete);
        cJSON* summary = cJSON_AddObjectToObject(j.get(), "summary");
        cJSON_AddNumberToObject(summary, "ports", count);
        cJSON_AddNumberToObject(summary, "ok", ok);
        cJSON_AddNumberToObject(summary, "failed", count - ok);
        cJSON_AddRawToObject(summary, "wall_seconds", Seconds(wallUs).c_str());
        cJSON* same = cJSON_AddArrayToObject(summary, "duplicate_sensor_ids");
        for (const int id : duplicates) cJSON_AddItemToArray(same, cJSON_CreateNumber(id));
        cJSON_AddNumberToObject(summary, "exit", code);
        cJSON_AddStringToObject(summary, "lot", lot.c_str());
        std::fputs(JsonLine(j).c_str(), stdout);
    } else {
        std::printf("ports %d, ok %d, failed %d, wall %s s, lot %s\n", count, ok, count - ok,
                    Seconds(wallUs).c_str(), lot.c_str());
    }
    std::fflush(stdout);
}

// The adapters of a station's run: those --port names, or (--json alone) the adapter of a run
// on one sensor. kExitOk, or the code with the message given.
int StationPorts(Runtime& runtime, const Options& o, Messages& m, std::vector<UnitPort>& ports) {
    if (o.ports.empty()) {
        UnitPort port;
        if (const int code = ChoosePort(runtime, o, m, port); code != kExitOk) return code;
        ports.push_back(port);
        return kExitOk;
    }
    return NamedPorts(FindPorts(runtime), o, m, ports);
}

// Runs the work on every adapter that --port names (see RunUnits). Each result is printed as its
// unit ends, then a summary. The exit code is the worst of the units'; two ports that answered
// with the same sensor ID fail the run.
int OnStation(const Options& o, Messages& m, const std::function<int(Session&)>& work) {
    int failed = kExitOk;
    const std::unique_ptr<Runtime> runtime = MakeRuntime(o, m, failed);
    if (!runtime) return failed;
    std::vector<UnitPort> ports;
    if (const int code = StationPorts(*runtime, o, m, ports); code != kExitOk) return code;
    // Every record of this run carries its lot: the one --lot names (so that several commands
    // share it), else a new one.
    const std::string lot = o.lot.value_or(NewLotId());
    if (ports.empty()) {
        m.error("kimbx: no adapter found");
        if (o.json) PrintSummary(o, 0, 0, 0, {}, kExitSensor, lot);
        return kExitSensor;
    }
    // One adapter named under several names runs as it does named once.
    const bool all = std::any_of(o.ports.begin(), o.ports.end(), [](const PortChoice& c) {
        return c.kind == PortChoice::Kind::All;
    });
    if (ports.size() == 1 && !all && !o.json) {
        Recording recording(HistoryLocation(o), m);
        if (o.lot) recording.sensor.setLot(*o.lot);
        const int code = OnPort(*runtime, ports.front(), o, m, recording, work);
        return recording.reportLost(code);
    }
    CatchStopSignals();
    StationSetup setup;
    setup.historyLocation = HistoryLocation(o);
    setup.lot = lot;
    setup.verbose = o.verbose;
    setup.style.json = o.json;
    setup.style.output = o.command == Command::Diff   ? ResultStyle::Output::Differences
                         : o.command == Command::Read ? ResultStyle::Output::Readout
                                                      : ResultStyle::Output::Lines;
    UnitHooks hooks;
    hooks.work = [&work](std::size_t, Session& s, Recording&) { return work(s); };
    const StationRun run = RunUnits(*runtime, ports, setup, hooks);

    int code = kExitOk;
    int ok = 0;
    for (const Unit& u : run.units) {
        code = std::max(code, u.code);
        ok += u.code == kExitOk;
    }
    // Two sensors with one ID on one station: each is named, whatever its own result.
    const std::vector<int> duplicates = DuplicateIds(run.units, m);
    if (!duplicates.empty()) code = std::max(code, kExitSensor);
    // A run that Ctrl-C stopped says so, whichever of its units had ended by then.
    if (StopRequested()) code = kExitInterrupted;
    PrintSummary(o, static_cast<int>(run.units.size()), ok, run.wallUs, duplicates, code, lot);
    return code;
}

// Whether the last read of the history answered; when not, says so for the command.
bool HistoryAnswered(const History& history, const char* command, Messages& m) {
    if (!history.lastReadFailed()) return true;
    m.error(std::string("kimbx ") + command + ": the history " + history.location() +
            " cannot be read: " + history.lastError());
    return false;
}

// ---------------------------------------------------------------- the subcommands

int List(const Options& o, Messages& m) {
    int failed = kExitOk;
    const std::unique_ptr<Runtime> runtime = MakeRuntime(o, m, failed);
    if (!runtime) return failed;
    const std::vector<UnitPort> ports = FindPorts(*runtime);
    m.line(Fmt("%d Ports gefunden:", static_cast<int>(ports.size())));
    for (const UnitPort& p : ports) {
        const std::string serial = !p.detailsKnown ? "?" : p.serial.empty() ? "-" : p.serial;
        std::printf("%-10lu  %-16s  %-12s  %s\n", static_cast<unsigned long>(p.portId),
                    serial.c_str(), p.location.empty() ? "-" : p.location.c_str(),
                    p.detailsKnown ? p.description.c_str() : "?");
    }
    return ports.empty() ? kExitSensor : kExitOk;
}

// Text from the command line (the user's encoding) as the settings file holds it: ISO-8859-1,
// "?" for a character it lacks.
std::string FileText(const std::string& typed) {
    return QString::fromLocal8Bit(typed.c_str()).toLatin1().toStdString();
}

int Read(const Options& o, Messages& m) {
    if (!o.savePath.empty()) {
        IniFile existing;
        if (!existing.load(o.savePath)) {
            m.error("kimbx read: " + o.savePath + ": cannot be read");
            return kExitFile;
        }
        if (!FolderTakesFiles(o.savePath)) {
            m.error("kimbx read: " + o.savePath + ": cannot be written");
            return kExitFile;
        }
    }
    return OnSensor(o, m, [&](Session& s) {
        s.print(o.json ? ReadoutJson(s.readout.data(), s.who, s.portId)
                       : ReadoutLines(s.readout.data(), s.who, s.portId));
        if (o.savePath.empty()) return kExitOk;
        if (!SaveSettingsFile(o.savePath, s.settings(), std::to_string(s.who.id),
                              FileText(o.legend.value_or("")))) {
            s.messages.error("kimbx read: " + o.savePath + ": " + NotWrittenReason(o.savePath));
            return kExitFile;
        }
        return kExitOk;
    });
}

int Write(const Options& o, Messages& m) {
    SettingsInput file;
    if (const int r = ReadSettingsInput(o.arguments[0], "write", m, file); r != kExitOk) return r;
    return OnSensor(o, m, [&](Session& s) {
        return SendBlock(s, BlockToSend(s.settings(), file, s.messages), "write", {},
                         {{"settings-file", file.path}, {"sha256", file.sha256}});
    });
}

int Diff(const Options& o, Messages& m) {
    SettingsInput file;
    if (const int r = ReadSettingsInput(o.arguments[0], "diff", m, file); r != kExitOk) return r;
    return OnSensor(o, m, [&](Session& s) {
        const ParameterBlock sensor = s.settings();
        const ParameterBlock held = BlockToSend(sensor, file, s.messages);
        std::string lines;
        std::vector<std::string> recorded; // "field: sensor S, file F"
        for (const NamedField& f : BlockFields()) {
            if (!HeldBySettingsFile(f.offset)) continue;
            const int a = FieldValue(sensor.data(), f), b = FieldValue(held.data(), f);
            if (a == b) continue;
            s.differences.emplace_back(f.name, a, b);
            char line[96];
            std::snprintf(line, sizeof line, "%-18s sensor=%d file=%d\n", f.name, a, b);
            lines += line;
            recorded.push_back(std::string(f.name) + ": sensor " + std::to_string(a) + ", file " +
                               std::to_string(b));
        }
        s.record.compared(file.path, file.sha256, recorded);
        s.print(lines);
        return s.differences.empty() ? kExitOk : kExitSensor;
    });
}

int Id(const Options& o, Messages& m) {
    IdToWrite entry;
    const int id = static_cast<int>(ParseIdText(o.arguments[0]).value);
    if (const int r = ReadIdEntry(o.idFile, id, "id", m, entry); r != kExitOk) return r;
    return OnSensor(o, m, [&](Session& s) { return WriteId(s, entry); });
}

int Update(const Options& o, Messages& m) {
    UpdateInput input;
    if (const int r = ReadUpdateInput(o.arguments[0], "update", m, input); r != kExitOk) return r;
    return OnSensor(o, m, [&](Session& s) { return UpdateSensor(s, input); });
}

int Eeprom(const Options& o, Messages& m) {
    const std::vector<std::string>& a = o.arguments;
    return OnSensor(o, m, [&](Session& s) {
        if (a[0] == "dump") {
            s.messages.step("reading the EEPROM");
            std::array<std::uint8_t, kEepromSize> bytes{};
            if (!DumpEeprom(s.link, bytes)) {
                ReportNoAnswer(s.link.log);
                s.failed(cause::kInvalid);
                return kExitSensor;
            }
            std::string lines;
            for (int i = 0; i < kEepromSize; ++i) {
                s.record.byteSeen(i, bytes[static_cast<std::size_t>(i)]);
                lines += ByteLine(i, bytes[static_cast<std::size_t>(i)]) + "\n";
            }
            s.print(lines);
            return kExitOk;
        }
        if (a[0] == "read") {
            const int first = static_cast<int>(*ParseNumber(a[1]));
            const int last = a.size() > 2 ? static_cast<int>(*ParseNumber(a[2])) : first;
            bool allRead = true;
            for (int address = first; address <= last; ++address) {
                if (StopRequested()) return kExitInterrupted;
                std::uint8_t value = 0;
                s.messages.step("reading the address " + std::to_string(address));
                if (ReadEepromByte(s.link, static_cast<std::uint8_t>(address), value)) {
                    s.record.byteSeen(address, value);
                    s.print(ByteLine(address, value) + "\n");
                } else {
                    s.messages.line("kimbx eeprom read: no valid answer for the address " +
                                    std::to_string(address));
                    s.failed(cause::kInvalid);
                    allRead = false;
                }
            }
            return allRead ? kExitOk : kExitSensor;
        }
        const int address = static_cast<int>(*ParseNumber(a[1]));
        const int value = static_cast<int>(*ParseNumber(a[2]));
        s.record.baseline();
        const bool verified = WriteEepromByte(s.link, address, value) == value;
        s.record.eepromWrite(address, value, verified, verified ? result::kOk : result::kFailed);
        if (!verified) {
            s.failed(cause::kNotTaken);
            s.messages.error("kimbx eeprom write: the sensor does not hold " +
                             std::to_string(value) + " at the address " + std::to_string(address));
            return kExitSensor;
        }
        s.print(ByteLine(address, static_cast<std::uint8_t>(value)) + "\n");
        return kExitOk;
    });
}

// One line per record, newest first: time, sensor, operation, result, station, user, program
// and id in columns, the fields it changed indented below it, the record a restore came from,
// and the lot it was made in.
std::string HistoryLines(const std::vector<HistoryRecord>& records) {
    // Characters, not bytes: a station or user name may hold umlauts.
    auto length = [](const std::string& text) {
        return static_cast<std::size_t>(QString::fromStdString(text).size());
    };
    auto shown = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
    auto columns = [&](const HistoryRecord& r) {
        return std::array<std::string, 8>{r.time,
                                          r.sensor < 0 ? "-" : std::to_string(r.sensor),
                                          shown(r.operation),
                                          shown(r.result),
                                          shown(r.station),
                                          shown(r.user),
                                          shown(r.program),
                                          r.id};
    };
    std::array<std::size_t, 8> width{};
    for (const HistoryRecord& r : records) {
        const auto c = columns(r);
        for (std::size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], length(c[i]));
    }
    std::string out;
    for (const HistoryRecord& r : records) {
        const auto c = columns(r);
        std::string line;
        for (std::size_t i = 0; i < c.size(); ++i) {
            line += c[i];
            if (i + 1 < c.size()) line += std::string(width[i] - length(c[i]) + 2, ' ');
        }
        out += line + "\n";
        for (const std::string& change : ChangeLines(r)) out += "    " + change + "\n";
        if (r.operation == op::kTest) {
            // A test: its plan, slot and verdict, where it ended and why.
            std::map<std::string, std::string> d(r.details.begin(), r.details.end());
            out += "    " + d["plan"] + " v" + d["plan-version"] + ", slot " + shown(d["slot"]) +
                   ", " + shown(d["verdict"]) +
                   (d["ended-at"].empty() ? "" : " at " + d["ended-at"]) +
                   (d["cause"].empty() ? "" : " (" + d["cause"] + ")") + "\n";
        }
        if (!r.source.empty()) out += "    from the record " + r.source + "\n";
        if (!r.lot.empty()) out += "    lot " + r.lot + "\n";
    }
    return out;
}

// kimbx history --migrate: the schema brought up to date by whoever the location connects as
// (on a server its owner role).
int MigrateHistory(const Options& o, Messages& m) {
    const std::unique_ptr<HistoryStore> store = MakeHistoryStore(HistoryLocation(o));
    int version = 0;
    if (!store->migrateSchema(version)) {
        m.error("kimbx history: cannot migrate the history at " + store->location() + ": " +
                store->lastError());
        return kExitFile;
    }
    std::printf("kimbx history: the history at %s is at schema version %d\n",
                store->location().c_str(), version);
    std::fflush(stdout);
    return kExitOk;
}

int LotYieldCommand(const Options& o, Messages& m);
int IdStatesCommand(const Options& o, Messages& m);

// The tests of the sensor's units that ended before the unit had its ID (the sensor column says
// -1): they belong to the unit that was tested again at that slot of that lot. Nothing when the
// store cannot be read (the caller's own read says so).
std::vector<HistoryRecord> TestsBeforeTheId(History& history, const HistoryFilter& sensorFilter) {
    std::vector<HistoryRecord> found;
    HistoryFilter tests = sensorFilter;
    tests.operation = op::kTest;
    tests.limit.reset();
    std::map<std::string, std::vector<std::string>> recordsByLot;
    for (const HistoryRecord& r : history.query(tests))
        if (!r.lot.empty()) recordsByLot[r.lot].push_back(r.id);
    for (const auto& [lot, records] : recordsByLot) {
        HistoryFilter ofLot;
        ofLot.lot = lot;
        ofLot.operation = op::kTest;
        ofLot.oldestFirst = true;
        const std::vector<HistoryRecord> lotTests = history.query(ofLot);
        std::set<std::string> same;
        for (const std::string& id : records)
            for (std::string& other : TestsOfSameUnit(lotTests, id)) same.insert(std::move(other));
        for (const HistoryRecord& r : lotTests)
            if (r.sensor < 0 && same.count(r.id) &&
                (!sensorFilter.since ||
                 QDateTime::fromString(QString::fromStdString(r.time), Qt::ISODateWithMs) >=
                     *sensorFilter.since))
                found.push_back(r);
    }
    // In the listing's order: by when they were made.
    std::sort(found.begin(), found.end(), [&](const HistoryRecord& a, const HistoryRecord& b) {
        return sensorFilter.oldestFirst ? MadeTime(a) < MadeTime(b) : MadeTime(a) > MadeTime(b);
    });
    return found;
}

int HistoryCommand(const Options& o, Messages& m) {
    if (o.migrate) return MigrateHistory(o, m);
    // What waited in the spool during an outage is read with the rest.
    if (const std::string pushed = PushWaitingSpool(HistoryLocation(o)); !pushed.empty())
        m.line("kimbx history: " + pushed);
    if (o.yield) return LotYieldCommand(o, m);
    if (o.idRange) return IdStatesCommand(o, m);
    Recording recording(HistoryLocation(o), m, true);
    History& history = recording.history;
    HistoryFilter filter;
    filter.sensor = o.sensor;
    filter.limit = o.limit;
    filter.lot = o.lot;
    if (!o.since.empty())
        filter.since = QDateTime::fromString(QString::fromStdString(o.since), Qt::ISODateWithMs);
    const bool nothing = NothingRecordedYet(history.location());
    if (nothing) m.line("kimbx history: nothing recorded in " + history.location() + " yet");
    // Written as they are read: a long history is never held whole. The lines' columns are
    // as wide as each page of records needs.
    constexpr std::size_t kPage = 500;
    std::vector<HistoryRecord> page;
    bool first = true;
    auto put = [](const std::string& text) { std::fputs(text.c_str(), stdout); };
    auto flushPage = [&] {
        put(HistoryLines(page));
        page.clear();
    };
    // The JSON's bracket and the CSV's header come with the first record, or once the store
    // has answered: a store that cannot be read prints nothing that looks like an empty list.
    auto begin = [&] {
        if (!first) return;
        first = false;
        if (o.json) put(JsonArrayStart());
        if (o.csv) put(CsvHeader());
    };
    bool any = false;
    const auto listOne = [&](HistoryRecord&& r) {
        begin();
        if (o.json) {
            put(JsonArrayItem(r, !any));
        } else if (o.csv) {
            put(RecordCsvLine(r));
        } else {
            page.push_back(std::move(r));
            if (page.size() >= kPage) flushPage();
        }
        any = true;
    };
    // A sensor's tests include those of its unit from before it had its ID, in their place.
    std::vector<HistoryRecord> before;
    if (o.sensor && !nothing) before = TestsBeforeTheId(history, filter);
    std::size_t next = 0;
    const auto comesFirst = [&](const HistoryRecord& a, const HistoryRecord& b) {
        return filter.oldestFirst ? MadeTime(a) < MadeTime(b) : MadeTime(a) > MadeTime(b);
    };
    const bool read = nothing || history.forEach(filter, [&](HistoryRecord&& r) {
        while (next < before.size() && comesFirst(before[next], r))
            listOne(std::move(before[next++]));
        listOne(std::move(r));
        return true;
    });
    if (read)
        while (next < before.size()) listOne(std::move(before[next++]));
    if (read) begin();
    if (!o.json && !o.csv) flushPage();
    if (o.json && read) put(JsonArrayEnd() + "\n");
    std::fflush(stdout);
    if (!read && !HistoryAnswered(history, "history", m)) return kExitFile;
    return kExitOk;
}

int Restore(const Options& o, Messages& m) {
    const std::string& id = o.arguments[0];
    Recording recording(HistoryLocation(o), m);
    History& history = recording.history;
    std::optional<HistoryRecord> found;
    if (!NothingRecordedYet(history.location())) {
        found = history.find(id);
        if (!HistoryAnswered(history, "restore", m)) return kExitFile;
    }
    if (!found) {
        m.error("kimbx restore: no record " + id + " in the history " + history.location());
        return kExitUsage;
    }
    ParameterBlock recorded{};
    const HistoryFields* state = HasSettings(*found);
    if (!state || !BlockFromFields(*state, recorded)) {
        m.error("kimbx restore: the record " + id + " (" + found->operation +
                ") holds no settings to restore");
        return kExitUsage;
    }
    return OnSensor(o, m, recording, [&](Session& s) {
        const RestoreTarget target{s.who.id, VersionText(s.who.firmware), s.settings()};
        const RestorePlan plan = PlanRestore(*found, target, o.withCalibration);
        const std::string recordSensor =
            found->sensor < 0 ? std::string("-") : std::to_string(found->sensor);
        if (plan.otherSensor && !o.toOtherSensor) {
            m.error("kimbx restore: the record is of the sensor " + recordSensor +
                    ", the connected sensor is " + std::to_string(s.who.id) +
                    "; nothing was sent (--to-other-sensor sends its settings to it)");
            return kExitUsage;
        }
        if (plan.firmwareDiffers && !o.force) {
            m.error("kimbx restore: the record was made with firmware " + found->firmware +
                    ", the connected sensor has " + target.firmware +
                    "; nothing was sent (--force sends it all the same)");
            return kExitUsage;
        }
        if (!plan.unheld.empty()) {
            for (const UnheldValue& u : plan.unheld)
                m.error("kimbx restore: the record's " + u.field + "=" +
                        std::to_string(u.recorded) +
                        " cannot be held by the window's control (it would be taken as " +
                        std::to_string(u.taken) + ")");
            m.error("kimbx restore: nothing was sent");
            return kExitUsage;
        }
        if (plan.otherSensor)
            m.line(
                "kimbx restore: the settings of the sensor " + recordSensor +
                " go to the connected sensor " + std::to_string(s.who.id) +
                (o.withCalibration
                     ? ", with its calibration"
                     : "; the connected sensor keeps its own calibration and temperature factor"));
        return SendBlock(s, plan.block, "restore", id);
    });
}

// ---------------------------------------------------------------- the end-of-line test

std::string ReportProgramPath(const std::string& programDir);

// Runs a program to its end with these arguments; its output (standard output and error
// together) and its exit code (-1 when it could not be started or did not end normally).
int RunProgram(const std::vector<std::string>& args, std::string& output) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        output = args[0] + ": cannot be started: " + std::strerror(spawned);
        return -1;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The unit's certificate into the plan's folder (certificates=), made by kimbx-report from the
// unit's record in the history: the path written, or why none was.
struct Certificate {
    std::string path, failure;
};
Certificate WriteUnitCertificate(const Options& o, const TestInputs& in, const std::string& store,
                                 const UnitOutcome& outcome, const std::string& report) {
    Certificate c;
    // A unit that passed gets its certificate, one that did not its test report (where the plan
    // names a folder for them).
    const bool passed = outcome.result.verdict == Verdict::Pass;
    const std::string& dir = passed ? in.plan.certificates : in.plan.reports;
    if (!outcome.stored) {
        c.failure = "the record " + outcome.recordId +
                    " waits in the spool; once it is in the history, kimbx report certificate "
                    "--record " +
                    outcome.recordId + (passed ? " --out " : " --reports ") + dir + " writes it";
        return c;
    }
    std::vector<std::string> args = {report,     "report",         "certificate",
                                     "--record", outcome.recordId, passed ? "--out" : "--reports",
                                     dir,        "--history",      store};
    if (!o.language.empty()) args.insert(args.end(), {"--lang", o.language});
    std::string output;
    const int code = RunProgram(args, output);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    const auto last = output.rfind('\n');
    if (code == 0)
        c.path = last == std::string::npos ? output : output.substr(last + 1);
    else
        c.failure = output.empty() ? "kimbx-report ended with " + std::to_string(code) : output;
    return c;
}

// The IDs scanned at the slots (--id PORT=ID) by unit, each checked against the ID file; kExitOk,
// or kExitUsage with the message when one is missing, unknown or given to no unit of the run.
int ScannedIds(const Options& o, const TestInputs& in, const std::vector<UnitPort>& ports,
               Messages& m, std::vector<std::optional<int>>& ids) {
    ids.assign(ports.size(), std::nullopt);
    if (!in.plan.scanIds) {
        if (!o.scannedIds.empty()) {
            m.error("kimbx test: --id is for a plan with ids=scan; " + in.plan.path +
                    " hands its IDs out from a range");
            return kExitUsage;
        }
        return kExitOk;
    }
    for (const auto& [choice, id] : o.scannedIds) {
        const auto it = std::find_if(ports.begin(), ports.end(), [&](const UnitPort& p) {
            return choice.kind == PortChoice::Kind::Id ? p.portId == choice.id
                                                       : p.location == choice.location;
        });
        if (it == ports.end()) {
            m.error("kimbx test: --id " +
                    (choice.kind == PortChoice::Kind::Id ? std::to_string(choice.id)
                                                         : choice.location) +
                    "=" + std::to_string(id) + ": no unit of this run is on that adapter");
            return kExitUsage;
        }
        ids[static_cast<std::size_t>(it - ports.begin())] = id;
    }
    if (const std::string why = CheckScannedIds(in, ids, ports); !why.empty()) {
        m.error("kimbx test: " + why);
        return kExitUsage;
    }
    return kExitOk;
}

// The summary of a test run (one JSON object with --json), with the lot's yield.
void PrintTestSummary(const Options& o, const LotRun& lot, int code, const std::string& lotId) {
    int counts[4] = {0, 0, 0, 0};
    int marginal = 0; // PASS units with a sample outside a marginal band
    for (const UnitOutcome& u : lot.units) {
        ++counts[static_cast<int>(u.result.verdict)];
        marginal += !MarginalFields(u.result).empty();
    }
    const int units = static_cast<int>(lot.units.size());
    const std::int64_t wallUs = lot.station.wallUs;
    if (o.json) {
        JsonPtr j(cJSON_CreateObject(), &cJSON_Delete);
        cJSON* summary = cJSON_AddObjectToObject(j.get(), "summary");
        cJSON_AddNumberToObject(summary, "units", units);
        cJSON_AddNumberToObject(summary, "pass", counts[0]);
        cJSON_AddNumberToObject(summary, "marginal", marginal);
        cJSON_AddNumberToObject(summary, "fail", counts[1]);
        cJSON_AddNumberToObject(summary, "error", counts[2]);
        cJSON_AddNumberToObject(summary, "aborted", counts[3]);
        cJSON_AddStringToObject(summary, "lot", lotId.c_str());
        cJSON_AddRawToObject(summary, "wall_seconds", Seconds(wallUs).c_str());
        cJSON_AddNumberToObject(summary, "exit", code);
        cJSON* y = cJSON_AddObjectToObject(summary, "yield");
        cJSON_AddBoolToObject(y, "whole_lot", lot.wholeLot);
        AddYieldJson(y, lot.yield);
        std::fputs(JsonLine(j).c_str(), stdout);
    } else {
        std::printf(
            "units %d, PASS %d%s, FAIL %d, ERROR %d%s, lot %s, wall %s s\n", units, counts[0],
            marginal ? (" (" + std::to_string(marginal) + " marginal)").c_str() : "", counts[1],
            counts[2], counts[3] ? (", ABORTED " + std::to_string(counts[3])).c_str() : "",
            lotId.c_str(), Seconds(wallUs).c_str());
        std::printf("lot %s%s: %s", lotId.c_str(), lot.wholeLot ? "" : " (this run only)",
                    YieldLines(lot.yield).c_str());
    }
    std::fflush(stdout);
}

// A run refused before any sensor is touched: its one line, and with --json a JSON object too.
int RefuseTest(const Options& o, Messages& m, const std::string& line) {
    m.error(line);
    if (o.json) {
        JsonPtr j(cJSON_CreateObject(), &cJSON_Delete);
        cJSON_AddStringToObject(j.get(), "refused", line.c_str());
        cJSON_AddNumberToObject(j.get(), "exit", kExitUsage);
        std::fputs(JsonLine(j).c_str(), stdout);
        std::fflush(stdout);
    }
    return kExitUsage;
}

int Test(const Options& o, Messages& m) {
    TestInputs in;
    {
        std::string refusal;
        Messages caught([&refusal](const std::string& line) {
            refusal += (refusal.empty() ? "" : " ") + line;
        });
        if (const int r = LoadTestInputs(o.arguments[0], caught, in); r != kExitOk)
            return RefuseTest(o, m, refusal);
    }
    int failed = kExitOk;
    const std::unique_ptr<Runtime> runtime = MakeRuntime(o, m, failed);
    if (!runtime) return failed;
    std::vector<UnitPort> ports;
    if (const int code = StationPorts(*runtime, o, m, ports); code != kExitOk) return code;
    LotInputs given;
    {
        std::string refusal;
        Messages caught([&refusal](const std::string& line) {
            refusal += (refusal.empty() ? "" : " ") + line;
        });
        if (const int code = ScannedIds(o, in, ports, caught, given.scanned); code != kExitOk)
            return RefuseTest(o, m, refusal);
    }
    if (ports.empty()) {
        m.error("kimbx test: no adapter found");
        return kExitSensor;
    }
    given.newUnits.assign(ports.size(), false);
    for (const PortChoice& choice : o.newUnits) {
        const auto it = std::find_if(ports.begin(), ports.end(), [&](const UnitPort& p) {
            return choice.kind == PortChoice::Kind::Id ? p.portId == choice.id
                                                       : p.location == choice.location;
        });
        if (it == ports.end()) {
            return RefuseTest(o, m,
                              "kimbx test: --new-unit " +
                                  (choice.kind == PortChoice::Kind::Id ? std::to_string(choice.id)
                                                                       : choice.location) +
                                  ": no unit of this run is on that adapter");
        }
        given.newUnits[static_cast<std::size_t>(it - ports.begin())] = true;
    }
    CatchStopSignals();
    StationSetup setup;
    setup.historyLocation = HistoryLocation(o);
    setup.lot = o.lot.value_or(NewLotId());
    setup.verbose = o.verbose;
    setup.style.json = o.json;
    const std::string report = ReportProgramPath(ProgramFolder("kimbx"));
    bool documentFailed = false; // a certificate or test report that could not be written
    const LotRun lot = RunLot(
        *runtime, ports, in, setup, given,
        [&](std::size_t, const Unit& u, const UnitOutcome& outcome) {
            std::string text = UnitOutcomeText(u, outcome, o.json);
            // The unit's document as it ends, named below its result: a certificate for a
            // PASS, a test report for a unit that did not pass, nothing for an empty slot.
            const UnitTestResult& r = outcome.result;
            const std::string& dir =
                r.verdict == Verdict::Pass ? in.plan.certificates : in.plan.reports;
            if (dir.empty() || !outcome.recorded || NoSensorAnswered(r) ||
                (r.endedAt == "connect" && r.cause == cause::kCannotOpen))
                return text;
            const Certificate c =
                WriteUnitCertificate(o, in, setup.historyLocation, outcome, report);
            if (!c.failure.empty() && outcome.stored) documentFailed = true;
            const std::string word = r.verdict == Verdict::Pass ? "certificate" : "test report";
            if (o.json) {
                JsonPtr j(cJSON_Parse(text.c_str()), &cJSON_Delete);
                if (!j) return text;
                const std::string key = r.verdict == Verdict::Pass ? "certificate" : "test_report";
                if (c.failure.empty())
                    cJSON_AddStringToObject(j.get(), key.c_str(), c.path.c_str());
                else
                    cJSON_AddStringToObject(j.get(), (key + "_error").c_str(), c.failure.c_str());
                return JsonLine(j);
            }
            return text +
                   (c.failure.empty() ? "    " + word + " " + c.path
                                      : "    " + word + " not written: " + c.failure) +
                   "\n";
        },
        [&m](const std::string& note) { m.line("kimbx test: " + note); });
    if (!lot.refused.empty()) // nothing was touched: the run is refused as a plan is
        return RefuseTest(o, m, "kimbx test: " + lot.refused);
    int code = kExitOk;
    for (const Unit& u : lot.station.units) code = std::max(code, u.code);
    if (!DuplicateIds(lot.station.units, m).empty()) code = std::max(code, kExitSensor);
    if (documentFailed) code = std::max(code, kExitFile);
    if (StopRequested()) code = kExitInterrupted;
    PrintTestSummary(o, lot, code, setup.lot);
    return code;
}

// kimbx history --ids FIRST-LAST: the reserved IDs of the range and what became of each.
int IdStatesCommand(const Options& o, Messages& m) {
    Recording recording(HistoryLocation(o), m, true);
    std::vector<IdState> list;
    if (!NothingRecordedYet(recording.history.location())) {
        if (!recording.history.idStates(o.idRange->first, o.idRange->second, list)) {
            HistoryAnswered(recording.history, "history", m);
            return kExitFile;
        }
    }
    if (o.json) {
        JsonPtr array(cJSON_CreateArray(), &cJSON_Delete);
        for (const IdState& s : list) {
            cJSON* j = cJSON_CreateObject();
            cJSON_AddNumberToObject(j, "sensor", s.sensor);
            cJSON_AddStringToObject(j, "state", s.state.c_str());
            cJSON_AddStringToObject(j, "source", s.claim.source.c_str());
            cJSON_AddStringToObject(j, "lot", s.claim.lot.c_str());
            cJSON_AddStringToObject(j, "slot", s.claim.slot.c_str());
            cJSON_AddStringToObject(j, "station", s.claim.station.c_str());
            cJSON_AddStringToObject(j, "user", s.claim.user.c_str());
            cJSON_AddStringToObject(j, "plan", s.claim.plan.c_str());
            cJSON_AddStringToObject(j, "reserved", s.reserved.c_str());
            cJSON_AddStringToObject(j, "record", s.claim.record.c_str());
            cJSON_AddItemToArray(array.get(), j);
        }
        std::fputs(JsonLine(array).c_str(), stdout);
        return kExitOk;
    }
    const auto dash = [](const std::string& text) { return text.empty() ? "-" : text.c_str(); };
    for (const IdState& s : list)
        std::printf("%5d  %-8s  %-5s  lot %s  slot %s  station %s  %s  record %s\n", s.sensor,
                    s.state.c_str(), dash(s.claim.source), dash(s.claim.lot), dash(s.claim.slot),
                    dash(s.claim.station), s.reserved.c_str(), dash(s.claim.record));
    std::printf("%zu of the %d IDs of %d-%d reserved\n", list.size(),
                o.idRange->second - o.idRange->first + 1, o.idRange->first, o.idRange->second);
    return kExitOk;
}

// kimbx history --lot LOT --yield: the lot's tests summed up.
int LotYieldCommand(const Options& o, Messages& m) {
    Recording recording(HistoryLocation(o), m, true);
    HistoryFilter filter;
    filter.lot = o.lot;
    filter.operation = "test";
    filter.oldestFirst = true;
    std::vector<HistoryRecord> records;
    if (!NothingRecordedYet(recording.history.location())) {
        records = recording.history.query(filter);
        if (!HistoryAnswered(recording.history, "history", m)) return kExitFile;
    }
    const Yield y = LotYield(TestsOf(records));
    if (o.json) {
        JsonPtr j(cJSON_CreateObject(), &cJSON_Delete);
        cJSON_AddStringToObject(j.get(), "lot", o.lot->c_str());
        cJSON_AddNumberToObject(j.get(), "tests", static_cast<double>(records.size()));
        AddYieldJson(j.get(), y);
        std::fputs(JsonLine(j).c_str(), stdout);
    } else {
        std::printf("lot %s: %zu test(s), %s", o.lot->c_str(), records.size(),
                    YieldLines(y).c_str());
    }
    return kExitOk;
}

// Where kimbx-report is: beside kimbx (the build folder), else
// <programDir>/../libexec/kimbx-manager/kimbx-report (the installed program).
std::string ReportProgramPath(const std::string& programDir) {
    const std::string beside = programDir + "/kimbx-report";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
    return (std::filesystem::path(programDir) / ".." / "libexec" / "kimbx-manager" / "kimbx-report")
        .lexically_normal()
        .string();
}

int Dispatch(const Options& o, Messages& m) {
    const bool runs = o.command != Command::Help && o.command != Command::Version;
    // The simulated adapter is chosen by --sim or by KIMBX_ADAPTER=sim alike.
    if (runs && o.resetSim && !o.sim && !RuntimeOptions::FromEnvironment().simulated) {
        m.error("kimbx: --reset-sim starts the simulated sensor afresh and needs --sim (or "
                "KIMBX_ADAPTER=sim)");
        return kExitUsage;
    }
    if (runs && o.resetSim) {
        if (std::string kept; !ResetSimulatedSensor(&kept)) {
            m.error("kimbx: " + kept +
                    ": cannot be removed; the simulated sensor keeps its memory");
            return kExitFile;
        }
        m.line("kimbx: the simulated sensor starts afresh with its factory EEPROM");
    }
    switch (o.command) {
    case Command::Help:
        std::fputs(HelpText(o.helpTopic).c_str(), stdout);
        return kExitOk;
    case Command::Version:
        std::printf("kimbx %s\n", ProgramVersionText().c_str());
        return kExitOk;
    case Command::List:
        return List(o, m);
    case Command::Read:
        return Read(o, m);
    case Command::Write:
        return Write(o, m);
    case Command::Diff:
        return Diff(o, m);
    case Command::Id:
        return Id(o, m);
    case Command::Update:
        return Update(o, m);
    case Command::Eeprom:
        return Eeprom(o, m);
    case Command::History:
        return HistoryCommand(o, m);
    case Command::Restore:
        return Restore(o, m);
    case Command::Test:
        return Test(o, m);
    case Command::Report: // handed to kimbx-report in Run
        break;
    case Command::None:
        break;
    }
    return kExitUsage;
}

} // namespace

int Run(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    Messages m;
    const ParseResult parsed = ParseCommandLine(words);
    if (!parsed.error.empty()) {
        m.error(parsed.error);
        return kExitUsage;
    }
    const Options& o = parsed.options;
    // The documents are made by kimbx-report, in this process's place: kimbx links no QtGui.
    if (o.command == Command::Report) {
        const std::string program = ReportProgramPath(ProgramFolder(argc > 0 ? argv[0] : "kimbx"));
        std::vector<char*> args{const_cast<char*>(program.c_str())};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        std::fflush(stdout);
        ::execv(program.c_str(), args.data());
        m.error("kimbx report: the program " + program + " cannot be started: " +
                std::strerror(errno) + " (the package kimbx-manager installs it)");
        return kExitFile;
    }
    // The language goes into the environment and the C locale: set once, here, before any thread
    // (a station's ports, the history's) starts and looks texts up.
    BindCatalogue(CatalogueFolder(ProgramFolder(argc > 0 ? argv[0] : "kimbx")));
    UseLanguage(o.language.empty() ? StoredLanguage("en") : o.language);
    int code = Dispatch(o, m);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        m.error("kimbx: the results could not be written to standard output");
        if (code == kExitOk) code = kExitFile;
    }
    return code;
}

} // namespace kimbx::cli
