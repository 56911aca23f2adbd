/*
 * Turns history records into their stored and exported forms and builds their parts. A record
 * becomes a cJSON tree through the helpers in the unnamed namespace, with the root owned by a Json
 * handle that deletes it. The tree is then printed as one-line JSON, as an indented array in one
 * piece or item by item, or the record is written as CSV lines whose changes column comes from
 * ChangeLines. Fields and details are read back from JSON only when every item has the expected
 * type and range. Settings fields map to and from the parameter block through BlockFields, and
 * ids, lot IDs and times are made and checked here.
 */
#include "history/record.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QTimeZone>
#include <QUuid>
#include <algorithm>
#include <cjson/cJSON.h>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace kimbx {

namespace {

using Json = std::unique_ptr<cJSON, void (*)(cJSON*)>;

// Only a root goes into such a handle: items added to an object or array belong to it from then on
// and are deleted with it.
Json NewJson(cJSON* item) {
    return Json(item, &cJSON_Delete);
}

// cJSON returns null when printing fails, which gives an empty string; the printed buffer is
// cJSON's and goes back through cJSON_free.
std::string Printed(cJSON* item, bool indented) {
    char* text = indented ? cJSON_Print(item) : cJSON_PrintUnformatted(item);
    if (!text) return {};
    std::string out(text);
    cJSON_free(text);
    return out;
}

// Fields keep their order, and a name given twice gives two keys of that name.
cJSON* FieldsObject(const HistoryFields& fields) {
    cJSON* object = cJSON_CreateObject();
    for (const auto& [name, value] : fields)
        cJSON_AddItemToObject(object, WithoutNul(name).c_str(), cJSON_CreateNumber(value));
    return object;
}

cJSON* DetailsObject(const HistoryDetails& details) {
    cJSON* object = cJSON_CreateObject();
    for (const auto& [key, value] : details)
        cJSON_AddItemToObject(object, WithoutNul(key).c_str(),
                              cJSON_CreateString(WithoutNul(value).c_str()));
    return object;
}

// Keys go in the order the exports list. Every text passes WithoutNul because cJSON reads each as
// a C string and would cut it at an embedded NUL. made takes MadeTime, so the key is filled
// whenever time is.
cJSON* RecordObject(const HistoryRecord& r) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "id", WithoutNul(r.id).c_str());
    cJSON_AddStringToObject(o, "time", WithoutNul(r.time).c_str());
    cJSON_AddStringToObject(o, "station", WithoutNul(r.station).c_str());
    cJSON_AddStringToObject(o, "user", WithoutNul(r.user).c_str());
    cJSON_AddStringToObject(o, "program", WithoutNul(r.program).c_str());
    cJSON_AddStringToObject(o, "port", WithoutNul(r.port).c_str());
    cJSON_AddStringToObject(o, "serial", WithoutNul(r.serial).c_str());
    cJSON_AddNumberToObject(o, "sensor", r.sensor);
    cJSON_AddStringToObject(o, "firmware", WithoutNul(r.firmware).c_str());
    cJSON_AddStringToObject(o, "operation", WithoutNul(r.operation).c_str());
    cJSON_AddStringToObject(o, "result", WithoutNul(r.result).c_str());
    cJSON_AddStringToObject(o, "source", WithoutNul(r.source).c_str());
    cJSON_AddItemToObject(o, "before", FieldsObject(r.before));
    cJSON_AddItemToObject(o, "after", FieldsObject(r.after));
    cJSON_AddItemToObject(o, "details", DetailsObject(r.details));
    cJSON_AddStringToObject(o, "lot", WithoutNul(r.lot).c_str());
    cJSON_AddStringToObject(o, "made", WithoutNul(MadeTime(r)).c_str());
    return o;
}

// The separator goes in only once the result so far is non-empty: {"", "a"} joins to "a", while
// {"a", ""} joins to "a; ".
std::string Joined(const std::vector<std::string>& pieces, const char* separator) {
    std::string out;
    for (const std::string& piece : pieces) {
        if (!out.empty()) out += separator;
        out += piece;
    }
    return out;
}

} // namespace

// Walks the whole std::string, embedded NULs included, and replaces each NUL with the three UTF-8
// bytes of the replacement character the header names; all other bytes pass unchanged, so "a\0b"
// grows from 3 to 5 bytes.
std::string WithoutNul(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\0')
            out += "\xEF\xBF\xBD";
        else
            out += c;
    }
    return out;
}

// toLower gives the form IsRecordId accepts, whatever case the UUID is printed in.
std::string NewRecordId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
}

std::string RecordTimeNow() {
    // A UTC time printed with Qt::ISODateWithMs ends in Z and always has three millisecond digits,
    // which keeps the texts sorting as the times do.
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

// Returns a reference into the record, so the record must outlive the result.
const std::string& MadeTime(const HistoryRecord& record) {
    return record.made.empty() ? record.time : record.made;
}

// Going through NormalRecordTime first reads a zone-less or offset text the same way as there, and
// gives empty for anything unreadable. For example, 06:30:00.123Z shifted by -1500 ms gives
// 06:29:58.623Z.
std::string ShiftedRecordTime(const std::string& time, std::chrono::milliseconds offset) {
    const std::string normal = NormalRecordTime(time);
    if (normal.empty()) return {};
    return QDateTime::fromString(QString::fromStdString(normal), Qt::ISODateWithMs)
        .addMSecs(offset.count())
        .toUTC()
        .toString(Qt::ISODateWithMs)
        .toStdString();
}

// A text without a zone parses as local time and is then taken as UTC instead, so the result does
// not depend on the station's zone. An offset is converted: 08:00:00+02:00 becomes 06:00:00.000Z.
std::string NormalRecordTime(const std::string& iso) {
    QDateTime t = QDateTime::fromString(QString::fromStdString(iso), Qt::ISODateWithMs);
    if (!t.isValid()) return {};
    if (t.timeSpec() == Qt::LocalTime) t = QDateTime(t.date(), t.time(), QTimeZone::utc());
    return t.toUTC().toString(Qt::ISODateWithMs).toStdString();
}

// Exactly 36 characters, with dashes at 8, 13, 18 and 23 and lower-case hex everywhere else; an
// upper-case or braced UUID fails.
bool IsRecordId(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Nine bytes hold the eight hex digits of the 32-bit value plus the terminating NUL, so %08x fills
// the buffer without being cut.
std::string NewLotId() {
    char random[9];
    std::snprintf(random, sizeof random, "%08x", QRandomGenerator::system()->generate());
    return QDateTime::currentDateTimeUtc().toString("yyyyMMdd-HHmmss").toStdString() + "-" + random;
}

bool IsLotId(const std::string& lot) {
    if (lot.empty() || lot.size() > 64) return false;
    return std::all_of(lot.begin(), lot.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || c == ':';
    });
}

std::string LoginName() {
    // The account the process runs as, from the password database: USER and LOGNAME are
    // anybody's to set, and a record names who did it.
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r points entry's strings into this buffer; when the entry does not fit, the call
    // fails and the uid fallback is used.
    char buffer[4096];
    const uid_t uid = geteuid();
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name &&
        *found->pw_name)
        return found->pw_name;
    return "uid " + std::to_string(uid); // an account without a name is still told apart
}

// All other members keep their defaults: sensor -1, the rest empty, made included, so MadeTime
// gives time until a caller sets made.
HistoryRecord NewRecord(const std::string& operation) {
    HistoryRecord r;
    r.id = NewRecordId();
    r.time = RecordTimeNow();
    r.station = QSysInfo::machineHostName().toStdString();
    r.user = LoginName();
    r.operation = operation;
    return r;
}

// One pair per BlockFields entry, in its order, read through FieldValue, so the result carries
// every settings name once, as BlockFromFields requires.
HistoryFields SettingsFields(const ParameterBlock& block) {
    HistoryFields fields;
    for (const NamedField& f : BlockFields())
        fields.emplace_back(f.name, FieldValue(block.data(), f));
    return fields;
}

// Builds into a copy, so a failure at any field leaves block untouched; names that are not in
// BlockFields are never looked at.
bool BlockFromFields(const HistoryFields& fields, ParameterBlock& block) {
    ParameterBlock built = block;
    for (const NamedField& f : BlockFields()) {
        const int* value = nullptr;
        for (const auto& [name, v] : fields) {
            if (name != f.name) continue;
            if (value) return false; // the same field twice: which one holds?
            value = &v;
        }
        // A word field is stored high byte first: 4660 (0x1234) puts 0x12 at offset and 0x34 after
        // it. A byte field takes 0 to 255.
        const int top = f.width == 2 ? 0xFFFF : 0xFF;
        if (!value || *value < 0 || *value > top) return false;
        if (f.width == 2) {
            built[f.offset] = static_cast<std::uint8_t>(*value >> 8);
            built[f.offset + 1] = static_cast<std::uint8_t>(*value & 0xFF);
        } else {
            built[f.offset] = static_cast<std::uint8_t>(*value);
        }
    }
    block = built;
    return true;
}

// scratch only receives the trial build and is then dropped; the check passes only when every
// settings field is there once and in range.
const HistoryFields* HasSettings(const HistoryRecord& record) {
    ParameterBlock scratch{};
    if (BlockFromFields(record.after, scratch)) return &record.after;
    if (BlockFromFields(record.before, scratch)) return &record.before;
    return nullptr;
}

const int* FieldOf(const HistoryFields& fields, const std::string& name) {
    for (const auto& [n, v] : fields)
        if (n == name) return &v;
    return nullptr;
}

// seen holds each name already handled, so a name repeated in before or in after gives at most one
// line, from its first entry. For example, before {a:1, b:2} and after {a:1, b:3, c:4} give "b: 2
// → 3" and "c: → 4".
std::vector<std::string> ChangeLines(const HistoryRecord& record) {
    std::vector<std::string> lines;
    if (record.operation == op::kTest) return lines;
    std::vector<std::string> seen;
    auto once = [&seen](const std::string& name) {
        for (const std::string& s : seen)
            if (s == name) return false;
        seen.push_back(name);
        return true;
    };
    for (const auto& [name, old] : record.before) {
        if (!once(name)) continue;
        const int* now = FieldOf(record.after, name);
        if (!now)
            lines.push_back(name + ": " + std::to_string(old) + " →");
        else if (*now != old)
            lines.push_back(name + ": " + std::to_string(old) + " → " + std::to_string(*now));
    }
    for (const auto& [name, now] : record.after)
        if (once(name)) lines.push_back(name + ": → " + std::to_string(now));
    return lines;
}

std::string FieldsJson(const HistoryFields& fields) {
    const Json object = NewJson(FieldsObject(fields));
    return Printed(object.get(), false);
}

// cJSON_Parse gives null for bad text, and cJSON_IsObject is false for null, so both cases end
// here; fields is replaced only after every item has passed.
bool FieldsFromJson(const std::string& json, HistoryFields& fields) {
    const Json object = NewJson(cJSON_Parse(json.c_str()));
    if (!cJSON_IsObject(object.get())) return false;
    HistoryFields read;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, object.get()) {
        if (!cJSON_IsNumber(item) || !item->string) return false;
        const double v = item->valuedouble;
        // Only whole numbers within int are taken: 1.5 or 3e9 fails the whole read rather than
        // being rounded or cut. Duplicate keys are kept, in order.
        if (v != std::trunc(v) || v < INT_MIN || v > INT_MAX) return false;
        read.emplace_back(item->string, static_cast<int>(v));
    }
    fields = std::move(read);
    return true;
}

std::string DetailsJson(const HistoryDetails& details) {
    const Json object = NewJson(DetailsObject(details));
    return Printed(object.get(), false);
}

// As in FieldsFromJson, a number or nested value among the details fails the whole read, and
// details is left as it was.
bool DetailsFromJson(const std::string& json, HistoryDetails& details) {
    const Json object = NewJson(cJSON_Parse(json.c_str()));
    if (!cJSON_IsObject(object.get())) return false;
    HistoryDetails read;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, object.get()) {
        if (!cJSON_IsString(item) || !item->string) return false;
        read.emplace_back(item->string, item->valuestring);
    }
    details = std::move(read);
    return true;
}

std::string RecordJson(const HistoryRecord& record) {
    const Json object = NewJson(RecordObject(record));
    return Printed(object.get(), false);
}

// Printed indented, unlike RecordJson's single line; an empty list prints as an empty array.
std::string RecordsJson(const std::vector<HistoryRecord>& records) {
    const Json list = NewJson(cJSON_CreateArray());
    for (const HistoryRecord& r : records) cJSON_AddItemToArray(list.get(), RecordObject(r));
    return Printed(list.get(), true);
}

std::string JsonArrayStart() {
    return "[";
}

std::string JsonArrayItem(const HistoryRecord& record, bool first) {
    // The record as cJSON prints it inside an indented array: its text in a list of one.
    const Json list = NewJson(cJSON_CreateArray());
    cJSON_AddItemToArray(list.get(), RecordObject(record));
    const std::string one = Printed(list.get(), true);
    // Cutting the first and last character drops the one-item list's brackets. Every item after
    // the first gets a ", " in front, so that start, items and end join into one array text.
    const std::string item = one.size() >= 2 ? one.substr(1, one.size() - 2) : std::string();
    return first ? item : ", " + item;
}

std::string JsonArrayEnd() {
    return "]";
}

// A field without a comma, quote, CR or LF passes as it is. Otherwise it is enclosed in quotes,
// with each quote doubled: say "hi" becomes "say ""hi""".
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

std::string CsvHeader() {
    return "id,time,station,user,program,port,serial,sensor,firmware,operation,result,"
           "source,changes,details,lot,made\r\n";
}

// The 16 columns follow CsvHeader's order. Changes and details each become one text joined by ";
// ", and CsvField quotes any column that holds a separator or a line break.
std::string RecordCsvLine(const HistoryRecord& r) {
    std::vector<std::string> details;
    for (const auto& [key, value] : r.details) details.push_back(key + ": " + value);
    const std::string columns[] = {r.id,
                                   r.time,
                                   r.station,
                                   r.user,
                                   r.program,
                                   r.port,
                                   r.serial,
                                   std::to_string(r.sensor),
                                   r.firmware,
                                   r.operation,
                                   r.result,
                                   r.source,
                                   Joined(ChangeLines(r), "; "),
                                   Joined(details, "; "),
                                   r.lot,
                                   MadeTime(r)};
    std::string line;
    bool first = true;
    for (const std::string& column : columns) {
        if (!first) line += ',';
        first = false;
        line += CsvField(column);
    }
    return line + "\r\n";
}

// No records gives the header line alone.
std::string RecordsCsv(const std::vector<HistoryRecord>& records) {
    std::string csv = CsvHeader();
    for (const HistoryRecord& r : records) csv += RecordCsvLine(r);
    return csv;
}

} // namespace kimbx
