// What a front end records of the sensor it works with. It knows who and where (the program,
// the adapter's port ID and serial number), the sensor as last seen (ID and firmware) and its
// settings as last read, and turns each finished operation into one record of the history.
//
// Readouts are recorded only when the settings differ from the sensor's last recorded ones, so
// that polling and the data logger do not flood the history. Before every change (send,
// restore, calibration, EEPROM write, ID transfer, update) baseline() makes sure that the
// settings as last read are in the history, so that there is always a state to go back to.
//
// Recording never stands in the device's way: History::record does not throw and spools what
// its store does not take; nothing here changes an operation's result.
#pragma once

#include "history/history.h"
#include "history/record.h"
#include "link/session.h"
#include "params/parameter_block.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kimbx {

class SensorHistory {
public:
    // How a finished record is to be written.
    enum class Write {
        Always,
        // A readout of a sensor whose last recorded settings this object does not know: written
        // only when they differ from the sensor's last settings in the store (see
        // History::recordUnlessUnchanged).
        UnlessUnchanged,
    };
    using Writer = std::function<void(HistoryRecord, Write)>;

    // program: the front end and its version, e.g. "KIMBX-Manager 2.50.1". Records go straight
    // into the history.
    SensorHistory(History& history, std::string program);
    // Records are handed to writer: a window hands them over once its operation has ended, to
    // a store on a thread of its own, so that no device operation waits for the store and this
    // object never asks it anything.
    SensorHistory(Writer writer, std::string program);

    // Records go to another store from now on: the sensor, its settings as last read and the
    // adapter stay known; what the other store last recorded of the sensor does not.
    void storeChanged() { lastRecorded_.reset(); }

    // The adapter the next records name.
    void setAdapter(std::uint32_t portId, const std::string& serial);
    // Forget the sensor (a new port, another sensor may be connected).
    void forgetSensor();
    // The lot every record made from now on carries (empty: outside a lot). A text that is no
    // lot ID (IsLotId) is refused and the lot stays as it was; false then.
    bool setLot(std::string lot);
    const std::string& lot() const { return lot_; }
    // Where the adapter sits on the bus (a station's slot, "1-2.3"): every record made from now
    // on carries it as its detail "location" (empty: none).
    void setLocation(std::string location) { location_ = std::move(location); }

    // The connect's identity answer: the sensor records name from now on. Records "connect".
    void connected(const Identity& who);
    // A connect that got no valid identity.
    void connectFailed(const std::string& reason);
    // A valid readout's settings (and the sensor's ID and firmware from its answer): recorded
    // as "readout" only when they differ from the sensor's last recorded settings.
    void readout(const std::uint8_t* answer75);
    // The settings as last read, and the EEPROM bytes last seen by this program (readouts,
    // reads and writes of single bytes).
    const std::optional<ParameterBlock>& lastRead() const { return lastRead_; }
    std::optional<int> knownByte(int address) const;
    void byteSeen(int address, int value);
    // The settings as last read are the sensor's last recorded ones (a readout record if not).
    void baseline();

    // A send of the settings or a restore of a recorded state: what was sent, what the sensor
    // held afterwards (its final readout; none when the transfer failed), the differences per
    // address ("Adr:%d Send:%d Read:%d"), and for a restore the record it came from.
    // More details (the settings file it came from and its SHA-256) follow the send's own.
    void sent(const ParameterBlock& sentBlock, const std::optional<ParameterBlock>& after,
              const char* resultText, const std::vector<std::string>& differences,
              const std::string& source = {}, HistoryDetails more = {});
    // The settings as last read compared with a settings file ("diff"): its name and SHA-256,
    // and each field that differs as "field: sensor S, file F". Result "ok" when none does,
    // "differs" when one does.
    void compared(const std::string& file, const std::string& sha256,
                  const std::vector<std::string>& differences);
    // A calibration: its kind ("reference-lower", "reference-upper", "reference",
    // "gain", "delay"), the settings after it as read back, and what else tells the story
    // (reference values, the delay table, the choice).
    void calibration(const std::string& kind, const std::optional<ParameterBlock>& after,
                     const char* resultText, HistoryDetails details = {});
    // One EEPROM byte written (old value as last seen, if known).
    void eepromWrite(int address, int value, bool verified, const char* resultText);
    // An ID (and the ID file's temperature factor) written.
    void idTransfer(int newId, std::optional<int> tk, const char* resultText,
                    HistoryDetails details = {});
    // A firmware update: the file, the SHA-256 of the image as programmed, blocks, repeats.
    // More details (where a failed or cancelled update stopped, and why) follow.
    void update(const std::string& file, const std::string& sha256, int blocks, int repeats,
                const char* resultText, HistoryDetails more = {});

    // A record of the operation naming the program, the adapter, the sensor, its firmware, the
    // lot and the location, for the caller to complete and write itself.
    HistoryRecord newRecord(const char* operation) const;
    // The id of the last record written by this object (empty before the first).
    const std::string& lastRecordId() const { return lastId_; }
    int sensorId() const { return sensor_; }
    // The sensor's firmware as last seen ("V1.3"; empty when unknown).
    const std::string& firmware() const { return firmware_; }

private:
    HistoryRecord make(const char* operation) const;
    // A readout record of these settings, which become the last recorded ones.
    void recordReadout(const ParameterBlock& block);
    // What the sensor holds after a transfer of settings: the block read back, or not known.
    void settingsNow(const std::optional<ParameterBlock>& after);
    void write(HistoryRecord record, Write rule = Write::Always);

    History* history_ = nullptr; // without a writer
    std::string program_;
    std::string port_, serial_;
    std::string lot_;
    std::string location_;
    int sensor_ = -1;
    std::string firmware_;
    std::optional<ParameterBlock> lastRead_;
    std::optional<ParameterBlock> lastRecorded_; // of sensor_, as this object knows it
    std::map<int, int> bytes_;
    std::string lastId_;
    Writer writer_;
};

// The SHA-256 of the bytes, in lower-case hex.
std::string Sha256Hex(const std::uint8_t* data, std::size_t n);

} // namespace kimbx
