#include "cli/kimbx.h"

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
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace kimbx::cli {

namespace {

// Why a file the command was to write was not written.
std::string NotWrittenReason(const std::string& path) {
    return FollowsOthersLink(path) ? "another user's link in a shared folder, not written"
                                   : "cannot be written";
}

// ---------------------------------------------------------------- Ctrl-C

// Ctrl-C (or SIGTERM) received so far. The handler only counts; the ports ask between frames.
// A lock-free atomic, so that the handler and every port's thread see it alike.
std::atomic<int> g_stops{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first Ctrl-C stops every port between two frames and releases its sensor. The second
// stops them at once: no more frames or pins, but the records of the units and the summary are
// still written. A third ends the program there and then.
extern "C" void OnStopSignal(int) {
    const int saved = errno; // the interrupted code may be about to read it
    const int before = g_stops.fetch_add(1);
    if (before == 1) {
        static const char text[] =
            "\nkimbx: stopping at once, the sensors as they are; the records and the results are "
            "still written (Ctrl-C again ends the program without them)\n";
        [[maybe_unused]] const auto n = ::write(STDERR_FILENO, text, sizeof text - 1);
    } else if (before >= 2) {
        static const char text[] = "\nkimbx: ended at once; records of operations still running "
                                   "are lost, and a sensor may still be in its configuration "
                                   "dialogue or boot loader\n";
        [[maybe_unused]] const auto n = ::write(STDERR_FILENO, text, sizeof text - 1);
        ::_exit(kExitInterrupted);
    }
    errno = saved;
}

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // A write that waits for a slow terminal or a full pipe goes on after the signal instead of
    // failing as a file error.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed output (kimbx read | head -1) must not end the program before the sensor is
    // released: the write fails instead, and the exit code tells.
    std::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() {
    return g_stops.load() != 0;
}

// A second Ctrl-C: nothing more goes to a sensor, not even its release.
bool StopAtOnce() {
    return g_stops.load() >= 2;
}

// ---------------------------------------------------------------- messages

// The lines of a text (a last line break ends the last line).
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        lines.push_back(text.substr(from, end == std::string::npos ? end : end - from));
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return lines;
}

// Messages on standard error; the progress bar only when standard error is a terminal. A port
// of a station writes through the station's board, its lines headed by the port's name.
class Messages {
public:
    Messages() : terminal_(::isatty(STDERR_FILENO) == 1) {}
    Messages(Board& board, std::size_t slot, std::string name)
        : terminal_(false), board_(&board), slot_(slot), name_(std::move(name)) {}

    void line(const std::string& text) {
        if (board_) {
            // Every line of a message names its port.
            std::string lines;
            for (const std::string& l : Lines(text))
                lines += (lines.empty() ? "" : "\n") + name_ + ": " + l;
            board_->message(lines);
            return;
        }
        clearBar();
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
    void error(const std::string& text) { line(text); }

    // What the work is at, for a station's board (and where it stopped).
    void step(const std::string& text) {
        if (board_) board_->step(slot_, text);
    }

    void progress(const char* what, int done, int total) {
        if (board_) {
            if (total > 0)
                board_->step(slot_, std::string(what) + " " + std::to_string(done) + "/" +
                                        std::to_string(total));
            return;
        }
        if (!terminal_ || total <= 0) return;
        constexpr int kWidth = 30;
        const int filled = done * kWidth / total;
        std::fprintf(stderr, "\r%s [%s%s] %d/%d", what, std::string(filled, '#').c_str(),
                     std::string(kWidth - filled, '.').c_str(), done, total);
        std::fflush(stderr);
        barShown_ = true;
    }
    void clearBar() {
        if (!barShown_) return;
        std::fprintf(stderr, "\r\033[K");
        barShown_ = false;
    }

private:
    bool terminal_;
    bool barShown_ = false;
    Board* board_ = nullptr;
    std::size_t slot_ = 0;
    std::string name_;
};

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

std::string ReadFailure(FileRead r) {
    return r == FileRead::Missing ? "no such file" : "cannot be read";
}

// The settings file of write and diff, read and checked whole before the sensor is touched.
struct SettingsInput {
    ParameterBlock bytes{}; // bytes 8-17 and 23 as the file holds them
    std::string path;       // as given
    std::string sha256;     // of the bytes read, for the records
};

// A file with a problem (CheckSettingsFile) is refused: one line per problem, naming the file,
// the line and the key, and nothing is sent.
int ReadSettingsInput(const std::string& path, const std::string& command, Messages& m,
                      SettingsInput& input) {
    std::string text;
    if (const FileRead r = ReadRegularFile(path, text); r != FileRead::Ok) {
        m.error("kimbx " + command + ": " + path + ": " + ReadFailure(r));
        return kExitFile;
    }
    SettingsFileContent content;
    LoadSettingsText(text, input.bytes, content);
    input.path = path;
    input.sha256 = Sha256Hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!content.problems.empty()) {
        for (const SettingsFileProblem& p : content.problems)
            m.error("kimbx " + command + ": " + path + ": " + SettingsProblemText(p));
        return kExitFile;
    }
    // The window shows this line as it stands; the command line in its language.
    const int v = content.version;
    m.line(Fmt("Datei: V%d.%d%d", v / 100, (v / 10) % 10, v % 10));
    return kExitOk;
}

bool HeldBySettingsFile(int index) {
    return (index >= 8 && index <= 17) || index == 23;
}

// The sensor's block with the file's bytes, as the window's controls hold it after loading the
// file; every value the controls take otherwise is reported.
ParameterBlock BlockToSend(const ParameterBlock& sensor, const SettingsInput& file, Messages& m) {
    ParameterBlock loaded = sensor;
    for (int i = 0; i < 24; ++i)
        if (HeldBySettingsFile(i))
            loaded[static_cast<std::size_t>(i)] = file.bytes[static_cast<std::size_t>(i)];
    const ParameterBlock held = HeldByControls(loaded);
    for (const NamedField& f : BlockFields()) {
        if (!HeldBySettingsFile(f.offset)) continue;
        const int given = FieldValue(loaded.data(), f), taken = FieldValue(held.data(), f);
        if (given != taken)
            m.line("kimbx: " + std::string(f.name) + "=" + std::to_string(given) +
                   " in the file is taken as " + std::to_string(taken) +
                   ", as the window's control takes it");
    }
    return held;
}

// ---------------------------------------------------------------- the sensor history

// The history kimbx records to and reads: --history, else KIMBX_HISTORY, else the window's
// choice (the setting History), else the station's own file.
std::string HistoryLocation(const Options& o) {
    return o.historyLocation.empty() ? ChosenHistoryLocation() : o.historyLocation;
}

// A SQLite history that has no file yet holds no record; reading it must not create it.
bool NothingRecordedYet(const std::string& location) {
    struct stat st {};
    return !IsPostgresUrl(location) && ::stat(location.c_str(), &st) != 0 && errno == ENOENT;
}

HistoryOptions ReadOnlyIf(bool readOnly) {
    HistoryOptions options;
    options.readOnly = readOnly;
    return options;
}

// What this run records: the history's store and the recorder of the sensor it talks to. An
// outage of the store is told on standard error with the store's own reason.
struct Recording {
    // readOnly: the run only reads the history (kimbx history), which it never writes then.
    Recording(const Options& o, Messages& m, bool readOnly = false)
        : messages(m),
          history(
              HistoryLocation(o), [this](const std::string& l) { warn(l); }, ReadOnlyIf(readOnly)),
          sensor(history, "kimbx " + ProgramVersionText()) {}

    void warn(const std::string& line) {
        messages.line(line);
        messages.line("kimbx: the history " + history.location() + ": " + history.lastError());
    }
    // Records that neither the store nor the spool took are lost when kimbx ends: said so, and
    // the run's exit code says so too (kExitNotRecorded, unless a worse one stands already).
    int reportLost(int code) {
        const std::size_t lost = history.held() + history.lost();
        if (lost == 0) return code;
        messages.error("kimbx: " + std::to_string(lost) +
                       " record(s) of the history could be written neither to " +
                       history.location() + " nor to the spool " + history.spoolPath() + " (" +
                       history.lastError() + "); they are lost");
        return std::max(code, kExitNotRecorded);
    }

    Messages& messages;
    History history;
    SensorHistory sensor;
};

// ---------------------------------------------------------------- the session with the sensor

// Why a unit did not end ok, as its result names it.
namespace cause {
constexpr const char* kNoSensor = "no sensor answered";
constexpr const char* kCannotOpen = "the adapter cannot be opened";
constexpr const char* kGone = "the adapter is gone";
constexpr const char* kInvalid = "an answer of the sensor was invalid";
constexpr const char* kNotTaken = "the sensor did not take what was sent";
constexpr const char* kNoBootLoader = "the sensor did not enter its boot loader";
constexpr const char* kInterrupted = "interrupted by Ctrl-C";
} // namespace cause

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

// An adapter of this run: its port ID, and what the search tells of it.
struct UnitPort {
    std::uint32_t portId = 0;
    std::string serial; // its USB serial number; empty when the driver cannot tell
    std::string description;
    bool detailsKnown = false; // the driver told the serial number and the description
    std::string location;      // where it sits on the bus; empty when the driver cannot tell

    // How the port is named in a station's lines: its location, else its port ID.
    std::string name() const { return location.empty() ? std::to_string(portId) : location; }
};

struct Session {
    Session(Runtime& runtime, const UnitPort& port, const Options& options, Messages& messages,
            SensorHistory& record)
        : messages(messages), record(record), runtime(runtime),
          sys(runtime.clock, runtime.trace.get()), adapter(*runtime.ftdi, sys), portId(port.portId),
          serial(port.serial), verbose(options.verbose),
          link(
              adapter, handle, portId, [this](const std::string& l) { this->messages.line(l); },
              verbose, {}, StopRequested) {}

    Messages& messages;
    SensorHistory& record; // every operation on the sensor goes into the history through it
    Runtime& runtime;
    Sys sys;
    Adapter adapter;
    FtHandle handle = 0;
    std::uint32_t portId = 0;
    std::string serial; // the adapter's USB serial number
    bool verbose;
    Link link;
    std::array<std::uint8_t, 256> answer{};             // echo and answers
    std::array<std::uint8_t, kReadoutLength> readout{}; // the connect's readout
    Identity who;                                       // the version query's identity
    bool identified = false;                            // who.id is the sensor's
    bool inBootLoader = false;
    // The results of the work: standard output, or a station's unit's own lines.
    std::function<void(const std::string&)> print = [](const std::string& text) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    };
    // Field, the sensor's value, the file's value: what diff found.
    std::vector<std::tuple<std::string, int, int>> differences;
    // Why the work did not end ok: the first cause given.
    std::string cause;
    void failed(const std::string& why) {
        if (cause.empty()) cause = why;
    }

    // The settings bytes of the connect's readout.
    ParameterBlock settings() const { return SettingsOf(readout.data()); }

    // The settings bytes of a readout answer.
    static ParameterBlock SettingsOf(const std::uint8_t* answer) {
        ParameterBlock block{};
        std::copy_n(answer, block.size(), block.begin());
        return block;
    }
};

// The adapters the search finds, with their serial numbers and locations (read while the list
// holds).
std::vector<UnitPort> FindPorts(Runtime& runtime) {
    Adapter adapter(*runtime.ftdi, *runtime.sys);
    const std::lock_guard lock(runtime.ftdi->listLock());
    PortList list;
    adapter.ListAdapters(kSearchCapacity, list);
    std::vector<UnitPort> ports;
    for (const PortEntry& e : list) {
        UnitPort port;
        port.portId = e.portId;
        const auto index = static_cast<std::uint32_t>(e.deviceIndex);
        port.detailsKnown =
            runtime.ftdi->GetDeviceInfoDetail(index, port.serial, port.description) == FT_OK;
        if (!port.detailsKnown) port.serial.clear();
        if (runtime.ftdi->GetLocation(index, port.location) != FT_OK) port.location.clear();
        ports.push_back(port);
    }
    return ports;
}

// The search still finds the adapter with this port ID.
bool AdapterPresent(Runtime& runtime, std::uint32_t portId) {
    Adapter adapter(*runtime.ftdi, *runtime.sys);
    PortList list;
    adapter.ListAdapters(kSearchCapacity, list);
    return std::any_of(list.begin(), list.end(),
                       [portId](const PortEntry& e) { return e.portId == portId; });
}

std::string PresentPorts(const std::vector<UnitPort>& ports) {
    std::string ids;
    for (const UnitPort& p : ports)
        ids += (ids.empty() ? "" : ", ") + std::to_string(p.portId) +
               (p.location.empty() ? "" : " at " + p.location);
    return ids.empty() ? std::string("none") : ids;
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

// Why a connect got no identity, for the history.
const char* ConnectFailure(ConnectResult result) {
    switch (result) {
    case ConnectResult::NoAdapter:
        return "the adapter cannot be opened";
    case ConnectResult::NoAnswer:
        return "no identity answer";
    case ConnectResult::BadSum:
        return "the identity answer's checksum is wrong";
    case ConnectResult::Stopped:
        return "interrupted before the identity answer";
    case ConnectResult::Connected:
        break;
    }
    return "";
}

// The session's connect, the work and the release, on the adapter of the session.
int Connected(Session& s, const std::function<int(Session&)>& work,
              const std::function<void(Session&)>& identified) {
    Messages& m = s.messages;
    s.record.setAdapter(s.portId, s.serial);

    bool readoutOk = false, versionOk = false;
    ConnectSteps steps;
    steps.connected = [&](const Identity& who) {
        s.identified = true;
        s.who = who;
        s.record.connected(who);
        if (identified) identified(s);
    };
    steps.readout = [&] {
        m.step("reading out");
        s.link.ensureOpen();
        const ReadoutResult read = ReadOut(s.link, s.answer.data());
        readoutOk = read == ReadoutResult::Valid;
        if (read == ReadoutResult::Failed) s.failed(cause::kInvalid);
        if (!readoutOk) return;
        std::copy_n(s.answer.begin(), kReadoutLength, s.readout.begin());
        s.record.readout(s.readout.data());
    };
    steps.version = [&] {
        m.step("asking the version");
        const VersionResult version = QueryVersion(s.link, s.who);
        versionOk = version == VersionResult::Valid;
        if (version == VersionResult::NoAnswer) s.failed(cause::kNoSensor);
        if (version == VersionResult::BadSum) s.failed(cause::kInvalid);
    };
    m.step("connecting");
    const ConnectResult connected = Connect(s.link, steps);
    if (!s.identified) s.record.connectFailed(ConnectFailure(connected));

    int code = kExitOk;
    if (connected == ConnectResult::NoAdapter) {
        m.error("kimbx: the adapter " + std::to_string(s.portId) + " cannot be opened");
        s.failed(cause::kCannotOpen);
        return kExitSensor;
    }
    if (connected == ConnectResult::NoAnswer) s.failed(cause::kNoSensor);
    if (connected == ConnectResult::BadSum) s.failed(cause::kInvalid);
    if (connected == ConnectResult::Stopped || StopRequested()) {
        code = kExitInterrupted;
    } else if (connected != ConnectResult::Connected || !readoutOk || !versionOk) {
        m.error("kimbx: the sensor did not answer as it should");
        s.failed(cause::kNoSensor);
        code = kExitSensor;
    } else {
        // An operation that has ended reports its own result, whenever Ctrl-C came.
        code = work(s);
    }

    bool released = false;
    if (!s.inBootLoader && !StopAtOnce()) {
        released = s.link.ensureOpen() && ReturnToOperation(s.link);
        if (!released && code == kExitOk) {
            s.failed("the sensor could not be returned to its operating mode");
            code = kExitSensor;
        }
    }
    if (s.handle != 0) {
        s.adapter.CloseAdapter(s.handle);
        s.handle = 0;
    }
    if (code != kExitInterrupted && !StopRequested()) return code;
    // What the sensor may be in now.
    const std::string state =
        s.inBootLoader ? "the sensor stays in its boot loader until it is switched off or updated "
                         "again"
        : released     ? "the sensor is back in its operating mode"
                       : "the sensor may still be in its configuration dialogue";
    s.messages.clearBar();
    if (code != kExitInterrupted) {
        s.messages.line("kimbx: Ctrl-C came once the operation had ended; " + state);
        return code;
    }
    s.failed(std::string(cause::kInterrupted) + "; " + state);
    s.messages.line("kimbx: interrupted; " + state);
    return kExitInterrupted;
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
    Session session(runtime, port, o, m, recording.sensor);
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
    Recording recording(o, m);
    if (o.lot) recording.sensor.setLot(*o.lot);
    return OnSensor(o, m, recording, work);
}

// ---------------------------------------------------------------- a station

// Seconds with one decimal and a point, whatever the locale.
std::string Seconds(std::int64_t us) {
    const std::int64_t tenths = (std::max<std::int64_t>(us, 0) + 50'000) / 100'000;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// What one port of a station did.
struct Unit {
    UnitPort port;
    int code = kExitOk;
    int sensor = -1;   // the sensor ID it answered with, -1 before that
    std::string where; // the step it stopped at (not ok)
    std::int64_t startUs = 0, endUs = 0;
    std::string output; // what the work printed
    std::vector<std::tuple<std::string, int, int>> differences;
    std::vector<std::uint32_t> sameId; // other ports that answered with the same sensor ID
    bool error = false;                // a fault inside the program ended it
    std::string cause;                 // why it did not end ok; empty when it did
};

// The word of a unit's result.
std::string ResultWord(const Unit& u) {
    if (u.error) return "error";
    switch (u.code) {
    case kExitOk:
        return "ok";
    case kExitSensor:
        return u.differences.empty() ? "failed" : "differs";
    case kExitUsage:
        return "refused";
    case kExitFile:
        return "file error";
    case kExitInterrupted:
        return "interrupted";
    case kExitNotRecorded:
        return "not recorded";
    default:
        return "failed";
    }
}

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON*)>;

std::string JsonLine(const JsonPtr& object) {
    const std::unique_ptr<char, void (*)(void*)> text(cJSON_PrintUnformatted(object.get()),
                                                      &cJSON_free);
    return text ? std::string(text.get()) + "\n" : std::string("{}\n");
}

// A unit's result: one line (one JSON object with --json); below the text line what the work
// printed, indented.
std::string UnitResult(const Unit& u, const Options& o) {
    const bool ok = u.code == kExitOk;
    const bool stopped = !ok && u.differences.empty(); // a diff that differs ran to its end
    const std::string word = ResultWord(u);
    const std::string seconds = Seconds(u.endUs - u.startUs);
    if (o.json) {
        JsonPtr j(cJSON_CreateObject(), &cJSON_Delete);
        cJSON_AddNumberToObject(j.get(), "port", static_cast<double>(u.port.portId));
        cJSON_AddStringToObject(j.get(), "serial", u.port.serial.c_str());
        cJSON_AddStringToObject(j.get(), "location", u.port.location.c_str());
        if (u.sensor >= 0)
            cJSON_AddNumberToObject(j.get(), "sensor", u.sensor);
        else
            cJSON_AddNullToObject(j.get(), "sensor");
        cJSON_AddStringToObject(j.get(), "result", word.c_str());
        cJSON_AddNumberToObject(j.get(), "exit", u.code);
        cJSON_AddRawToObject(j.get(), "seconds", seconds.c_str());
        if (stopped) cJSON_AddStringToObject(j.get(), "stopped_at", u.where.c_str());
        if (!u.cause.empty()) cJSON_AddStringToObject(j.get(), "cause", u.cause.c_str());
        if (!u.sameId.empty()) {
            cJSON* same = cJSON_AddArrayToObject(j.get(), "same_sensor_id_as");
            for (const std::uint32_t id : u.sameId)
                cJSON_AddItemToArray(same, cJSON_CreateNumber(static_cast<double>(id)));
        }
        if (o.command == Command::Diff) {
            cJSON* list = cJSON_AddArrayToObject(j.get(), "differences");
            for (const auto& [field, sensor, file] : u.differences) {
                cJSON* d = cJSON_CreateObject();
                cJSON_AddStringToObject(d, "field", field.c_str());
                cJSON_AddNumberToObject(d, "sensor", sensor);
                cJSON_AddNumberToObject(d, "file", file);
                cJSON_AddItemToArray(list, d);
            }
        } else if (o.command == Command::Read && !u.output.empty()) {
            if (cJSON* readout = cJSON_Parse(u.output.c_str()))
                cJSON_AddItemToObject(j.get(), "readout", readout);
        } else if (!u.output.empty()) {
            cJSON* lines = cJSON_AddArrayToObject(j.get(), "output");
            for (const std::string& l : Lines(u.output))
                cJSON_AddItemToArray(lines, cJSON_CreateString(l.c_str()));
        }
        return JsonLine(j);
    }
    std::string text = "port " + std::to_string(u.port.portId) + "  serial " +
                       (u.port.serial.empty() ? "-" : u.port.serial) + "  location " +
                       (u.port.location.empty() ? "-" : u.port.location) + "  sensor " +
                       (u.sensor < 0 ? "-" : std::to_string(u.sensor)) + "  " + word +
                       (stopped ? " at " + u.where : "") +
                       (u.cause.empty() ? "" : " (" + u.cause + ")") + "  " + seconds + " s";
    if (!u.sameId.empty()) {
        text += "  same sensor ID as port";
        for (const std::uint32_t id : u.sameId) text += " " + std::to_string(id);
    }
    text += "\n";
    for (const std::string& l : Lines(u.output)) text += "    " + l + "\n";
    return text;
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

// Runs the work on every adapter that --port names, each on a link and a thread of its own,
// all started together; each unit records into the history on its own thread, all under one
// lot. Each result is printed as its unit ends, then a summary. The exit code is the worst of
// the units'; two ports that answered with the same sensor ID fail the run.
int OnStation(const Options& o, Messages& m, const std::function<int(Session&)>& work) {
    int failed = kExitOk;
    const std::unique_ptr<Runtime> runtime = MakeRuntime(o, m, failed);
    if (!runtime) return failed;
    std::vector<UnitPort> ports;
    if (o.ports.empty()) {
        // One unit (--json alone): the adapter of a run on one sensor.
        UnitPort port;
        if (const int code = ChoosePort(*runtime, o, m, port); code != kExitOk) return code;
        ports.push_back(port);
    } else if (const int code = NamedPorts(FindPorts(*runtime), o, m, ports); code != kExitOk) {
        return code;
    }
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
        Recording recording(o, m);
        if (o.lot) recording.sensor.setLot(*o.lot);
        const int code = OnPort(*runtime, ports.front(), o, m, recording, work);
        return recording.reportLost(code);
    }
    CatchStopSignals();
    std::vector<Unit> units(ports.size());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        units[i].port = ports[i];
        names.push_back(ports[i].name());
    }
    Board board(names);
    std::mutex mutex; // the units' sensor IDs
    const std::int64_t started = runtime->clock.nowUs();
    std::vector<std::thread> threads;
    std::latch ready(static_cast<std::ptrdiff_t>(units.size()));
    for (std::size_t i = 0; i < units.size(); ++i)
        threads.emplace_back([&, i] {
            Unit& u = units[i];
            // The ports start together (on a virtual clock: at one time).
            u.startUs = runtime->clock.nowUs();
            ready.arrive_and_wait();
            Messages um(board, i, names[i]);
            Trace::setThreadTag(names[i]); // the port's trace lines name it
            // A fault inside the program (an exception) ends this port alone, as an error with
            // its cause; the other ports go on.
            try {
                Recording recording(o, um);
                recording.sensor.setLot(lot);
                recording.sensor.setLocation(u.port.location); // the slot, on every record
                Session session(*runtime, u.port, o, um, recording.sensor);
                session.print = [&u](const std::string& text) { u.output += text; };
                u.code = Connected(session, work, [&](Session& s) {
                    const std::lock_guard lock(mutex);
                    u.sensor = s.who.id;
                });
                u.differences = session.differences;
                u.cause = session.cause;
                // A unit that failed on an adapter the search no longer finds: it was pulled out.
                if (u.code == kExitSensor && u.differences.empty() &&
                    !AdapterPresent(*runtime, u.port.portId))
                    u.cause = cause::kGone;
                // A record that neither the store nor its spool took fails the unit, with a
                // code of its own and the history as its cause.
                const std::size_t lost = recording.history.held() + recording.history.lost();
                u.code = recording.reportLost(u.code);
                if (lost > 0)
                    u.cause += (u.cause.empty() ? "" : "; ") + std::string("history: ") +
                               std::to_string(lost) +
                               " record(s) taken neither by the store nor by its spool";
            } catch (const std::exception& e) {
                u.error = true;
                u.cause = std::string("internal error: ") + e.what();
            } catch (...) {
                u.error = true;
                u.cause = "internal error";
            }
            if (u.error) {
                u.code = kExitSensor;
                um.error("kimbx: " + u.cause + "; this port stops here");
            }
            u.endUs = runtime->clock.nowUs();
            u.where = board.where(i);
            const std::string word = ResultWord(u);
            board.step(i, u.code == kExitOk || !u.differences.empty() ? word
                                                                      : word + " at " + u.where);
            std::string line;
            {
                const std::lock_guard lock(mutex);
                for (const Unit& other : units)
                    if (&other != &u && u.sensor >= 0 && other.sensor == u.sensor)
                        u.sameId.push_back(other.port.portId);
                line = UnitResult(u, o);
            }
            board.result(line);
        });
    for (std::thread& t : threads) t.join();
    board.finish();

    int code = kExitOk;
    int ok = 0;
    std::int64_t first = started, last = runtime->clock.nowUs();
    for (const Unit& u : units) {
        code = std::max(code, u.code);
        ok += u.code == kExitOk;
        first = std::min(first, u.startUs);
        last = std::max(last, u.endUs);
    }
    // Two sensors with one ID on one station: each is named, whatever its own result.
    std::vector<int> duplicates;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (units[i].sensor < 0 ||
            std::find(duplicates.begin(), duplicates.end(), units[i].sensor) != duplicates.end())
            continue;
        std::string on;
        int count = 0;
        for (const Unit& u : units)
            if (u.sensor == units[i].sensor) {
                on += (count++ ? ", " : "") + u.port.name();
            }
        if (count < 2) continue;
        duplicates.push_back(units[i].sensor);
        m.error("kimbx: the sensor ID " + std::to_string(units[i].sensor) + " answered on " +
                std::to_string(count) + " ports: " + on);
    }
    if (!duplicates.empty()) code = std::max(code, kExitSensor);
    // A run that Ctrl-C stopped says so, whichever of its units had ended by then.
    if (StopRequested()) code = kExitInterrupted;
    PrintSummary(o, static_cast<int>(units.size()), ok, last - first, duplicates, code, lot);
    std::fflush(stdout);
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

// The verified send of write and restore, recorded in the history with what the sensor held
// afterwards (a restore names the record it came from).
int SendBlock(Session& s, const ParameterBlock& block, const std::string& command,
              const std::string& source, HistoryDetails more = {}) {
    Messages& m = s.messages;
    s.record.baseline();
    std::optional<ParameterBlock> checked, final;
    SendSteps steps;
    steps.attemptStarts = [&block] { return block; };
    steps.byteSent = [&m](int index) { m.progress("sending", index + 1, 24); };
    steps.checkReadout = [&]() -> const std::uint8_t* {
        checked.reset();
        if (ReadOut(s.link, s.answer.data()) != ReadoutResult::Valid) return nullptr;
        checked = Session::SettingsOf(s.answer.data());
        return s.answer.data();
    };
    steps.lastReadoutSucceeded = [] { return true; }; // the connect's readout
    steps.finalReadout = [&] {
        if (ReadOut(s.link, s.answer.data()) == ReadoutResult::Valid)
            final = Session::SettingsOf(s.answer.data());
    };
    const SendResult sent = SendParameterBlock(s.link, steps);
    std::vector<std::string> differences;
    if (sent == SendResult::Differs && checked)
        differences = BlockDifferences(block, checked->data());
    std::optional<ParameterBlock> after;
    if (sent == SendResult::Sent) after = final ? final : checked;
    s.record.sent(block, after,
                  sent == SendResult::Sent      ? result::kOk
                  : sent == SendResult::Stopped ? result::kCancelled
                                                : result::kFailed,
                  differences, source, std::move(more));
    if (sent == SendResult::Differs) s.failed(cause::kNotTaken);
    if (sent == SendResult::ReadoutFailed) s.failed(cause::kInvalid);
    switch (sent) {
    case SendResult::Sent:
        return kExitOk;
    case SendResult::Stopped:
        m.line("kimbx " + command +
               ": interrupted while sending; the sensor may hold part of the settings");
        return kExitInterrupted;
    default:
        return kExitSensor;
    }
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
    const int id = static_cast<int>(ParseIdText(o.arguments[0]).value);
    std::string text;
    if (const FileRead r = ReadRegularFile(o.idFile, text); r != FileRead::Ok) {
        m.error("kimbx id: " + o.idFile + ": " + ReadFailure(r));
        return kExitFile;
    }
    std::string date, type, legend;
    int tk = kNoTk;
    if (FindIdInText(text, id, date, type, tk, legend) != 0) {
        m.error("kimbx id: the ID " + std::to_string(id) + " is not in " + o.idFile);
        return kExitFile;
    }
    return OnSensor(o, m, [&](Session& s) {
        s.record.baseline();
        const bool idOk = TransferSensorId(s.link, id);
        const TkWrite tkWrite = TransferTemperatureFactor(s.link, tk);
        s.print(std::to_string(id) + " " + IdentityCaption(type, legend, tk, date) + "\n");
        const bool tkOk = tkWrite == TkWrite::NotGiven || tkWrite == TkWrite::Written;
        HistoryDetails details = {
            {"id-file", o.idFile},
            {"id", idOk ? "written and read back" : "not or wrongly written"}};
        std::optional<int> tkSent; // the factor that went to the sensor
        switch (tkWrite) {
        case TkWrite::NotGiven:
            details.push_back({"tk", "none in the ID file"});
            break;
        case TkWrite::Written:
            tkSent = tk;
            details.push_back({"tk", "written and read back"});
            break;
        case TkWrite::Failed:
            tkSent = tk;
            details.push_back({"tk", "not or wrongly written"});
            break;
        case TkWrite::Refused:
            details.push_back({"tk", std::to_string(tk) + " out of range (0..255), not sent"});
            break;
        }
        s.record.idTransfer(id, tkSent, idOk && tkOk ? result::kOk : result::kFailed,
                            std::move(details));
        if (!idOk || !tkOk) s.failed(cause::kNotTaken);
        return idOk && tkOk ? kExitOk : kExitSensor;
    });
}

int Update(const Options& o, Messages& m) {
    const std::string& path = o.arguments[0];
    if (!IsUpdateFileName(QString::fromLocal8Bit(path.c_str()))) {
        m.line(_("Fehler: Falsche Datei!!!"));
        m.error("kimbx update: " + path + ": the name must contain KIMB and end in .hex");
        return kExitFile;
    }
    UpdateImage image;
    if (const UpdateFileStatus loaded = LoadUpdateFile(path, image);
        loaded != UpdateFileStatus::Loaded) {
        m.line(UpdateFileReport(loaded, path));
        m.error("kimbx update: " + path + ": refused; nothing was sent");
        return kExitFile;
    }
    // What the history keeps of the update: the file, the image as programmed (the bytes of the
    // blocks sent), the blocks, and how many block frames had to be sent again.
    const HexRegion& application = image.application();
    const int blocks = BlockCount(application);
    const std::size_t programmed = std::min<std::size_t>(
        static_cast<std::size_t>(blocks) * kBlockSize, application.end - application.start + 1);
    const std::string sha256 = Sha256Hex(application.data, programmed);
    const std::string fileName = std::filesystem::path(path).filename().string();
    return OnSensor(o, m, [&](Session& s) {
        s.record.baseline();
        int frames = 0, reached = 0; // block frames sent, blocks reached
        // Where a failed or cancelled update stopped, and why, for its record and the result.
        HistoryDetails stopped;
        auto stop = [&](int block, const std::string& why) {
            stopped = {{"stopped-at", block < 0 ? std::string("before the first block")
                                                : "block " + std::to_string(block) + " of " +
                                                      std::to_string(blocks)},
                       {"stopped", why}};
        };
        auto recordUpdate = [&](const char* outcome) {
            s.record.update(fileName, sha256, blocks, std::max(0, frames - reached), outcome,
                            stopped);
        };
        s.messages.step("entering the boot loader");
        if (EnterUpdateMode(s.link) != UpdateModeResult::Entered) {
            const bool cancelled = StopRequested();
            stop(-1, cancelled ? cause::kInterrupted : cause::kNoBootLoader);
            recordUpdate(cancelled ? result::kCancelled : result::kFailed);
            s.failed(cause::kNoBootLoader);
            return kExitSensor;
        }
        s.inBootLoader = true;
        ProgramReport report;
        report.log = s.link.log;
        report.stepLog = [&s](const std::string& l) {
            if (s.verbose) s.messages.line(l);
        };
        report.clearLog = [] {};
        report.connected = [&s](int blocks) { s.messages.progress("programming", 0, blocks); };
        report.block = [&](int block, int total) {
            ++frames;
            reached = std::max(reached, block + 1);
            s.messages.progress("programming", block, total);
        };
        report.stop = StopRequested;
        report.translateEveryText = true;
        bool cancelled = false;
        report.aborted = [&](UpdateAbort why, int block) {
            switch (why) {
            case UpdateAbort::NoBootLoader:
                stop(block, cause::kNoBootLoader);
                s.failed(cause::kNoBootLoader);
                break;
            case UpdateAbort::BlockRefused:
                stop(block, "the block " + std::to_string(block) + " was refused");
                s.failed(stopped.back().second);
                break;
            case UpdateAbort::UnknownAnswer:
                stop(block, AdapterPresent(s.runtime, s.portId)
                                ? "the block " + std::to_string(block) + " got an invalid answer"
                                : std::string(cause::kGone));
                s.failed(stopped.back().second);
                break;
            case UpdateAbort::Stopped: // the session names it, with the sensor's state
                stop(block, cause::kInterrupted);
                cancelled = true;
                break;
            }
        };
        const ProgramResult outcome = ProgramOnOwnHandle(s.adapter, s.portId, application, report);
        s.messages.clearBar();
        if (outcome == ProgramResult::Aborted) {
            recordUpdate(cancelled ? result::kCancelled : result::kFailed);
            return cancelled ? kExitInterrupted : kExitSensor;
        }
        if (outcome == ProgramResult::Failed) stop(blocks, "the end frame could not be written");
        recordUpdate(outcome == ProgramResult::Succeeded ? result::kOk : result::kFailed);
        s.inBootLoader = false; // the new program runs
        return outcome == ProgramResult::Succeeded ? kExitOk : kExitSensor;
    });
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

int HistoryCommand(const Options& o, Messages& m) {
    if (o.migrate) return MigrateHistory(o, m);
    Recording recording(o, m, true);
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
    const bool read = nothing || history.forEach(filter, [&](HistoryRecord&& r) {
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
        return true;
    });
    if (read) begin();
    if (!o.json && !o.csv) flushPage();
    if (o.json && read) put(JsonArrayEnd() + "\n");
    std::fflush(stdout);
    if (!read && !HistoryAnswered(history, "history", m)) return kExitFile;
    return kExitOk;
}

int Restore(const Options& o, Messages& m) {
    const std::string& id = o.arguments[0];
    Recording recording(o, m);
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

// The folder of the running program, for its catalogue.
std::string ProgramFolder(const char* argv0) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) return self.parent_path().string();
    return std::filesystem::absolute(argv0, error).parent_path().string();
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
