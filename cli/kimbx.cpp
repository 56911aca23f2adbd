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
#include "runtime/runtime.h"
#include "update/bootloader.h"
#include "update/update_file.h"

#include <QDateTime>
#include <QString>
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kimbx::cli {

namespace {

// ---------------------------------------------------------------- Ctrl-C

volatile std::sig_atomic_t g_stop = 0;

extern "C" void OnStopSignal(int) {
    if (g_stop) {
        // A second Ctrl-C ends the program at once, whatever the sensor's state.
        static const char text[] = "\nkimbx: stopped at once; the sensor may still be in its "
                                   "configuration dialogue\n";
        [[maybe_unused]] const auto n = ::write(STDERR_FILENO, text, sizeof text - 1);
        ::_exit(kExitInterrupted);
    }
    g_stop = 1;
}

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed output (kimbx read | head -1) must not end the program before the sensor is
    // released: the write fails instead, and the exit code tells.
    std::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() {
    return g_stop != 0;
}

// ---------------------------------------------------------------- messages

// Messages on standard error; the progress bar only when standard error is a terminal.
class Messages {
public:
    Messages() : terminal_(::isatty(STDERR_FILENO) == 1) {}

    void line(const std::string& text) {
        clearBar();
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
    void error(const std::string& text) { line(text); }

    void progress(const char* what, int done, int total) {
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

// The settings file of write and diff, read before the sensor is touched.
struct SettingsInput {
    ParameterBlock bytes{}; // bytes 8-17 and 23 as the file holds them
};

int ReadSettingsInput(const std::string& path, const std::string& command, Messages& m,
                      SettingsInput& input) {
    std::string text;
    if (const FileRead r = ReadRegularFile(path, text); r != FileRead::Ok) {
        m.error("kimbx " + command + ": " + path + ": " + ReadFailure(r));
        return kExitFile;
    }
    SettingsFileContent content;
    if (!LoadSettingsFile(path, input.bytes, content)) {
        m.error("kimbx " + command + ": " + path + ": cannot be read");
        return kExitFile;
    }
    if (!content.hasSection) {
        m.error("kimbx " + command + ": " + path + ": no section [KIMBX]: not a settings file");
        return kExitFile;
    }
    m.line(SettingsFileVersionLine(content.version));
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

// What this run records: the history's store and the recorder of the sensor it talks to. An
// outage of the store is told on standard error with the store's own reason.
struct Recording {
    Recording(const Options& o, Messages& m)
        : messages(m), history(HistoryLocation(o), [this](const std::string& l) { warn(l); }),
          sensor(history, "kimbx " + ProgramVersionText()) {}

    void warn(const std::string& line) {
        messages.line(line);
        messages.line("kimbx: the history " + history.location() + ": " + history.lastError());
    }
    // Records that neither the store nor the spool took are lost when kimbx ends: said so.
    void reportLost() {
        if (history.held() == 0) return;
        messages.error("kimbx: " + std::to_string(history.held()) +
                       " record(s) of the history could be written neither to " +
                       history.location() + " nor to the spool " + history.spoolPath() + " (" +
                       history.lastError() + "); they are lost");
    }

    Messages& messages;
    History history;
    SensorHistory sensor;
};

// ---------------------------------------------------------------- the session with the sensor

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

struct Session {
    Session(const Options& options, Messages& messages, SensorHistory& record)
        : messages(messages), record(record), runtime(RuntimeFor(options, messages)),
          adapter(*runtime.ftdi, *runtime.sys), verbose(options.verbose),
          link(
              adapter, handle, portId, [this](const std::string& l) { this->messages.line(l); },
              verbose, {}, StopRequested) {}

    Messages& messages;
    SensorHistory& record; // every operation on the sensor goes into the history through it
    Runtime runtime;
    Adapter adapter;
    FtHandle handle = 0;
    std::uint32_t portId = 0;
    std::string serial; // the adapter's USB serial number
    bool verbose;
    Link link;
    std::array<std::uint8_t, 256> answer{};             // echo and answers
    std::array<std::uint8_t, kReadoutLength> readout{}; // the connect's readout
    Identity who;                                       // the version query's identity
    bool inBootLoader = false;

    // The settings bytes of the connect's readout.
    ParameterBlock settings() const { return SettingsOf(readout.data()); }

    // The settings bytes of a readout answer.
    static ParameterBlock SettingsOf(const std::uint8_t* answer) {
        ParameterBlock block{};
        std::copy_n(answer, block.size(), block.begin());
        return block;
    }
};

// The adapter: the one asked for, else the only one present, else the window's choice.
int ChoosePort(Session& s, const Options& o) {
    PortList list;
    s.adapter.ListAdapters(kSearchCapacity, list);
    // The adapter taken, with its serial number for the history (read while the list holds).
    auto take = [&](std::uint32_t id) {
        s.portId = id;
        for (const PortEntry& e : list) {
            std::string serial, description;
            if (e.portId == id &&
                s.runtime.ftdi->GetDeviceInfoDetail(static_cast<std::uint32_t>(e.deviceIndex),
                                                    serial, description) == FT_OK)
                s.serial = serial;
        }
        return kExitOk;
    };
    auto present = [&list] {
        std::string ids;
        for (const PortEntry& e : list) ids += (ids.empty() ? "" : ", ") + std::to_string(e.portId);
        return ids.empty() ? std::string("none") : ids;
    };
    auto listed = [&list](std::uint32_t id) {
        for (const PortEntry& e : list)
            if (e.portId == id) return true;
        return false;
    };
    if (o.port) {
        if (!listed(*o.port)) {
            s.messages.error("kimbx: no adapter with the port ID " + std::to_string(*o.port) +
                             " (present: " + present() + ")");
            return kExitUsage;
        }
        return take(*o.port);
    }
    if (list.empty()) {
        s.messages.error("kimbx: no adapter found");
        return kExitSensor;
    }
    if (list.size() == 1) return take(list.front().portId);
    if (const auto chosen = Registry(false).readDword("ComPort"); chosen && listed(*chosen))
        return take(*chosen);
    s.messages.error("kimbx: " + std::to_string(list.size()) +
                     " adapters present; choose one with --port (" + present() + ")");
    return kExitUsage;
}

int Interrupted(Session& s) {
    s.messages.clearBar();
    if (s.inBootLoader)
        s.messages.line("kimbx: interrupted; the sensor stays in its boot loader until it is "
                        "switched off or updated again");
    else
        s.messages.line("kimbx: interrupted; the sensor is back in its operating mode");
    return kExitInterrupted;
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
int Connected(Session& s, const Options& o, const std::function<int(Session&)>& work) {
    Messages& m = s.messages;
    if (const int chosen = ChoosePort(s, o); chosen != kExitOk) return chosen;
    s.record.setAdapter(s.portId, s.serial);
    CatchStopSignals();

    bool identified = false, readoutOk = false, versionOk = false;
    ConnectSteps steps;
    steps.connected = [&](const Identity& who) {
        identified = true;
        s.record.connected(who);
    };
    steps.readout = [&] {
        s.link.ensureOpen();
        readoutOk = ReadOut(s.link, s.answer.data()) == ReadoutResult::Valid;
        if (!readoutOk) return;
        std::copy_n(s.answer.begin(), kReadoutLength, s.readout.begin());
        s.record.readout(s.readout.data());
    };
    steps.version = [&] { versionOk = QueryVersion(s.link, s.who) == VersionResult::Valid; };
    const ConnectResult connected = Connect(s.link, steps);
    if (!identified) s.record.connectFailed(ConnectFailure(connected));

    int code = kExitOk;
    if (connected == ConnectResult::NoAdapter) {
        m.error("kimbx: the adapter " + std::to_string(s.portId) + " cannot be opened");
        return kExitSensor;
    }
    if (connected == ConnectResult::Stopped || StopRequested()) {
        code = kExitInterrupted;
    } else if (connected != ConnectResult::Connected || !readoutOk || !versionOk) {
        m.error("kimbx: the sensor did not answer as it should");
        code = kExitSensor;
    } else {
        code = work(s);
        if (StopRequested() && code != kExitInterrupted) code = kExitInterrupted;
    }

    if (!s.inBootLoader) {
        const bool released = s.link.ensureOpen() && ReturnToOperation(s.link);
        if (!released && code == kExitOk) code = kExitSensor;
    }
    if (s.handle != 0) {
        s.adapter.CloseAdapter(s.handle);
        s.handle = 0;
    }
    if (code == kExitInterrupted) return Interrupted(s);
    return code;
}

// Connects as the window does, runs the work, and returns the sensor to its operating mode
// (unless it waits in its boot loader); the adapter is closed at the end. The connect, its
// readout and whatever the work does go into the history.
int OnSensor(const Options& o, Messages& m, Recording& recording,
             const std::function<int(Session&)>& work) {
    const int code = [&] {
        const RuntimeOptions runtimeOptions = RuntimeFor(o, m);
        if (!TraceFileUsable(runtimeOptions.tracePath)) {
            m.error("kimbx: " + runtimeOptions.tracePath + ": cannot be written");
            return kExitFile;
        }
        std::unique_ptr<Session> session;
        try {
            session = std::make_unique<Session>(o, m, recording.sensor);
        } catch (const std::exception& e) {
            m.error(std::string("kimbx: ") + e.what());
            return kExitSensor;
        }
        if (session->runtime.trace && !session->runtime.trace->isOpen()) {
            m.error("kimbx: " + runtimeOptions.tracePath + ": cannot be written");
            return kExitFile;
        }
        return Connected(*session, o, work);
    }();
    recording.reportLost();
    return code;
}

// The same, recording into the history this run chooses.
int OnSensor(const Options& o, Messages& m, const std::function<int(Session&)>& work) {
    Recording recording(o, m);
    return OnSensor(o, m, recording, work);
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
    const RuntimeOptions runtimeOptions = RuntimeFor(o, m);
    if (!TraceFileUsable(runtimeOptions.tracePath)) {
        m.error("kimbx: " + runtimeOptions.tracePath + ": cannot be written");
        return kExitFile;
    }
    Runtime runtime(runtimeOptions);
    if (runtime.trace && !runtime.trace->isOpen()) {
        m.error("kimbx: " + runtimeOptions.tracePath + ": cannot be written");
        return kExitFile;
    }
    Adapter adapter(*runtime.ftdi, *runtime.sys);
    PortList list;
    adapter.ListAdapters(kSearchCapacity, list);
    m.line(Fmt("%d Ports gefunden:", static_cast<int>(list.size())));
    for (const PortEntry& e : list) {
        std::string serial, description;
        if (runtime.ftdi->GetDeviceInfoDetail(static_cast<std::uint32_t>(e.deviceIndex), serial,
                                              description) != FT_OK)
            serial = description = "?";
        std::printf("%-10lu  %-16s  %s\n", static_cast<unsigned long>(e.portId),
                    serial.empty() ? "-" : serial.c_str(), description.c_str());
    }
    return list.empty() ? kExitSensor : kExitOk;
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
        std::fputs(o.json ? ReadoutJson(s.readout.data(), s.who, s.portId).c_str()
                          : ReadoutLines(s.readout.data(), s.who, s.portId).c_str(),
                   stdout);
        std::fflush(stdout);
        if (o.savePath.empty()) return kExitOk;
        if (!SaveSettingsFile(o.savePath, s.settings(), std::to_string(s.who.id),
                              FileText(o.legend.value_or("")))) {
            m.error("kimbx read: " + o.savePath + ": cannot be written");
            return kExitFile;
        }
        return kExitOk;
    });
}

// The verified send of write and restore, recorded in the history with what the sensor held
// afterwards (a restore names the record it came from).
int SendBlock(Session& s, const ParameterBlock& block, const std::string& command,
              const std::string& source) {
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
                  differences, source);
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
        return SendBlock(s, BlockToSend(s.settings(), file, m), "write", {});
    });
}

int Diff(const Options& o, Messages& m) {
    SettingsInput file;
    if (const int r = ReadSettingsInput(o.arguments[0], "diff", m, file); r != kExitOk) return r;
    return OnSensor(o, m, [&](Session& s) {
        const ParameterBlock sensor = s.settings();
        const ParameterBlock held = BlockToSend(sensor, file, m);
        bool differs = false;
        for (const NamedField& f : BlockFields()) {
            if (!HeldBySettingsFile(f.offset)) continue;
            const int a = FieldValue(sensor.data(), f), b = FieldValue(held.data(), f);
            if (a == b) continue;
            differs = true;
            std::printf("%-18s sensor=%d file=%d\n", f.name, a, b);
        }
        std::fflush(stdout);
        return differs ? kExitSensor : kExitOk;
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
        std::printf("%d %s\n", id, IdentityCaption(type, legend, tk, date).c_str());
        std::fflush(stdout);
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
        auto recordUpdate = [&](const char* outcome) {
            s.record.update(fileName, sha256, blocks, std::max(0, frames - reached), outcome);
        };
        if (EnterUpdateMode(s.link) != UpdateModeResult::Entered) {
            recordUpdate(StopRequested() ? result::kCancelled : result::kFailed);
            return kExitSensor;
        }
        s.inBootLoader = true;
        ProgramReport report;
        report.log = s.link.log;
        report.stepLog = [&s](const std::string& l) {
            if (s.verbose) s.messages.line(l);
        };
        report.clearLog = [] {};
        report.connected = [&m](int blocks) { m.progress("programming", 0, blocks); };
        report.block = [&](int block, int total) {
            ++frames;
            reached = std::max(reached, block + 1);
            m.progress("programming", block, total);
        };
        report.stop = StopRequested;
        const ProgramResult outcome = ProgramOnOwnHandle(s.adapter, s.portId, application, report);
        m.clearBar();
        if (outcome == ProgramResult::Aborted) {
            recordUpdate(StopRequested() ? result::kCancelled : result::kFailed);
            return StopRequested() ? kExitInterrupted : kExitSensor;
        }
        recordUpdate(outcome == ProgramResult::Succeeded ? result::kOk : result::kFailed);
        s.inBootLoader = false; // the new program runs
        return outcome == ProgramResult::Succeeded ? kExitOk : kExitSensor;
    });
}

int Eeprom(const Options& o, Messages& m) {
    const std::vector<std::string>& a = o.arguments;
    return OnSensor(o, m, [&](Session& s) {
        if (a[0] == "dump") {
            std::array<std::uint8_t, kEepromSize> bytes{};
            if (!DumpEeprom(s.link, bytes)) {
                ReportNoAnswer(s.link.log);
                return kExitSensor;
            }
            for (int i = 0; i < kEepromSize; ++i) {
                s.record.byteSeen(i, bytes[static_cast<std::size_t>(i)]);
                std::printf("%s\n", ByteLine(i, bytes[static_cast<std::size_t>(i)]).c_str());
            }
            std::fflush(stdout);
            return kExitOk;
        }
        if (a[0] == "read") {
            const int first = static_cast<int>(*ParseNumber(a[1]));
            const int last = a.size() > 2 ? static_cast<int>(*ParseNumber(a[2])) : first;
            bool allRead = true;
            for (int address = first; address <= last; ++address) {
                if (StopRequested()) return kExitInterrupted;
                std::uint8_t value = 0;
                if (ReadEepromByte(s.link, static_cast<std::uint8_t>(address), value)) {
                    s.record.byteSeen(address, value);
                    std::printf("%s\n", ByteLine(address, value).c_str());
                    std::fflush(stdout);
                } else {
                    m.line("kimbx eeprom read: no valid answer for the address " +
                           std::to_string(address));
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
            m.error("kimbx eeprom write: the sensor does not hold " + std::to_string(value) +
                    " at the address " + std::to_string(address));
            return kExitSensor;
        }
        std::printf("%s\n", ByteLine(address, static_cast<std::uint8_t>(value)).c_str());
        std::fflush(stdout);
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
    Recording recording(o, m);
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
            m.line("kimbx restore: the settings of the sensor " + recordSensor +
                   " go to the connected sensor " + std::to_string(s.who.id) +
                   (o.withCalibration ? ", with its calibration"
                                      : "; the connected sensor keeps its own calibration"));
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

int Dispatch(const Options& o, Messages& m) {
    const bool runs = o.command != Command::Help && o.command != Command::Version;
    if (runs && o.resetSim) {
        if (!ResetSimulatedSensor()) {
            m.error("kimbx: " + SimulatedSensorMemoryPath() +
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
