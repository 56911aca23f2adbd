// One entry of the sensor history: a fact about an operation done to a sensor, written once
// and never changed. Who and where (station, user, front end, adapter), which sensor (ID,
// firmware), what (operation, result), and the sensor's state around it as named integer
// fields: the settings as the parameter block's field names (BlockFields), or the fields of
// other operations (address/value of an EEPROM write, id/tk of an ID transfer). Details hold
// whatever else tells the story (file, sha256, blocks, repeats, per-address results).
//
// Times are UTC in ISO 8601 with milliseconds ("2026-12-13T06:30:00.123Z"), so that their text
// sorts as the times do. Ids are UUIDs in lower case without braces; a record keeps its id on
// every way it travels (spool, shared store), which makes writing it twice harmless.
//
// A lot groups the records of one production run: a station that sets up many sensors at once
// gives every record of that run the same lot ID; a record made outside a lot has none (empty).
//
// A record's time is its station's clock's. On a plant's shared server the stations' clocks
// differ, so a record also carries when it was made on the server's clock (made): its time
// corrected by the offset between the two clocks that the station last measured. The history is
// ordered by it, so that a record which waited in a station's spool, or one from a station whose
// clock is off, still takes its place among the records of the others. made is empty when it is
// the record's own time (a station's own file has one clock, and so has a station that never
// learnt the server's offset); MadeTime() gives it either way.
//
// Exports: JSON with the keys id, time, station, user, program, port, serial, sensor,
// firmware, operation, result, source, before, after (objects field: value, in the record's
// order), details (object key: text), lot and made (MadeTime); CSV per RFC 4180 in UTF-8 with a
// header line, CRLF line ends, and a field quoted whenever it holds a comma, a quote or a line
// break. The lot and then the made time came last to both, so that readers of the earlier
// exports find their columns where they were.
#pragma once

#include "params/parameter_block.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kimbx {

// Named integer fields in their order (settings: BlockFields() order).
using HistoryFields = std::vector<std::pair<std::string, int>>;
// Named texts in their order.
using HistoryDetails = std::vector<std::pair<std::string, std::string>>;

// The operations and results a record names.
namespace op {
inline constexpr const char* kConnect = "connect";
inline constexpr const char* kReadout = "readout";
inline constexpr const char* kSend = "send";
inline constexpr const char* kRestore = "restore";
inline constexpr const char* kCalibration = "calibration";
inline constexpr const char* kEepromWrite = "eeprom-write";
inline constexpr const char* kIdTransfer = "id-transfer";
inline constexpr const char* kUpdate = "update";
inline constexpr const char* kDiff = "diff"; // the settings compared with a settings file
// An end-of-line test: the settings it read at its end are its after; it changes none itself.
inline constexpr const char* kTest = "test";
} // namespace op
namespace result {
inline constexpr const char* kOk = "ok";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kDiffers = "differs"; // a diff that found a field differing
} // namespace result

struct HistoryRecord {
    std::string id;        // UUID, lower case, no braces
    std::string time;      // UTC, "2026-12-13T06:30:00.123Z"
    std::string station;   // host name
    std::string user;      // login name
    std::string program;   // "KIMBX-Manager 2.50.1", "kimbx 2.50.1"
    std::string port;      // the adapter's port ID, decimal
    std::string serial;    // the adapter's USB serial number, may be empty
    int sensor = -1;       // sensor ID, -1 when unknown
    std::string firmware;  // "V2.5", may be empty
    std::string operation; // op::k...
    std::string result;    // result::k...
    std::string source;    // a restore: the id of the record it took its settings from
    HistoryFields before;
    HistoryFields after;
    HistoryDetails details;
    std::string lot; // the run's lot ID (IsLotId), empty outside a lot
    // When it was made on the shared server's clock (UTC, as time), empty when that is time
    // itself. Last, so that the records written member by member before it came still are.
    std::string made;

    bool operator==(const HistoryRecord&) const = default;
};

// A record of the operation with a fresh id, the current UTC time, this host's name and the
// login name of the user running the program; everything else is left to the caller.
HistoryRecord NewRecord(const std::string& operation);
// The time the record was made at on the server's clock: made, or time when it has none.
const std::string& MadeTime(const HistoryRecord& record);
// A record time moved by the offset (the same form; empty when time is no record time).
std::string ShiftedRecordTime(const std::string& time, std::chrono::milliseconds offset);
// A fresh UUID as a record id.
std::string NewRecordId();
// The current UTC time as a record time.
std::string RecordTimeNow();
// A time in any ISO 8601 form with a zone (or UTC) written as a record time; empty when the
// text is no such time.
std::string NormalRecordTime(const std::string& iso);
// True when the text is a UUID as a record id holds it (lower case, no braces).
bool IsRecordId(const std::string& id);
// A fresh lot ID: the UTC time to the second and 32 random bits in hex,
// "20261213-201503-3f9a2c07", so that lots sort by their start and two stations starting a lot
// in the same second still get different ones.
std::string NewLotId();
// True when the text may be a lot ID: 1 to 64 letters, digits, '-', '_', '.' or ':' (a lot
// number typed from another system's papers as well as NewLotId's).
bool IsLotId(const std::string& lot);
// The login name: USER or LOGNAME from the environment, else the password database's name of
// the real user, else empty.
std::string LoginName();

// The text as a record's JSON holds it: a JSON text cannot hold a NUL as cJSON takes it, so
// U+FFFD stands in its place, as in the stores' own columns.
std::string WithoutNul(const std::string& text);

// The parameter block's 19 fields by name, in byte order.
HistoryFields SettingsFields(const ParameterBlock& block);
// The block from the 19 named settings fields (other fields are ignored). True only when every
// one is there once and within its byte or word; block is left as it was otherwise.
bool BlockFromFields(const HistoryFields& fields, ParameterBlock& block);
// The settings state a restore of the record would take: after when it holds all settings,
// else before when that does, else none (nullptr).
const HistoryFields* HasSettings(const HistoryRecord& record);
// The value of the first field of that name, or nullptr.
const int* FieldOf(const HistoryFields& fields, const std::string& name);

// "field: old → new" for each field whose value differs between before and after, in before's
// order followed by fields only after has; "field: → new" when before lacks the field,
// "field: old →" when after lacks it. Equal fields give no line, and a test (which only reads the
// settings it keeps as after) none at all.
std::vector<std::string> ChangeLines(const HistoryRecord& record);

// Fields and details as JSON objects (keys in order), and back. Reading back is false for
// text that is no such object (a non-integer or out-of-range number, a non-text detail).
std::string FieldsJson(const HistoryFields& fields);
bool FieldsFromJson(const std::string& json, HistoryFields& fields);
std::string DetailsJson(const HistoryDetails& details);
bool DetailsFromJson(const std::string& json, HistoryDetails& details);

// The record as one JSON object on one line; a list as a JSON array, indented.
std::string RecordJson(const HistoryRecord& record);
std::string RecordsJson(const std::vector<HistoryRecord>& records);

// The list as CSV: the header line, then a line per record with the columns id, time, station,
// user, program, port, serial, sensor, firmware, operation, result, source, changes (the
// change lines joined by "; "), details ("key: value" joined by "; "), lot and made
// (MadeTime).
std::string RecordsCsv(const std::vector<HistoryRecord>& records);
// The CSV's header line and one record's line (CRLF ended), for writing record by record.
std::string CsvHeader();
std::string RecordCsvLine(const HistoryRecord& record);
// RecordsJson written record by record: JsonArrayStart(), then JsonArrayItem() for each, then
// JsonArrayEnd(); the text is RecordsJson's of the same records.
std::string JsonArrayStart();
std::string JsonArrayItem(const HistoryRecord& record, bool first);
std::string JsonArrayEnd();
// One CSV field, quoted when it holds a comma, a quote, CR or LF (quotes doubled).
std::string CsvField(const std::string& text);

} // namespace kimbx
