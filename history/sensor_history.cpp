/*
 * SensorHistory turns each operation on one sensor into a history record. make() stamps every
 * record with the program, the adapter's port and serial, the sensor's ID and firmware and the
 * lot, and write() appends the location, notes the id and hands the record to the writer or,
 * without one, to the History. Three caches of the current sensor are shared across calls: the
 * settings as last read, the settings as last recorded, and single EEPROM bytes last seen by
 * address. connected() and readout() clear them when another sensor ID answers. The operations
 * that change settings update them after building their record, so that record's before holds the
 * old values and the next record's before holds the new ones.
 */
#include "history/sensor_history.h"

#include "params/display.h"

#include <QCryptographicHash>

namespace kimbx {

// writer_ stays empty here, so write() always goes to history_.
SensorHistory::SensorHistory(History& history, std::string program)
    : history_(&history), program_(std::move(program)) {}

// history_ stays null: every record goes to writer_.
SensorHistory::SensorHistory(Writer writer, std::string program)
    : program_(std::move(program)), writer_(std::move(writer)) {}

void SensorHistory::setAdapter(std::uint32_t portId, const std::string& serial) {
    // The port ID is kept as its decimal text, e.g. 3 becomes "3".
    port_ = std::to_string(portId);
    serial_ = serial;
}

bool SensorHistory::setLot(std::string lot) {
    // An empty lot is taken unchecked and means outside a lot.
    if (!lot.empty() && !IsLotId(lot)) return false;
    lot_ = std::move(lot);
    return true;
}

// The adapter, lot and location stay; only what belongs to the sensor goes.
void SensorHistory::forgetSensor() {
    sensor_ = -1;
    firmware_.clear();
    lastRead_.reset();
    lastRecorded_.reset();
    bytes_.clear();
}

HistoryRecord SensorHistory::newRecord(const char* operation) const {
    HistoryRecord r = make(operation);
    if (!location_.empty()) r.details.push_back({"location", location_});
    return r;
}

// The location is left out here because write() appends it; a record made here and passed to
// write() carries it once.
HistoryRecord SensorHistory::make(const char* operation) const {
    HistoryRecord r = NewRecord(operation);
    r.program = program_;
    r.port = port_;
    r.serial = serial_;
    r.sensor = sensor_;
    r.firmware = firmware_;
    r.lot = lot_;
    return r;
}

void SensorHistory::write(HistoryRecord record, Write rule) {
    if (!location_.empty()) record.details.push_back({"location", location_});
    // The id is noted before the hand-over, whichever way the record goes.
    lastId_ = record.id;
    if (writer_)
        writer_(std::move(record), rule);
    else if (rule == Write::UnlessUnchanged)
        history_->recordUnlessUnchanged(std::move(record));
    else
        history_->record(std::move(record));
}

void SensorHistory::connected(const Identity& who) {
    // The same ID answering again keeps its caches, so a reconnect records no fresh readout.
    if (sensor_ != who.id) {
        lastRecorded_.reset(); // another sensor: its own last record counts
        lastRead_.reset();
        bytes_.clear();
    }
    sensor_ = who.id;
    firmware_ = VersionText(who.firmware);
    HistoryRecord r = make(op::kConnect);
    r.result = result::kOk;
    r.after = {{"id", who.id}, {"firmware", who.firmware}, {"required", who.required}};
    write(std::move(r));
}

void SensorHistory::connectFailed(const std::string& reason) {
    HistoryRecord r = make(op::kConnect);
    // A failed connect names no sensor; sensor_ and firmware_ themselves stay as they were.
    r.sensor = -1;
    r.firmware.clear();
    r.result = result::kFailed;
    r.details = {{"reason", reason}};
    write(std::move(r));
}

void SensorHistory::readout(const std::uint8_t* answer75) {
    const ReadoutAnswer a = DecodeReadout(answer75);
    if (sensor_ != a.hwid) {
        lastRecorded_.reset();
        bytes_.clear();
    }
    sensor_ = a.hwid;
    firmware_ = VersionText(a.version);
    ParameterBlock block{};
    // answer75 must hold at least block.size() bytes: that many are copied.
    std::copy(answer75, answer75 + block.size(), block.begin());
    lastRead_ = block;
    for (int i = 0; i < static_cast<int>(block.size()); ++i)
        bytes_[i] = block[static_cast<std::size_t>(i)];
    if (!lastRecorded_) {
        // What the history itself last holds of this sensor (another station, an earlier run)
        // is for the store to compare: the readout is recorded unless it holds these settings.
        HistoryRecord r = make(op::kReadout);
        r.result = result::kOk;
        r.after = SettingsFields(block);
        lastRecorded_ = block;
        write(std::move(r), Write::UnlessUnchanged);
    } else if (*lastRecorded_ != block) {
        recordReadout(block);
    }
}

void SensorHistory::recordReadout(const ParameterBlock& block) {
    HistoryRecord r = make(op::kReadout);
    r.result = result::kOk;
    // The before fields appear only when this object has recorded the sensor's settings before.
    if (lastRecorded_) r.before = SettingsFields(*lastRecorded_);
    r.after = SettingsFields(block);
    lastRecorded_ = block;
    write(std::move(r));
}

std::optional<int> SensorHistory::knownByte(int address) const {
    const auto it = bytes_.find(address);
    if (it == bytes_.end()) return std::nullopt;
    return it->second;
}

void SensorHistory::byteSeen(int address, int value) {
    bytes_[address] = value;
}

void SensorHistory::baseline() {
    // Example: read block A, last recorded B: a readout record of A is written with before B. Read
    // A, recorded A: nothing. Nothing read yet: nothing.
    if (lastRead_ && (!lastRecorded_ || *lastRecorded_ != *lastRead_)) recordReadout(*lastRead_);
}

namespace {

std::string BlockHex(const ParameterBlock& block) {
    // Upper-case pairs separated by single spaces, e.g. bytes 10 and 255 give "0A FF".
    static const char* const kDigits = "0123456789ABCDEF";
    std::string hex;
    for (std::uint8_t b : block) {
        if (!hex.empty()) hex += ' ';
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

} // namespace

void SensorHistory::sent(const ParameterBlock& sentBlock,
                         const std::optional<ParameterBlock>& after, const char* resultText,
                         const std::vector<std::string>& differences, const std::string& source,
                         HistoryDetails more) {
    // A non-empty source marks the send as a restore of that recorded state.
    HistoryRecord r = make(source.empty() ? op::kSend : op::kRestore);
    r.result = resultText;
    r.source = source;
    // Before is the settings as last read, while calibration() uses the last recorded ones.
    if (lastRead_) r.before = SettingsFields(*lastRead_);
    // After is only what the sensor was read to hold: a block that was tried but not confirmed
    // is no state the sensor can be said to have had.
    if (after) r.after = SettingsFields(*after);
    if (!after) r.details.push_back({"sent", "the sensor's state after it is not known"});
    r.details.push_back({"block", BlockHex(sentBlock)});
    // "verified" only when the block was read back and no address differed; otherwise "sent".
    r.details.push_back(
        {"addresses", differences.empty() && after ? "0-23 verified" : "0-23 sent"});
    for (const std::string& d : differences) r.details.push_back({"difference", d});
    for (auto& d : more) r.details.push_back(std::move(d));
    // The caches change after before was filled in, so the record keeps the old settings as
    // before.
    settingsNow(after);
    write(std::move(r));
}

void SensorHistory::compared(const std::string& file, const std::string& sha256,
                             const std::vector<std::string>& differences) {
    HistoryRecord r = make(op::kDiff);
    r.result = differences.empty() ? result::kOk : result::kDiffers;
    r.details = {{"settings-file", file}, {"sha256", sha256}};
    std::string fields;
    // Differences are joined with "; ", e.g. {"a", "b"} gives "a; b".
    for (const std::string& d : differences) fields += (fields.empty() ? "" : "; ") + d;
    r.details.push_back({"differences", differences.empty() ? "none" : fields});
    write(std::move(r));
}

void SensorHistory::calibration(const std::string& kind, const std::optional<ParameterBlock>& after,
                                const char* resultText, HistoryDetails details) {
    HistoryRecord r = make(op::kCalibration);
    r.result = resultText;
    if (lastRecorded_) r.before = SettingsFields(*lastRecorded_);
    if (after) r.after = SettingsFields(*after);
    settingsNow(after);
    r.details.push_back({"kind", kind});
    for (auto& d : details) r.details.push_back(std::move(d));
    write(std::move(r));
}

void SensorHistory::settingsNow(const std::optional<ParameterBlock>& after) {
    // The bytes a later EEPROM write names as its old values are those the sensor holds now;
    // after a transfer that was not read back, they are not known.
    for (int i = 0; i < static_cast<int>(ParameterBlock{}.size()); ++i)
        if (after)
            bytes_[i] = (*after)[static_cast<std::size_t>(i)];
        else
            bytes_.erase(i);
    // Without a read-back, lastRead_ and lastRecorded_ keep the settings from before the transfer.
    if (after) {
        lastRead_ = after;
        lastRecorded_ = after;
    }
}

void SensorHistory::eepromWrite(int address, int value, bool verified, const char* resultText) {
    HistoryRecord r = make(op::kEepromWrite);
    r.result = resultText;
    // The old value is named only when this byte was seen since the sensor was last identified.
    if (const std::optional<int> old = knownByte(address))
        r.before = {{"address", address}, {"value", *old}};
    r.after = {{"address", address}, {"value", value}};
    r.details = {{"read-back", verified ? "yes" : "no"}};
    // resultText is compared by content, not by pointer, so any text equal to "ok" counts.
    if (std::string(resultText) == result::kOk) {
        byteSeen(address, value);
        // Only addresses 0 to 23 fall within the block kept in lastRead_.
        if (address < 24 && lastRead_) {
            (*lastRead_)[static_cast<std::size_t>(address)] = static_cast<std::uint8_t>(value);
            lastRecorded_ = lastRead_; // the record's after holds the new byte
        }
    }
    write(std::move(r));
}

void SensorHistory::idTransfer(int newId, std::optional<int> tk, const char* resultText,
                               HistoryDetails details) {
    HistoryRecord r = make(op::kIdTransfer);
    r.result = resultText;
    // Before names the ID the sensor had until this transfer.
    r.before = {{"id", sensor_}};
    if (const std::optional<int> oldTk = knownByte(23)) r.before.push_back({"tk", *oldTk});
    r.after = {{"id", newId}};
    if (tk) r.after.push_back({"tk", *tk});
    r.details = std::move(details);
    write(std::move(r));
    // The record is written under the old ID; only a transfer that succeeded moves later records
    // to the new one.
    if (std::string(resultText) != result::kOk) return;
    // The sensor answers with its new ID from now on: later records name it. The factor written
    // is what byte 23 holds now, so that the next change records it as its old value.
    sensor_ = newId;
    if (tk) {
        byteSeen(23, *tk);
        if (lastRead_) (*lastRead_)[23] = static_cast<std::uint8_t>(*tk);
        if (lastRecorded_) (*lastRecorded_)[23] = static_cast<std::uint8_t>(*tk);
    }
}

void SensorHistory::update(const std::string& file, const std::string& sha256, int blocks,
                           int repeats, const char* resultText, HistoryDetails more) {
    HistoryRecord r = make(op::kUpdate);
    r.result = resultText;
    r.details = {{"file", file},
                 {"sha256", sha256},
                 {"blocks", std::to_string(blocks)},
                 {"repeats", std::to_string(repeats)}};
    for (auto& d : more) r.details.push_back(std::move(d));
    write(std::move(r));
}

// Qt's hex output is lower case, e.g. 64 hex digits for any input.
std::string Sha256Hex(const std::uint8_t* data, std::size_t n) {
    return QCryptographicHash::hash(
               QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(n)),
               QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

} // namespace kimbx
