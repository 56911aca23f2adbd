/*
 * Runs one unit's work on a sensor and reads the files that work needs: it finds and orders the
 * adapters, connects with a readout and version query, runs the operation, releases the sensor and
 * closes its handle. Connected drives that path, calling ConnectSensor, then the work, then
 * ReturnToOperation, and it reports the sensor's state when a stop came. SendBlock, WriteId and
 * UpdateSensor are such works; each calls the session record's baseline before it writes its own
 * history record. The Session's identified, who, inBootLoader and handle fields are shared between
 * these steps, and so is the program-wide stop count read through StopRequested and StopAtOnce.
 */
#include "station/unit.h"

#include "identity/id_transfer.h"
#include "identity/idfile.h"
#include "params/display.h"
#include "params/readout.h"
#include "params/send.h"
#include "params/settings_file.h"
#include "platform/i18n.h"
#include "station/stop.h"
#include "update/bootloader.h"

#include <QString>
#include <algorithm>
#include <filesystem>
#include <mutex>

namespace kimbx::station {

// The lines of a text (a last line break ends the last line).
std::vector<std::string> Lines(const std::string& text) {
    // "a\nb\n" gives {"a", "b"}, "a\n\nb" gives {"a", "", "b"}, and an empty text gives no lines
    // at all.
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        // With no further break, substr(from, npos) takes the rest of the text as the last line.
        lines.push_back(text.substr(from, end == std::string::npos ? end : end - from));
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return lines;
}

// The history warns through warn, which prints the warning and then the history's last error; the
// options lambda is called at once, so that only readOnly differs from the defaults.
Recording::Recording(const std::string& location, Messages& m, bool readOnly)
    : messages(m), history(
                       location, [this](const std::string& l) { warn(l); },
                       [readOnly] {
                           HistoryOptions options;
                           options.readOnly = readOnly;
                           return options;
                       }()),
      sensor(history, "kimbx " + ProgramVersionText()) {}

void Recording::warn(const std::string& line) {
    messages.line(line);
    messages.line("kimbx: the history " + history.location() + ": " + history.lastError());
}
// Records still held plus those lost both count as lost; std::max raises the code to at least
// kExitNotRecorded and keeps a code that is already higher.
int Recording::reportLost(int code) {
    const std::size_t lost = history.held() + history.lost();
    if (lost == 0) return code;
    messages.error("kimbx: " + std::to_string(lost) +
                   " record(s) of the history could be written neither to " + history.location() +
                   " nor to the spool " + history.spoolPath() + " (" + history.lastError() +
                   "); they are lost");
    return std::max(code, kExitNotRecorded);
}

// The adapters the search finds, with their serial numbers and locations (read while the list
// holds).
std::vector<UnitPort> FindPorts(Runtime& runtime) {
    Adapter adapter(*runtime.ftdi, *runtime.sys);
    // The list lock is held across the search and the per-index detail and location queries, so
    // each deviceIndex still names the same adapter when it is looked up.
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
        // When the details query fails, the serial is cleared, so a partly filled value is never
        // shown or recorded.
        if (!port.detailsKnown) port.serial.clear();
        if (runtime.ftdi->GetLocation(index, port.location) != FT_OK) port.location.clear();
        ports.push_back(port);
    }
    return ports;
}

// Natural order on locations: runs of digits compare as whole numbers, and other characters
// compare one by one. "1-9" comes before "1-10", because 9 has one digit and 10 has two. "007" and
// "7" compare as equal.
bool LocationBefore(const std::string& a, const std::string& b) {
    // When exactly one location is empty, the non-empty one comes first, so ports with no location
    // sort last.
    if (a.empty() != b.empty()) return b.empty();
    std::size_t i = 0, k = 0;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && k < b.size()) {
        if (digit(a[i]) && digit(b[k])) {
            // Whole numbers: fewer digits (leading zeros aside) is the smaller one.
            while (i < a.size() && a[i] == '0') ++i;
            while (k < b.size() && b[k] == '0') ++k;
            std::size_t ei = i, ek = k;
            while (ei < a.size() && digit(a[ei])) ++ei;
            while (ek < b.size() && digit(b[ek])) ++ek;
            if (ei - i != ek - k) return ei - i < ek - k;
            const int c = a.compare(i, ei - i, b, k, ek - k);
            if (c != 0) return c < 0;
            i = ei;
            k = ek;
            continue;
        }
        if (a[i] != b[k]) return a[i] < b[k];
        ++i;
        ++k;
    }
    // When one side runs out, the shorter remainder comes first, so "1-2" comes before "1-2-1".
    // Equal remainders give false on both sides, which keeps this a strict ordering.
    return a.size() - i < b.size() - k;
}

void SortByLocation(std::vector<UnitPort>& ports) {
    // Stable, so ports whose locations compare as equal (for example two empty ones) keep the
    // order the search found them in.
    std::stable_sort(ports.begin(), ports.end(), [](const UnitPort& a, const UnitPort& b) {
        return LocationBefore(a.location, b.location);
    });
}

// The search still finds the adapter with this port ID.
bool AdapterPresent(Runtime& runtime, std::uint32_t portId) {
    // A fresh search, without the list lock that FindPorts takes; it only asks whether portId is
    // still in the list.
    Adapter adapter(*runtime.ftdi, *runtime.sys);
    PortList list;
    adapter.ListAdapters(kSearchCapacity, list);
    return std::any_of(list.begin(), list.end(),
                       [portId](const PortEntry& e) { return e.portId == portId; });
}

std::string PresentPorts(const std::vector<UnitPort>& ports) {
    // For example "3 at 1-2, 5" when the second port has no location, or "none" when there are no
    // ports.
    std::string ids;
    for (const UnitPort& p : ports)
        ids += (ids.empty() ? "" : ", ") + std::to_string(p.portId) +
               (p.location.empty() ? "" : " at " + p.location);
    return ids.empty() ? std::string("none") : ids;
}

namespace {

// Why a connect got no identity, for the history.
const char* ConnectFailure(ConnectResult result) {
    // Connected maps to the empty string; the caller only asks when no identity came.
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

// The connect with its readout and version query: kExitOk when all three answered. opened:
// whether the adapter could be opened at all.
int ConnectSensor(Session& s, const std::function<void(Session&)>& identified, bool& opened) {
    // Connect runs the three steps as callbacks; readoutOk and versionOk are captured by reference
    // and only the steps set them. identified is reset first, so that a Reconnect never keeps an
    // earlier identity.
    Messages& m = s.messages;
    s.record.setAdapter(s.portId, s.serial);
    s.identified = false;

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
        // Only an outright Failed readout sets the cause here; any other result that is not valid
        // leaves the cause to the checks after Connect.
        if (read == ReadoutResult::Failed) s.failed(cause::kInvalid);
        if (!readoutOk) return;
        // Only the first kReadoutLength bytes of the answer are kept as the session's readout, and
        // they are recorded.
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
    // The history records why no identity came, even when the adapter could not be opened.
    if (!s.identified) s.record.connectFailed(ConnectFailure(connected));

    // Only NoAdapter counts as not opened. In that case Connected returns at once, with no release
    // and no close.
    opened = connected != ConnectResult::NoAdapter;
    if (!opened) {
        m.error("kimbx: the adapter " + std::to_string(s.portId) + " cannot be opened");
        s.failed(cause::kCannotOpen);
        return kExitSensor;
    }
    if (connected == ConnectResult::NoAnswer) s.failed(cause::kNoSensor);
    if (connected == ConnectResult::BadSum) s.failed(cause::kInvalid);
    // A stop, reported by Connect or seen afterwards, outranks a missing readout or version answer
    // and gives kExitInterrupted.
    if (connected == ConnectResult::Stopped || StopRequested()) return kExitInterrupted;
    // Any of the three answers missing gives kExitSensor, so Connected skips the work.
    if (connected != ConnectResult::Connected || !readoutOk || !versionOk) {
        m.error("kimbx: the sensor did not answer as it should");
        s.failed(cause::kNoSensor);
        return kExitSensor;
    }
    return kExitOk;
}

} // namespace

// No identified callback; only whether all three answers came back counts, and the opened flag is
// ignored.
bool Reconnect(Session& s) {
    bool opened = false;
    return ConnectSensor(s, {}, opened) == kExitOk;
}

// The order is connect, then the work (only when the connect fully succeeded), then release, close
// and the stop report.
int Connected(Session& s, const std::function<int(Session&)>& work,
              const std::function<void(Session&)>& identified) {
    bool opened = false;
    int code = ConnectSensor(s, identified, opened);
    if (!opened) return code;
    if (code == kExitOk) {
        // An operation that has ended reports its own result, whenever Ctrl-C came.
        code = work(s);
    }

    bool released = false;
    // The release is skipped while the sensor is in its boot loader and after a second stop, so
    // then released stays false.
    if (!s.inBootLoader && !StopAtOnce()) {
        released = s.link.ensureOpen() && ReturnToOperation(s.link);
        // A failed release changes the result only when the work succeeded; an earlier failure
        // code is kept as it is.
        if (!released && code == kExitOk) {
            s.failed("the sensor could not be returned to its operating mode");
            code = kExitSensor;
        }
    }
    // The handle is closed whether or not the release worked, and it is zeroed so that it is
    // closed only once.
    if (s.handle != 0) {
        s.adapter.CloseAdapter(s.handle);
        s.handle = 0;
    }
    // With no stop asked for, the work's own code is returned with no state message.
    if (code != kExitInterrupted && !StopRequested()) return code;
    // What the sensor may be in now.
    const std::string state =
        s.inBootLoader ? "the sensor stays in its boot loader until it is switched off or updated "
                         "again"
        : released     ? "the sensor is back in its operating mode"
                       : "the sensor may still be in its configuration dialogue";
    s.messages.clearBar();
    // A stop that came after the work finished keeps the work's code; for example a write that
    // succeeded stays kExitOk, with a line about the sensor's state.
    if (code != kExitInterrupted) {
        s.messages.line("kimbx: Ctrl-C came once the operation had ended; " + state);
        return code;
    }
    s.failed(std::string(cause::kInterrupted) + "; " + state);
    s.messages.line("kimbx: interrupted; " + state);
    return kExitInterrupted;
}

std::string ReadFailure(FileRead r) {
    return r == FileRead::Missing ? "no such file" : "cannot be read";
}

// A file with a problem (CheckSettingsFile) is refused: one line per problem, naming the file,
// the line and the key, and nothing is sent.
int ReadSettingsInput(const std::string& path, const std::string& command, Messages& m,
                      SettingsInput& input, bool announce) {
    // The file is read and parsed before any check. input gets the path and the hash of the raw
    // text even when problems refuse it.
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
    // The version as a three-digit number: 123 gives v/100 = 1, (123/10)%10 = 2 and 123%10 = 3, so
    // the line reads "Datei: V1.23".
    if (announce) m.line(Fmt("Datei: V%d.%d%d", v / 100, (v / 10) % 10, v % 10));
    return kExitOk;
}

// Eleven of the 24 bytes come from the settings file: indexes 8 through 17, and 23.
bool HeldBySettingsFile(int index) {
    return (index >= 8 && index <= 17) || index == 23;
}

// The sensor's block with the file's bytes, as the window's controls hold it after loading the
// file; every value the controls take otherwise is reported.
ParameterBlock BlockToSend(const ParameterBlock& sensor, const SettingsInput& file, Messages& m) {
    // The sensor's current bytes are kept except the eleven taken from the file; HeldByControls
    // then maps that block to what the controls would hold.
    ParameterBlock loaded = sensor;
    for (int i = 0; i < 24; ++i)
        if (HeldBySettingsFile(i))
            loaded[static_cast<std::size_t>(i)] = file.bytes[static_cast<std::size_t>(i)];
    const ParameterBlock held = HeldByControls(loaded);
    for (const NamedField& f : BlockFields()) {
        // Only fields at a file-held offset are compared, so any change HeldByControls makes
        // elsewhere is not reported.
        if (!HeldBySettingsFile(f.offset)) continue;
        const int given = FieldValue(loaded.data(), f), taken = FieldValue(held.data(), f);
        if (given != taken)
            m.line("kimbx: " + std::string(f.name) + "=" + std::to_string(given) +
                   " in the file is taken as " + std::to_string(taken) +
                   ", as the window's control takes it");
    }
    return held;
}

// The verified send of write and restore, recorded in the history with what the sensor held
// afterwards (a restore names the record it came from).
int SendBlock(Session& s, const ParameterBlock& block, const std::string& command,
              const std::string& source, HistoryDetails more, std::optional<ParameterBlock>* held) {
    Messages& m = s.messages;
    // The baseline is taken before sending, ahead of the sent record below.
    s.record.baseline();
    std::optional<ParameterBlock> checked, final;
    SendSteps steps;
    steps.attemptStarts = [&block] { return block; };
    steps.byteSent = [&m](int index) { m.progress("sending", index + 1, 24); };
    steps.checkReadout = [&]() -> const std::uint8_t* {
        // Cleared on every check readout, so a failed readout never leaves an earlier attempt's
        // settings in checked.
        checked.reset();
        if (ReadOut(s.link, s.answer.data()) != ReadoutResult::Valid) return nullptr;
        checked = Session::SettingsOf(s.answer.data());
        return s.answer.data();
    };
    // Always true, because the send is only reached after the connect's readout succeeded.
    steps.lastReadoutSucceeded = [] { return true; }; // the connect's readout
    steps.finalReadout = [&] {
        if (ReadOut(s.link, s.answer.data()) == ReadoutResult::Valid)
            final = Session::SettingsOf(s.answer.data());
    };
    const SendResult sent = SendParameterBlock(s.link, steps);
    std::vector<std::string> differences;
    // Differences are only listed when the sensor differed and a check readout exists to compare
    // with.
    if (sent == SendResult::Differs && checked)
        differences = BlockDifferences(block, checked->data());
    std::optional<ParameterBlock> after;
    // The settings after a successful send are taken from the final readout, or from the last
    // check readout when the final one failed; after any other result they stay empty.
    if (sent == SendResult::Sent) after = final ? final : checked;
    if (held) *held = after;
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
    // Differs, ReadoutFailed and any other result give kExitSensor; their causes were set just
    // above.
    default:
        return kExitSensor;
    }
}
int ReadIdEntry(const std::string& idFile, int id, const std::string& command, Messages& m,
                IdToWrite& entry) {
    std::string text;
    if (const FileRead r = ReadRegularFile(idFile, text); r != FileRead::Ok) {
        m.error("kimbx " + command + ": " + idFile + ": " + ReadFailure(r));
        return kExitFile;
    }
    // The entry is reset first and tk starts at kNoTk, so an ID line without a factor leaves tk at
    // kNoTk.
    entry = IdToWrite{};
    entry.id = id;
    entry.idFile = idFile;
    entry.tk = kNoTk;
    // A nonzero return from FindIdInText means the ID was not found in the file.
    if (FindIdInText(text, id, entry.date, entry.type, entry.tk, entry.legend) != 0) {
        m.error("kimbx " + command + ": the ID " + std::to_string(id) + " is not in " + idFile);
        return kExitFile;
    }
    return kExitOk;
}

int WriteId(Session& s, const IdToWrite& entry) {
    s.record.baseline();
    // The factor is sent even when the ID transfer failed, so the record covers both.
    const bool idOk = TransferSensorId(s.link, entry.id);
    const TkWrite tkWrite = TransferTemperatureFactor(s.link, entry.tk);
    s.print(std::to_string(entry.id) + " " +
            IdentityCaption(entry.type, entry.legend, entry.tk, entry.date) + "\n");
    // An ID file with no factor still counts as ok; a factor refused as out of range counts as a
    // failure.
    const bool tkOk = tkWrite == TkWrite::NotGiven || tkWrite == TkWrite::Written;
    HistoryDetails details = {{"id-file", entry.idFile},
                              {"id", idOk ? "written and read back" : "not or wrongly written"}};
    std::optional<int> tkSent; // the factor that went to the sensor
    // tkSent is set only when a factor actually went to the sensor (Written or Failed), so
    // NotGiven and Refused record none.
    switch (tkWrite) {
    case TkWrite::NotGiven:
        details.push_back({"tk", "none in the ID file"});
        break;
    case TkWrite::Written:
        tkSent = entry.tk;
        details.push_back({"tk", "written and read back"});
        break;
    case TkWrite::Failed:
        tkSent = entry.tk;
        details.push_back({"tk", "not or wrongly written"});
        break;
    case TkWrite::Refused:
        details.push_back({"tk", std::to_string(entry.tk) + " out of range (0..255), not sent"});
        break;
    }
    s.record.idTransfer(entry.id, tkSent, idOk && tkOk ? result::kOk : result::kFailed,
                        std::move(details));
    if (!idOk || !tkOk) s.failed(cause::kNotTaken);
    return idOk && tkOk ? kExitOk : kExitSensor;
}

int ReadUpdateInput(const std::string& path, const std::string& command, Messages& m,
                    UpdateInput& input) {
    // The name is checked before the file is loaded, so a wrongly named file is never opened.
    if (!IsUpdateFileName(QString::fromLocal8Bit(path.c_str()))) {
        m.line(_("Fehler: Falsche Datei!!!"));
        m.error("kimbx " + command + ": " + path + ": the name must contain KIMB and end in .hex");
        return kExitFile;
    }
    auto image = std::make_shared<UpdateImage>();
    if (const UpdateFileStatus loaded = LoadUpdateFile(path, *image);
        loaded != UpdateFileStatus::Loaded) {
        m.line(UpdateFileReport(loaded, path));
        m.error("kimbx " + command + ": " + path + ": refused; nothing was sent");
        return kExitFile;
    }
    // What the history keeps of the update: the file, the image as programmed (the bytes of the
    // blocks sent), the blocks, and how many block frames had to be sent again.
    const HexRegion& application = image->application();
    const int blocks = BlockCount(application);
    // The last block can reach past the region's end, so the hash covers at most end - start + 1
    // bytes (end is inclusive).
    const std::size_t programmed = std::min<std::size_t>(
        static_cast<std::size_t>(blocks) * kBlockSize, application.end - application.start + 1);
    const std::string sha256 = Sha256Hex(application.data, programmed);
    const std::string fileName = std::filesystem::path(path).filename().string();
    // input is only filled once the name and the load have both passed.
    input.path = path;
    input.fileName = fileName;
    input.image = std::move(image);
    input.blocks = blocks;
    input.sha256 = sha256;
    return kExitOk;
}

int UpdateSensor(Session& s, const UpdateInput& input, bool inTest) {
    s.record.baseline();
    // Frames that were sent again are frames - reached: sending blocks 0, 1, 1, 2 gives 4 frames
    // and 3 blocks reached, so 1 frame was sent again.
    int frames = 0, reached = 0; // block frames sent, blocks reached
    // Where a failed or cancelled update stopped, and why, for its record and the result.
    HistoryDetails stopped;
    auto stop = [&](int block, const std::string& why) {
        stopped = {{"stopped-at", block < 0 ? std::string("before the first block")
                                            : "block " + std::to_string(block) + " of " +
                                                  std::to_string(input.blocks)},
                   {"stopped", why}};
    };
    auto recordUpdate = [&](const char* outcome) {
        s.record.update(input.fileName, input.sha256, input.blocks, std::max(0, frames - reached),
                        outcome, stopped);
    };
    s.messages.step("entering the boot loader");
    // A sensor left in its boot loader by an update that failed waits there for the next one,
    // listening for the connect byte again once the line has been quiet for a second.
    if (s.inBootLoader) s.sys.Sleep(1500);
    // When a stop caused the failure to enter the boot loader, the record says cancelled, but the
    // unit's cause is still kNoBootLoader.
    if (!s.inBootLoader && EnterUpdateMode(s.link) != UpdateModeResult::Entered) {
        const bool cancelled = StopRequested();
        stop(-1, cancelled ? cause::kInterrupted : cause::kNoBootLoader);
        recordUpdate(cancelled ? result::kCancelled : result::kFailed);
        s.failed(cause::kNoBootLoader);
        return kExitSensor;
    }
    // Set before programming, so an aborted update leaves it true; Connected then skips the
    // release and reports the sensor as in its boot loader.
    s.inBootLoader = true;
    ProgramReport report;
    bool aborting = false;
    report.log = [&s, &aborting, inTest](const std::string& line) {
        // In a test the abort's window lines give way to the unit's cause and its line below.
        if (!(inTest && aborting)) s.link.log(line);
    };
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
    // The programmer polls the same stop count the ports check between frames.
    report.stop = StopRequested;
    report.translateEveryText = true;
    bool cancelled = false;
    report.aborted = [&](UpdateAbort why, int block) {
        aborting = true;
        if (inTest && why != UpdateAbort::NoBootLoader)
            s.messages.line("the update stopped at block " + std::to_string(block) +
                            "; the unit stays in its boot loader until it is tested again");
        switch (why) {
        case UpdateAbort::NoBootLoader:
            stop(block, cause::kNoBootLoader);
            s.failed(cause::kNoBootLoader);
            break;
        case UpdateAbort::BlockRefused:
            stop(block, "the block " + std::to_string(block) + " was refused");
            // The unit's cause is the "stopped" detail that stop has just set.
            s.failed(stopped.back().second);
            break;
        case UpdateAbort::UnknownAnswer:
            // An invalid answer from an adapter the search no longer finds is recorded as kGone
            // instead.
            stop(block, AdapterPresent(s.runtime, s.portId)
                            ? "the block " + std::to_string(block) + " got an invalid answer"
                            : std::string(cause::kGone));
            s.failed(stopped.back().second);
            break;
        // No cause is set here; Connected adds the interrupted cause together with the sensor's
        // state.
        case UpdateAbort::Stopped: // the session names it, with the sensor's state
            stop(block, cause::kInterrupted);
            cancelled = true;
            break;
        }
    };
    const ProgramResult outcome =
        ProgramOnOwnHandle(s.adapter, s.portId, input.image->application(), report);
    s.messages.clearBar();
    // After an abort, inBootLoader stays true and the code is kExitInterrupted only for a stop.
    if (outcome == ProgramResult::Aborted) {
        recordUpdate(cancelled ? result::kCancelled : result::kFailed);
        return cancelled ? kExitInterrupted : kExitSensor;
    }
    // A Failed outcome is recorded as stopping after the last block, because only the end frame
    // was missing.
    if (outcome == ProgramResult::Failed) stop(input.blocks, "the end frame could not be written");
    recordUpdate(outcome == ProgramResult::Succeeded ? result::kOk : result::kFailed);
    s.inBootLoader = false; // the new program runs
    return outcome == ProgramResult::Succeeded ? kExitOk : kExitSensor;
}

} // namespace kimbx::station
