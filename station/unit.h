// A unit of a station: one adapter, the sensor behind it, the session that talks to it, what it
// prints and what it records, and the operations the commands and the end-of-line test run on
// it. Plain C++ on the link; the command line and the station window are front ends over it.
#pragma once

#include "history/history.h"
#include "history/sensor_history.h"
#include "link/session.h"
#include "params/parameter_block.h"
#include "platform/file_io.h"
#include "runtime/runtime.h"
#include "station/board.h"
#include "station/exit_codes.h"
#include "station/stop.h"
#include "update/update_file.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kimbx::station {

// The lines of a text (a last line break ends the last line).
std::vector<std::string> Lines(const std::string& text);

// Messages on standard error; the progress bar only when standard error is a terminal. A port
// of a station writes through the station's board, its lines headed by the port's name.
class Messages {
public:
    Messages() : terminal_(::isatty(STDERR_FILENO) == 1) {}
    Messages(Board& board, std::size_t slot, std::string name)
        : terminal_(false), board_(&board), slot_(slot), name_(std::move(name)) {}
    // Every line handed to `sink` (a window's message line), no progress bar.
    explicit Messages(std::function<void(const std::string&)> sink)
        : terminal_(false), sink_(std::move(sink)) {}

    void line(const std::string& text) {
        if (sink_) {
            sink_(text);
            return;
        }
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
    std::function<void(const std::string&)> sink_;
};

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
    Session(Runtime& runtime, const UnitPort& port, bool beVerbose, Messages& messages,
            SensorHistory& record)
        : messages(messages), record(record), runtime(runtime),
          sys(runtime.clock, runtime.trace.get()), adapter(*runtime.ftdi, sys), portId(port.portId),
          serial(port.serial), verbose(beVerbose),
          link(
              adapter, handle, portId, [this](const std::string& l) { this->messages.line(l); },
              this->verbose, {}, StopRequested) {}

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
std::vector<UnitPort> FindPorts(Runtime& runtime);
// Whether the location a comes before b on the bus: their numbers compared as numbers, so that
// 1-2.10 follows 1-2.9 and sim-10 follows sim-9; a port without a location comes last.
bool LocationBefore(const std::string& a, const std::string& b);
// The ports in the order of their locations (a fixture's slots as they are laid out).
void SortByLocation(std::vector<UnitPort>& ports);
// The search still finds the adapter with this port ID.
bool AdapterPresent(Runtime& runtime, std::uint32_t portId);
// "7 at 1-2.3, 8 at 1-2.4", or "none".
std::string PresentPorts(const std::vector<UnitPort>& ports);

// The session's connect, the work and the release, on the adapter of the session: connects as
// the window does, runs the work, and returns the sensor to its operating mode (unless it waits
// in its boot loader); the adapter is closed at the end. identified: called once the sensor
// told its identity.
int Connected(Session& s, const std::function<int(Session&)>& work,
              const std::function<void(Session&)>& identified);
// Connects again within the work (after an update: the new program): the identity, the readout
// and the version. True when all three answered; the cause is set otherwise.
bool Reconnect(Session& s);

// What this run records: the history's store and the recorder of the sensor it talks to. An
// outage of the store is told on standard error with the store's own reason.
struct Recording {
    // location: the history's store; readOnly: the run only reads the history (kimbx
    // history), which it never writes then.
    Recording(const std::string& location, Messages& m, bool readOnly = false);

    void warn(const std::string& line);
    // Records that neither the store nor the spool took are lost when kimbx ends: said so, and
    // the run's exit code says so too (kExitNotRecorded, unless a worse one stands already).
    int reportLost(int code);

    Messages& messages;
    History history;
    SensorHistory sensor;
};

// ---------------------------------------------------------------- files of the operations

std::string ReadFailure(FileRead r);

// The settings file of write and diff, read and checked whole before the sensor is touched.
struct SettingsInput {
    ParameterBlock bytes{}; // bytes 8-17 and 23 as the file holds them
    std::string path;       // as given
    std::string sha256;     // of the bytes read, for the records
};

// A file with a problem (CheckSettingsFile) is refused: one line per problem, naming the file,
// the line and the key, and nothing is sent. announce: the file's version is named, as the
// window names it.
int ReadSettingsInput(const std::string& path, const std::string& command, Messages& m,
                      SettingsInput& input, bool announce = true);
// The bytes a settings file holds: 8-17 and 23.
bool HeldBySettingsFile(int index);
// The sensor's block with the file's bytes, as the window's controls hold it after loading the
// file; every value the controls take otherwise is reported.
ParameterBlock BlockToSend(const ParameterBlock& sensor, const SettingsInput& file, Messages& m);

// ---------------------------------------------------------------- operations

// The verified send of write and restore, recorded in the history with what the sensor held
// afterwards (a restore names the record it came from). after: what the sensor held then.
int SendBlock(Session& s, const ParameterBlock& block, const std::string& command,
              const std::string& source, HistoryDetails more = {},
              std::optional<ParameterBlock>* after = nullptr);

// An ID and its entry of the ID file.
struct IdToWrite {
    int id = 0;
    int tk = -1; // kNoTk when the file gives none
    std::string date, type, legend;
    std::string idFile; // as given
};
// The ID's entry of the ID file; kExitFile with the message when the file cannot be read or
// lacks the ID.
int ReadIdEntry(const std::string& idFile, int id, const std::string& command, Messages& m,
                IdToWrite& entry);
// The ID transfer: the ID and the TK the file gives for it, written and read back, recorded.
int WriteId(Session& s, const IdToWrite& entry);

// A firmware image, checked whole before the sensor is touched.
struct UpdateInput {
    std::string path;
    std::string fileName;
    std::shared_ptr<UpdateImage> image; // shared by every port of a station, only read
    int blocks = 0;
    std::string sha256; // of the image as programmed
};
int ReadUpdateInput(const std::string& path, const std::string& command, Messages& m,
                    UpdateInput& input);
// The update through the boot loader, recorded; the sensor runs its new program after it.
// inTest: the end-of-line test's firmware step, whose lines a script reads: an abort says in
// the unit's own words where the unit stands, not in the window's log lines.
int UpdateSensor(Session& s, const UpdateInput& input, bool inTest = false);

} // namespace kimbx::station
