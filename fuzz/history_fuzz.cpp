// libFuzzer target for the sensor history's own readers and forms. The first byte chooses:
//   0: a record made of the input (any bytes in its texts, any names and numbers in its fields):
//      its JSON form reads back with cJSON as the record, its CSV form with an RFC 4180 reader,
//      and its field lists and details as a store writes them read back through the store's
//      reader;
//   1: the input as a stored field list and as stored details: the store's fast reader reads
//      what FieldsFromJson and DetailsFromJson read;
//   2: the input as a store location (--history, KIMBX_HISTORY, the window's setting), a
//      PostgreSQL URL, a record time (--since), a record id and a lot ID (--lot);
//   3: a PostgreSQL URL with a password made of the input's pieces: neither the store's name for
//      the log nor the parser's error repeats the password.
#include "fuzz/fuzz_support.h"
#include "history/record.h"
#include "history/store.h"

#include <cjson/cJSON.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using kimbx::WithoutNul;

std::string Text(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    FUZZ_CHECK(cJSON_IsString(item));
    return item->valuestring;
}

void CheckFields(const cJSON* object, const kimbx::HistoryFields& fields) {
    FUZZ_CHECK(cJSON_IsObject(object));
    const cJSON* item = object->child;
    for (const auto& [name, value] : fields) {
        FUZZ_CHECK(item != nullptr && cJSON_IsNumber(item));
        FUZZ_CHECK(item->string == WithoutNul(name) && item->valuedouble == value);
        item = item->next;
    }
    FUZZ_CHECK(item == nullptr);
}

// RFC 4180: fields separated by commas, records ended by CRLF, quoted fields with doubled quotes.
std::vector<std::vector<std::string>> ReadCsv(const std::string& csv) {
    std::vector<std::vector<std::string>> rows;
    std::size_t i = 0;
    while (i < csv.size()) {
        std::vector<std::string> row;
        for (;;) {
            std::string field;
            if (i < csv.size() && csv[i] == '"') {
                for (++i;; ++i) {
                    FUZZ_CHECK(i < csv.size()); // a quoted field ends
                    if (csv[i] == '"') {
                        if (i + 1 < csv.size() && csv[i + 1] == '"') {
                            field += '"';
                            ++i;
                        } else {
                            ++i;
                            break;
                        }
                    } else {
                        field += csv[i];
                    }
                }
            } else {
                while (i < csv.size() && csv[i] != ',' && csv[i] != '\r' && csv[i] != '\n') {
                    FUZZ_CHECK(csv[i] != '"'); // a quote only in a quoted field
                    field += csv[i++];
                }
            }
            row.push_back(std::move(field));
            FUZZ_CHECK(i < csv.size());
            if (csv[i] == ',') {
                ++i;
                continue;
            }
            FUZZ_CHECK(csv.compare(i, 2, "\r\n") == 0);
            i += 2;
            break;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string Joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const std::string& p : pieces) out += (out.empty() ? "" : "; ") + p;
    return out;
}

void FuzzRecord(FuzzedDataProvider& in) {
    kimbx::HistoryRecord r;
    for (std::string* text : {&r.id, &r.time, &r.station, &r.user, &r.program, &r.port, &r.serial,
                              &r.firmware, &r.operation, &r.result, &r.source})
        *text = in.ConsumeRandomLengthString(40);
    r.sensor = in.ConsumeIntegral<int>();
    for (kimbx::HistoryFields* fields : {&r.before, &r.after}) {
        const int n = in.ConsumeIntegralInRange(0, 24);
        for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
            std::string name = in.ConsumeRandomLengthString(16);
            fields->emplace_back(std::move(name), in.ConsumeIntegral<int>());
        }
    }
    const int n = in.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        std::string key = in.ConsumeRandomLengthString(16);
        r.details.emplace_back(std::move(key), in.ConsumeRandomLengthString(40));
    }
    // Taken last, so that the inputs found before the lot came still make the same records.
    r.lot = in.ConsumeRandomLengthString(40);

    // The JSON form reads back as the record.
    const std::string json = kimbx::RecordJson(r);
    FUZZ_CHECK(json.find('\n') == std::string::npos);
    cJSON* object = cJSON_Parse(json.c_str());
    FUZZ_CHECK(cJSON_IsObject(object));
    const std::pair<const char*, const std::string*> texts[] = {
        {"id", &r.id},         {"time", &r.time},         {"station", &r.station},
        {"user", &r.user},     {"program", &r.program},   {"port", &r.port},
        {"serial", &r.serial}, {"firmware", &r.firmware}, {"operation", &r.operation},
        {"result", &r.result}, {"source", &r.source},     {"lot", &r.lot},
        {"made", &r.time}}; // made at its own time
    for (const auto& [name, text] : texts) FUZZ_CHECK(Text(object, name) == WithoutNul(*text));
    FUZZ_CHECK(cJSON_GetObjectItemCaseSensitive(object, "sensor")->valuedouble == r.sensor);
    CheckFields(cJSON_GetObjectItemCaseSensitive(object, "before"), r.before);
    CheckFields(cJSON_GetObjectItemCaseSensitive(object, "after"), r.after);
    const cJSON* details = cJSON_GetObjectItemCaseSensitive(object, "details");
    FUZZ_CHECK(cJSON_IsObject(details));
    const cJSON* item = details->child;
    for (const auto& [key, value] : r.details) {
        FUZZ_CHECK(item != nullptr && cJSON_IsString(item));
        FUZZ_CHECK(item->string == WithoutNul(key) && item->valuestring == WithoutNul(value));
        item = item->next;
    }
    FUZZ_CHECK(item == nullptr);
    cJSON_Delete(object);
    cJSON* list = cJSON_Parse(kimbx::RecordsJson({r, r}).c_str());
    FUZZ_CHECK(cJSON_IsArray(list) && cJSON_GetArraySize(list) == 2);
    cJSON_Delete(list);

    // The CSV form reads back as the record.
    const auto rows = ReadCsv(kimbx::RecordsCsv({r}));
    FUZZ_CHECK(rows.size() == 2 && rows[0].size() == 16 && rows[1].size() == 16);
    FUZZ_CHECK(rows[0][0] == "id" && rows[0][13] == "details" && rows[0][14] == "lot" &&
               rows[0][15] == "made");
    const std::vector<std::string>& row = rows[1];
    const std::string expected[] = {r.id,       r.time,      r.station, r.user,
                                    r.program,  r.port,      r.serial,  std::to_string(r.sensor),
                                    r.firmware, r.operation, r.result,  r.source};
    for (std::size_t i = 0; i < 12; ++i) FUZZ_CHECK(row[i] == expected[i]);
    FUZZ_CHECK(row[12] == Joined(kimbx::ChangeLines(r)));
    std::vector<std::string> detailLines;
    for (const auto& [key, value] : r.details) detailLines.push_back(key + ": " + value);
    FUZZ_CHECK(row[13] == Joined(detailLines));
    FUZZ_CHECK(row[14] == r.lot);
    FUZZ_CHECK(row[15] == r.time); // made at its own time

    // The field lists and details as a store keeps them read back.
    kimbx::HistoryFields fields;
    kimbx::ReadFields(kimbx::FieldsJson(r.before), fields);
    FUZZ_CHECK(fields.size() == r.before.size());
    for (std::size_t i = 0; i < fields.size(); ++i)
        FUZZ_CHECK(fields[i].first == WithoutNul(r.before[i].first) &&
                   fields[i].second == r.before[i].second);
    kimbx::HistoryDetails read;
    kimbx::ReadDetails(kimbx::DetailsJson(r.details), read);
    FUZZ_CHECK(read.size() == r.details.size());
    for (std::size_t i = 0; i < read.size(); ++i)
        FUZZ_CHECK(read[i].first == WithoutNul(r.details[i].first) &&
                   read[i].second == WithoutNul(r.details[i].second));

    // A restore's choice of settings.
    kimbx::ParameterBlock block{};
    if (kimbx::BlockFromFields(r.after, block))
        FUZZ_CHECK(kimbx::SettingsFields(block).size() == 19 && kimbx::HasSettings(r) == &r.after);
}

void FuzzStoredColumns(const std::string& text) {
    const kimbx::HistoryFields sentinel{{"-", -1}};
    kimbx::HistoryFields fast = sentinel, slow = sentinel;
    kimbx::ReadFields(text, fast);
    kimbx::FieldsFromJson(text, slow);
    FUZZ_CHECK(fast == slow);
    const kimbx::HistoryDetails none{{"-", "-"}};
    kimbx::HistoryDetails fastDetails = none, slowDetails = none;
    kimbx::ReadDetails(text, fastDetails);
    kimbx::DetailsFromJson(text, slowDetails);
    FUZZ_CHECK(fastDetails == slowDetails);
}

bool SameTarget(const kimbx::PostgresTarget& a, const kimbx::PostgresTarget& b) {
    return a.host == b.host && a.port == b.port && a.user == b.user && a.database == b.database &&
           a.sslmode == b.sslmode && a.parameters == b.parameters;
}

void FuzzLocation(const std::string& text) {
    const bool url = kimbx::IsPostgresUrl(text);
    const std::unique_ptr<kimbx::HistoryStore> store = kimbx::MakeHistoryStore(text);
    const std::string location = store->location();
    kimbx::PostgresTarget target;
    std::string error;
    const bool parsed = kimbx::ParsePostgresUrl(text, target, error);
    FUZZ_CHECK(parsed ? error.empty() : !error.empty());
    if (!url) {
        FUZZ_CHECK(!parsed && location == text);
    } else if (parsed) {
        // What the log names is the same database.
        kimbx::PostgresTarget again;
        std::string againError;
        FUZZ_CHECK(kimbx::ParsePostgresUrl(location, again, againError));
        FUZZ_CHECK(SameTarget(target, again));
        FUZZ_CHECK(target.port == -1 || (target.port >= 1 && target.port <= 65535));
        // Qt's driver would cut a value at a ';' into another parameter.
        for (const auto& parameter : target.parameters)
            FUZZ_CHECK(parameter.second.find(';') == std::string::npos);
    }
    const std::string time = kimbx::NormalRecordTime(text);
    if (!time.empty()) {
        FUZZ_CHECK(time.size() >= 24 && time.back() == 'Z');
        FUZZ_CHECK(kimbx::NormalRecordTime(time) == time);
    }
    if (kimbx::IsRecordId(text)) FUZZ_CHECK(text.size() == 36);
    if (kimbx::IsLotId(text)) {
        // What --lot takes is one line of plain characters, the same in JSON, CSV and a store.
        FUZZ_CHECK(!text.empty() && text.size() <= 64);
        FUZZ_CHECK(text.find_first_of(std::string(",\"\r\n\0 ", 6)) == std::string::npos);
        FUZZ_CHECK(kimbx::CsvField(text) == text && WithoutNul(text) == text);
    }
}

void FuzzPassword(FuzzedDataProvider& in) {
    static const std::string kPassword = "Pw5ecret";
    std::string pieces[4];
    for (std::string& piece : pieces) {
        piece = in.ConsumeRandomLengthString(24);
        if (piece.find(kPassword.substr(0, 3)) != std::string::npos) return;
    }
    // The user part ends the scheme's authority where it holds no '/', '?' or '#'. A parameter
    // before the password may be named in the error: its name is no escape of the password's.
    if (pieces[0].find_first_of("/?#") != std::string::npos) return;
    if (pieces[2].find('%') != std::string::npos) return;
    const std::string scheme = in.ConsumeBool() ? "postgresql://" : "postgres://";
    const std::string urls[] = {
        scheme + pieces[0] + ":" + kPassword + "@" + pieces[1],
        scheme + pieces[0] + "?" + pieces[2] + "&password=" + kPassword + "&" + pieces[3],
    };
    for (const std::string& url : urls) {
        kimbx::PostgresTarget target;
        std::string error;
        FUZZ_CHECK(!kimbx::ParsePostgresUrl(url, target, error));
        FUZZ_CHECK(error.find(kPassword) == std::string::npos);
        const std::unique_ptr<kimbx::HistoryStore> store = kimbx::MakeHistoryStore(url);
        FUZZ_CHECK(store->location().find(kPassword) == std::string::npos);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest = kimbx::fuzz::Bytes(data + 1, size - 1);
    FuzzedDataProvider in(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        FuzzRecord(in);
        break;
    case 1:
        FuzzStoredColumns(rest);
        break;
    case 2:
        FuzzLocation(rest);
        break;
    default:
        FuzzPassword(in);
        break;
    }
    return 0;
}
