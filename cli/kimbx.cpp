#include "cli/kimbx.h"

#include "app/runtime.h"
#include "cli/options.h"
#include "cli/report.h"
#include "eeprom/eeprom_access.h"
#include "identity/id_transfer.h"
#include "identity/idfile.h"
#include "link/session.h"
#include "params/readout.h"
#include "params/send.h"
#include "params/settings_file.h"
#include "platform/file_io.h"
#include "platform/i18n.h"
#include "platform/ini_file.h"
#include "platform/registry.h"
#include "update/bootloader.h"
#include "update/update_file.h"

#include <QString>
#include <array>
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

// ---------------------------------------------------------------- the session with the sensor

struct Session {
    Session(const Options& options, Messages& messages)
        : messages(messages), runtime(RuntimeFor(options)), adapter(*runtime.ftdi, *runtime.sys),
          verbose(options.verbose),
          link(
              adapter, handle, portId, [this](const std::string& l) { this->messages.line(l); },
              verbose, {}, StopRequested) {}

    static RuntimeOptions RuntimeFor(const Options& o) {
        RuntimeOptions r = RuntimeOptions::FromEnvironment();
        if (o.sim) r.simulated = true;
        if (!o.tracePath.empty()) r.tracePath = o.tracePath;
        const char* clock = std::getenv("KIMBX_CLOCK");
        r.virtualClock = r.simulated && clock && std::string(clock) == "virtual";
        return r;
    }

    Messages& messages;
    Runtime runtime;
    Adapter adapter;
    FtHandle handle = 0;
    std::uint32_t portId = 0;
    bool verbose;
    Link link;
    std::array<std::uint8_t, 256> answer{};             // echo and answers
    std::array<std::uint8_t, kReadoutLength> readout{}; // the connect's readout
    Identity who;                                       // the version query's identity
    bool inBootLoader = false;

    // The settings bytes of the connect's readout.
    ParameterBlock settings() const {
        ParameterBlock block{};
        std::copy_n(readout.begin(), block.size(), block.begin());
        return block;
    }
};

// The adapter: the one asked for, else the only one present, else the window's choice.
int ChoosePort(Session& s, const Options& o) {
    PortList list;
    s.adapter.ListAdapters(kSearchCapacity, list);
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
        s.portId = *o.port;
        return kExitOk;
    }
    if (list.empty()) {
        s.messages.error("kimbx: no adapter found");
        return kExitSensor;
    }
    if (list.size() == 1) {
        s.portId = list.front().portId;
        return kExitOk;
    }
    if (const auto chosen = Registry(false).readDword("ComPort"); chosen && listed(*chosen)) {
        s.portId = *chosen;
        return kExitOk;
    }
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

// Connects as the window does, runs the work, and returns the sensor to its operating mode
// (unless it waits in its boot loader); the adapter is closed at the end.
int OnSensor(const Options& o, Messages& m, const std::function<int(Session&)>& work) {
    const RuntimeOptions runtimeOptions = Session::RuntimeFor(o);
    if (!TraceFileUsable(runtimeOptions.tracePath)) {
        m.error("kimbx: " + runtimeOptions.tracePath + ": cannot be written");
        return kExitFile;
    }
    std::unique_ptr<Session> session;
    try {
        session = std::make_unique<Session>(o, m);
    } catch (const std::exception& e) {
        m.error(std::string("kimbx: ") + e.what());
        return kExitSensor;
    }
    Session& s = *session;
    if (s.runtime.trace && !s.runtime.trace->isOpen()) {
        m.error("kimbx: " + runtimeOptions.tracePath + ": cannot be written");
        return kExitFile;
    }
    if (const int chosen = ChoosePort(s, o); chosen != kExitOk) return chosen;
    CatchStopSignals();

    bool readoutOk = false, versionOk = false;
    ConnectSteps steps;
    steps.readout = [&] {
        s.link.ensureOpen();
        readoutOk = ReadOut(s.link, s.answer.data()) == ReadoutResult::Valid;
        if (readoutOk) std::copy_n(s.answer.begin(), kReadoutLength, s.readout.begin());
    };
    steps.version = [&] { versionOk = QueryVersion(s.link, s.who) == VersionResult::Valid; };
    const ConnectResult connected = Connect(s.link, steps);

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

// ---------------------------------------------------------------- the subcommands

int List(const Options& o, Messages& m) {
    const RuntimeOptions runtimeOptions = Session::RuntimeFor(o);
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

int Write(const Options& o, Messages& m) {
    SettingsInput file;
    if (const int r = ReadSettingsInput(o.arguments[0], "write", m, file); r != kExitOk) return r;
    return OnSensor(o, m, [&](Session& s) {
        const ParameterBlock block = BlockToSend(s.settings(), file, m);
        SendSteps steps;
        steps.attemptStarts = [&block] { return block; };
        steps.byteSent = [&m](int index) { m.progress("sending", index + 1, 24); };
        steps.checkReadout = [&s]() -> const std::uint8_t* {
            return ReadOut(s.link, s.answer.data()) == ReadoutResult::Valid ? s.answer.data()
                                                                            : nullptr;
        };
        steps.lastReadoutSucceeded = [] { return true; }; // the connect's readout
        steps.finalReadout = [&s] { ReadOut(s.link, s.answer.data()); };
        switch (SendParameterBlock(s.link, steps)) {
        case SendResult::Sent:
            return kExitOk;
        case SendResult::Stopped:
            m.line("kimbx write: interrupted while sending; the sensor may hold part of the "
                   "settings");
            return kExitInterrupted;
        default:
            return kExitSensor;
        }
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
        const bool idOk = TransferSensorId(s.link, id);
        const TkWrite tkWrite = TransferTemperatureFactor(s.link, tk);
        std::printf("%d %s\n", id, IdentityCaption(type, legend, tk, date).c_str());
        std::fflush(stdout);
        const bool tkOk = tkWrite == TkWrite::NotGiven || tkWrite == TkWrite::Written;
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
    return OnSensor(o, m, [&](Session& s) {
        if (EnterUpdateMode(s.link) != UpdateModeResult::Entered) return kExitSensor;
        s.inBootLoader = true;
        ProgramReport report;
        report.log = s.link.log;
        report.stepLog = [&s](const std::string& l) {
            if (s.verbose) s.messages.line(l);
        };
        report.clearLog = [] {};
        report.connected = [&m](int blocks) { m.progress("programming", 0, blocks); };
        report.block = [&m](int block, int blocks) { m.progress("programming", block, blocks); };
        report.stop = StopRequested;
        const ProgramResult result =
            ProgramOnOwnHandle(s.adapter, s.portId, image.application(), report);
        m.clearBar();
        if (result == ProgramResult::Aborted)
            return StopRequested() ? kExitInterrupted : kExitSensor;
        s.inBootLoader = false; // the new program runs
        return result == ProgramResult::Succeeded ? kExitOk : kExitSensor;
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
            for (int i = 0; i < kEepromSize; ++i)
                std::printf("%s\n", ByteLine(i, bytes[static_cast<std::size_t>(i)]).c_str());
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
        if (WriteEepromByte(s.link, address, value) != value) {
            m.error("kimbx eeprom write: the sensor does not hold " + std::to_string(value) +
                    " at the address " + std::to_string(address));
            return kExitSensor;
        }
        std::printf("%s\n", ByteLine(address, static_cast<std::uint8_t>(value)).c_str());
        std::fflush(stdout);
        return kExitOk;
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
