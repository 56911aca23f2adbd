#include "history/store.h"

#include "platform/file_io.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QSysInfo>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kimbx {

namespace {

// A writer waits this long for another one (the window and the command line, or the ports of a
// station, at once).
constexpr int kSqliteBusyMs = 3000;
// SQLite's result codes for a file whose lock another connection holds.
constexpr int kSqliteBusy = 5, kSqliteLocked = 6;
// A PostgreSQL server that does not answer is given up after this many seconds, and a
// statement that hangs (a lock held elsewhere) after this many milliseconds.
constexpr int kConnectTimeoutS = 2;
constexpr int kStatementTimeoutMs = 5000;
// Any number will do, as long as no other program on the plant's server takes it: the lock
// that keeps two programs from migrating the schema at once.
constexpr qlonglong kMigrationLock = 0x4B494D4258; // "KIMBX"

// How far a record's made time may lie after its arrival on a server, and before it; SQL
// intervals, as the plant's documentation names them (docs/plant-history.md).
#define MADE_SKEW_TOLERANCE "5 minutes"
#define MADE_OLDEST "400 days"
// The one form of a record time (NormalRecordTime), as a SQL regular expression.
#define MADE_FORM "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}Z$"

// The schema, one list of statements per version. Version 1: the records. SQLite breaks ties
// of equal times by its rowid, PostgreSQL by a sequence column.
struct Migration {
    std::vector<const char*> sqlite;
    std::vector<const char*> postgres;
    // The oldest program schema version that may still read and write this one.
    int minReader;
};

const std::vector<Migration>& Migrations() {
    static const std::vector<Migration> migrations = {
        {{"CREATE TABLE records (id TEXT PRIMARY KEY, time TEXT NOT NULL, station TEXT NOT NULL, "
          "user_name TEXT NOT NULL, program TEXT NOT NULL, port TEXT NOT NULL, "
          "serial TEXT NOT NULL, sensor INTEGER NOT NULL, firmware TEXT NOT NULL, "
          "operation TEXT NOT NULL, result TEXT NOT NULL, source TEXT NOT NULL, "
          "has_settings INTEGER NOT NULL, before_fields TEXT NOT NULL, "
          "after_fields TEXT NOT NULL, details TEXT NOT NULL)",
          "CREATE INDEX records_sensor_time ON records (sensor, time)",
          "CREATE INDEX records_time ON records (time)"},
         // Times compare byte by byte, as SQLite does, whatever the database's collation.
         {"CREATE TABLE records (id TEXT PRIMARY KEY, time TEXT COLLATE \"C\" NOT NULL, "
          "station TEXT NOT NULL, user_name TEXT NOT NULL, program TEXT NOT NULL, "
          "port TEXT NOT NULL, serial TEXT NOT NULL, sensor INTEGER NOT NULL, "
          "firmware TEXT NOT NULL, operation TEXT NOT NULL, result TEXT NOT NULL, "
          "source TEXT NOT NULL, has_settings INTEGER NOT NULL, before_fields TEXT NOT NULL, "
          "after_fields TEXT NOT NULL, details TEXT NOT NULL, seq BIGSERIAL)",
          "CREATE INDEX records_sensor_time ON records (sensor, time)",
          "CREATE INDEX records_time ON records (time)"},
         1},
        // Version 2: a shared server keeps each record's time of arrival, its own clock's, and
        // orders by it: a station whose clock runs fast does not win the sensor's last
        // settings. Records from before are taken to have arrived at their station's time.
        {{},
         {"ALTER TABLE records ADD COLUMN arrived TIMESTAMPTZ",
          "UPDATE records SET arrived = CAST(time AS TIMESTAMPTZ)",
          "ALTER TABLE records ALTER COLUMN arrived SET DEFAULT now()",
          "ALTER TABLE records ALTER COLUMN arrived SET NOT NULL",
          "CREATE INDEX records_sensor_arrived ON records (sensor, arrived)",
          "CREATE INDEX records_arrived ON records (arrived)"},
         // A program of version 1 still writes (arrived has a default) and reads its records.
         1},
        // Version 3: the lot a record was made in. Records from before were made outside a lot
        // (''). Looking up a lot's records is what the column is for, so it has an index of its
        // own, in the order the records are listed.
        {{"ALTER TABLE records ADD COLUMN lot TEXT NOT NULL DEFAULT ''",
          "CREATE INDEX records_lot_time ON records (lot, time)"},
         {"ALTER TABLE records ADD COLUMN lot TEXT NOT NULL DEFAULT ''",
          "CREATE INDEX records_lot_arrived ON records (lot, arrived)"},
         // A program of version 1 or 2 still writes (lot has a default: its records are outside
         // a lot, as they are) and reads its records; it only cannot tell their lots.
         1},
        // Version 4: what only the server may set, it sets, whatever a station's INSERT sends:
        // the time of arrival and the sequence (a station role cannot forge either, not even
        // from psql). The function runs with its owner's rights, its search path fixed.
        {{},
         {"CREATE OR REPLACE FUNCTION kimbx.records_server_columns() RETURNS trigger "
          "LANGUAGE plpgsql SECURITY DEFINER SET search_path = kimbx, pg_temp AS $$ "
          "BEGIN NEW.arrived := now(); NEW.seq := nextval('kimbx.records_seq_seq'); "
          "RETURN NEW; END $$",
          "REVOKE ALL ON FUNCTION kimbx.records_server_columns() FROM PUBLIC",
          "DROP TRIGGER IF EXISTS records_server_columns ON kimbx.records",
          "CREATE TRIGGER records_server_columns BEFORE INSERT ON kimbx.records FOR EACH ROW "
          "EXECUTE FUNCTION kimbx.records_server_columns()",
          // The trigger draws the number: one per record, not a second one from a default.
          "ALTER TABLE kimbx.records ALTER COLUMN seq DROP DEFAULT"},
         // Programs of versions 1 to 3 still write and read: the trigger fills in what they
         // leave to the server anyway.
         1},
        // Version 5: one clock for a plant. Each record keeps when it was made on the server's
        // clock (made: its station's time corrected by the offset the station last measured),
        // and the history is ordered by it rather than by arrival, which put a record that
        // waited in a spool after the newer ones of other stations. Text in the form of time,
        // so that it sorts as time does. Records from before, and those of programs that do not
        // send it, were made at their time: the server's trigger fills it in for a PostgreSQL
        // writer, one of SQLite's for a file's. And the sensor IDs handed out from a range,
        // each reserved once for good before it is written to a sensor (the sensor ID is the
        // key), with who took it where; on a server the time it was reserved is the server's.
        // The roles that may add records may reserve IDs too (a plant that migrates needs no
        // new grant); the owner grants a new station role both.
        {{"ALTER TABLE records ADD COLUMN made TEXT NOT NULL DEFAULT ''",
          "UPDATE records SET made = time",
          "CREATE TRIGGER records_made_from_time AFTER INSERT ON records FOR EACH ROW WHEN "
          "NEW.made = '' "
          "BEGIN UPDATE records SET made = NEW.time WHERE rowid = NEW.rowid; END",
          "CREATE INDEX records_sensor_made ON records (sensor, made)",
          "CREATE INDEX records_lot_made ON records (lot, made)",
          "CREATE INDEX records_made ON records (made)",
          "CREATE TABLE id_reservations (sensor INTEGER PRIMARY KEY "
          "CHECK (sensor BETWEEN 0 AND 65535), station TEXT NOT NULL, user_name TEXT NOT NULL, "
          "lot TEXT NOT NULL, plan TEXT NOT NULL, slot TEXT NOT NULL, serial TEXT NOT NULL, "
          "reserved TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))"},
         {"ALTER TABLE kimbx.records ADD COLUMN made TEXT COLLATE \"C\"",
          "UPDATE kimbx.records SET made = time",
          "CREATE OR REPLACE FUNCTION kimbx.records_server_columns() RETURNS trigger "
          "LANGUAGE plpgsql SECURITY DEFINER SET search_path = kimbx, pg_temp AS $$ "
          "BEGIN NEW.arrived := now(); NEW.seq := nextval('kimbx.records_seq_seq'); "
          "IF NEW.made IS NULL OR NEW.made = '' THEN NEW.made := NEW.time; END IF; "
          "RETURN NEW; END $$",
          "ALTER TABLE kimbx.records ALTER COLUMN made SET NOT NULL",
          "CREATE INDEX records_sensor_made ON kimbx.records (sensor, made)",
          "CREATE INDEX records_lot_made ON kimbx.records (lot, made)",
          "CREATE INDEX records_made ON kimbx.records (made)",
          "CREATE TABLE kimbx.id_reservations (sensor INTEGER PRIMARY KEY "
          "CHECK (sensor BETWEEN 0 AND 65535), station TEXT NOT NULL, user_name TEXT NOT NULL, "
          "lot TEXT NOT NULL, plan TEXT NOT NULL, slot TEXT NOT NULL, serial TEXT NOT NULL, "
          "reserved TIMESTAMPTZ NOT NULL DEFAULT now())",
          "CREATE OR REPLACE FUNCTION kimbx.id_reservations_server_columns() RETURNS trigger "
          "LANGUAGE plpgsql SECURITY DEFINER SET search_path = kimbx, pg_temp AS $$ "
          "BEGIN NEW.reserved := now(); RETURN NEW; END $$",
          "REVOKE ALL ON FUNCTION kimbx.id_reservations_server_columns() FROM PUBLIC",
          "CREATE TRIGGER id_reservations_server_columns BEFORE INSERT ON kimbx.id_reservations "
          "FOR EACH ROW EXECUTE FUNCTION kimbx.id_reservations_server_columns()",
          "DO $$ DECLARE r record; BEGIN FOR r IN SELECT DISTINCT grantee FROM "
          "information_schema.role_table_grants WHERE table_schema = 'kimbx' AND "
          "table_name = 'records' AND privilege_type = 'INSERT' AND "
          "grantee NOT IN ('PUBLIC', current_user) LOOP "
          "EXECUTE format('GRANT SELECT, INSERT ON kimbx.id_reservations TO %I', r.grantee); "
          "END LOOP; END $$"},
         // Programs of versions 1 to 4 still write (made is filled in from their time, as if
         // their station knew no offset) and read (they order by arrival, as they always did);
         // they know nothing of reserved IDs, and need not.
         1},
        // Version 6: a station does not decide where its records sort. The server keeps made
        // within what it can vouch for: not later than the record's arrival plus
        // MADE_SKEW_TOLERANCE (clocks measured to the server still differ a little), and not
        // earlier than MADE_OLDEST before it (the longest a record may wait in a spool). A made
        // outside, or one not in the form of a record time, is set to the bound it passed (to
        // the arrival when it was too late or did not read) and what the station sent is kept in
        // made_sent, which is NULL for every record taken as sent. Whichever program writes:
        // the trigger does it, as it sets the arrival. Made is compared as text, which sorts as
        // time does in the one form a record time has (UTC to the millisecond). The records
        // stored before are held to the same bounds by their time of arrival.
        {{},
         {"ALTER TABLE kimbx.records ADD COLUMN made_sent TEXT COLLATE \"C\"",
          "CREATE OR REPLACE FUNCTION kimbx.records_server_columns() RETURNS trigger "
          "LANGUAGE plpgsql SECURITY DEFINER SET search_path = kimbx, pg_temp AS $$ "
          "DECLARE latest TEXT COLLATE \"C\"; oldest TEXT COLLATE \"C\"; "
          "BEGIN NEW.arrived := now(); NEW.seq := nextval('kimbx.records_seq_seq'); "
          "IF NEW.made IS NULL OR NEW.made = '' THEN NEW.made := NEW.time; END IF; "
          "NEW.made_sent := NULL; "
          "latest := to_char((NEW.arrived + interval '" MADE_SKEW_TOLERANCE "') AT TIME ZONE "
          "'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'); "
          "oldest := to_char((NEW.arrived - interval '" MADE_OLDEST "') AT TIME ZONE 'UTC', "
          "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'); "
          "IF NEW.made !~ '" MADE_FORM "' OR NEW.made COLLATE \"C\" > latest THEN "
          "NEW.made_sent := NEW.made; NEW.made := to_char(NEW.arrived AT TIME ZONE 'UTC', "
          "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'); "
          "ELSIF NEW.made COLLATE \"C\" < oldest THEN "
          "NEW.made_sent := NEW.made; NEW.made := oldest; END IF; "
          "RETURN NEW; END $$",
          "UPDATE kimbx.records SET made_sent = made, made = to_char(arrived AT TIME ZONE 'UTC', "
          "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') WHERE made !~ '" MADE_FORM "' OR "
          "made COLLATE \"C\" > to_char((arrived + interval '" MADE_SKEW_TOLERANCE "') AT TIME "
          "ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') COLLATE \"C\"",
          "UPDATE kimbx.records SET made_sent = made, made = to_char((arrived - interval "
          "'" MADE_OLDEST "') AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') WHERE "
          "made_sent IS NULL AND made COLLATE \"C\" < to_char((arrived - interval '" MADE_OLDEST
          "') AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') COLLATE \"C\""},
         // Programs of versions 1 to 5 still write and read: the trigger holds their records to
         // the bounds as it does this program's, and they know nothing of made_sent.
         1},
        // Version 7: what became of a reserved ID. A reservation names the record of the test
        // that reserved it (made before the unit starts), so that the record, once stored, says
        // whether the ID reached the unit (the record holds it) or not (released); and whether
        // it came from a range or was scanned at the slot. Written once, like every record: the
        // state is read from the record, never updated.
        {{"ALTER TABLE id_reservations ADD COLUMN record TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE id_reservations ADD COLUMN source TEXT NOT NULL DEFAULT 'range'"},
         {"ALTER TABLE kimbx.id_reservations ADD COLUMN record TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE kimbx.id_reservations ADD COLUMN source TEXT NOT NULL DEFAULT 'range'"},
         // Programs of versions 1 to 6 still write (the columns have defaults) and read.
         1},
    };
    return migrations;
}

const char* kInsert =
    "INSERT INTO records (id, time, station, user_name, program, port, serial, sensor, firmware, "
    "operation, result, source, has_settings, before_fields, after_fields, details, lot, made) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING";

// The columns a record is read from, in the order select() takes them.
const char* const kColumns[] = {"id",     "time",   "station",       "user_name",    "program",
                                "port",   "serial", "sensor",        "firmware",     "operation",
                                "result", "source", "before_fields", "after_fields", "details",
                                "lot",    "made"};

// The query that reads records, its texts as text or as their bytes (SQLite: the bytes of a
// text in a UTF-8 database are its UTF-8, which Qt's SQLite driver would otherwise turn into
// UTF-16 for the program to turn back; that took about a quarter of the time a long list took).
const QString& SelectRecords(bool textAsBytes) {
    auto make = [](bool asBytes) {
        QStringList columns;
        for (const char* c : kColumns) {
            const QString name = QString::fromLatin1(c);
            columns << (asBytes && name != "sensor" ? "CAST(" + name + " AS BLOB)" : name);
        }
        return "SELECT " + columns.join(", ") + " FROM records";
    };
    static const QString asText = make(false), asBytes = make(true);
    return textAsBytes ? asBytes : asText;
}

// A text as a bound value: never NULL, and without NUL characters, which PostgreSQL cannot
// store (both stores keep the same text).
QVariant Text(const std::string& text) {
    QString t = QString::fromStdString(text);
    t.replace(QChar(u'\0'), QChar(0xFFFD));
    if (t.isNull()) t = QStringLiteral("");
    return t;
}

std::string StdText(const QVariant& value) {
    if (value.typeId() == QMetaType::QByteArray) return value.toByteArray().toStdString();
    return value.toString().toStdString();
}

QString IsoUtc(const QDateTime& t) {
    return t.toUTC().toString(Qt::ISODateWithMs);
}

// The field lists and details as the store writes them (FieldsJson, DetailsJson: one flat object
// without white space, names and texts without escapes, whole numbers) are read here without
// building a JSON tree, which took about half the time a long list took. Anything else
// (an escape, another form of number, text another program wrote) goes to FieldsFromJson and
// DetailsFromJson, which read it as they always did; what is read here is what they would read.

// The text from json[at] (just after its opening quote) to its closing quote, when it holds no
// escape and no control character; at is then just after the closing quote.
bool PlainString(const std::string& json, std::size_t& at, std::string& text) {
    const std::size_t from = at;
    for (; at < json.size(); ++at) {
        const auto c = static_cast<unsigned char>(json[at]);
        if (c == '"') {
            text.assign(json, from, at - from);
            ++at;
            return true;
        }
        if (c == '\\' || c < 0x20) return false;
    }
    return false;
}

bool PlainText(const std::string& json, std::size_t& at, std::string& text) {
    if (at >= json.size() || json[at] != '"') return false;
    ++at;
    return PlainString(json, at, text);
}

// A whole number of at most 10 digits within int's range, optionally negative.
bool PlainInt(const std::string& json, std::size_t& at, int& value) {
    const bool negative = at < json.size() && json[at] == '-';
    if (negative) ++at;
    const std::size_t from = at;
    long long v = 0;
    while (at < json.size() && at - from < 10 && json[at] >= '0' && json[at] <= '9')
        v = v * 10 + (json[at++] - '0');
    if (at == from) return false;
    if (negative) v = -v;
    if (v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

// {"name":value,...} with each value read by readValue, and nothing after the closing brace;
// false (and items untouched) for anything else.
template <typename Items, typename ReadValue>
bool PlainObject(const std::string& json, Items& items, ReadValue readValue) {
    if (json.size() < 2 || json.front() != '{') return false;
    Items read;
    std::size_t at = 1;
    if (json[at] != '}') {
        read.reserve(static_cast<std::size_t>(std::count(json.begin(), json.end(), ',')) + 1);
        for (;;) {
            auto& [name, value] = read.emplace_back();
            if (!PlainText(json, at, name) || at >= json.size() || json[at] != ':') return false;
            ++at;
            if (!readValue(json, at, value) || at >= json.size()) return false;
            if (json[at] == '}') break;
            if (json[at] != ',') return false;
            ++at;
        }
    }
    if (at + 1 != json.size()) return false;
    items = std::move(read);
    return true;
}

} // namespace

// A field list or details as stored; one that does not read stays as it was.
void ReadFields(const std::string& json, HistoryFields& fields) {
    if (!PlainObject(json, fields, PlainInt)) FieldsFromJson(json, fields);
}
void ReadDetails(const std::string& json, HistoryDetails& details) {
    if (!PlainObject(json, details, PlainText)) DetailsFromJson(json, details);
}

namespace {

std::atomic<unsigned> connectionCount{0};

std::mutex& SqliteSetUp() {
    static std::mutex setUp;
    return setUp;
}

bool IsDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Decoded(const std::string& s) {
    return QByteArray::fromPercentEncoding(QByteArray::fromStdString(s)).toStdString();
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    for (std::size_t i = 0; prefix[i]; ++i)
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// The URL with any password replaced by "***", so that even a refused URL can be named.
// Where a password would stand in the text after "://": from the first ':' to the last '@'.
// A password may hold anything ('/', '?', '[' and '@' too, escaped or not), so the user info is
// not looked for within the authority alone; a URL that merely looks so (an IPv6 host before a
// parameter holding '@') is refused too, never shown with a secret in it.
std::optional<std::pair<std::size_t, std::size_t>> PasswordSpan(const std::string& rest) {
    const std::size_t at = rest.rfind('@');
    if (at == std::string::npos) return std::nullopt;
    const std::size_t colon = rest.find(':');
    if (colon == std::string::npos || colon > at) return std::nullopt;
    return std::make_pair(colon, at);
}

std::string WithoutPassword(const std::string& url) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return url;
    std::string rest = url.substr(schemeEnd + 3);
    // A password parameter first, while its '?' and '&' still stand where they were written...
    if (const std::size_t queryAt = rest.find('?'); queryAt != std::string::npos) {
        const std::string query = rest.substr(queryAt + 1);
        std::string cleaned;
        std::size_t from = 0;
        while (from <= query.size()) {
            std::size_t amp = query.find('&', from);
            if (amp == std::string::npos) amp = query.size();
            std::string piece = query.substr(from, amp - from);
            const std::size_t eq = piece.find('=');
            if (const std::string key = Decoded(piece.substr(0, eq));
                key == "password" || key == "sslpassword")
                piece = piece.substr(0, eq) + "=***";
            cleaned += (cleaned.empty() ? "" : "&") + piece;
            from = amp + 1;
        }
        rest = rest.substr(0, queryAt + 1) + cleaned;
    }
    // ...then the user info's, which may reach into what looked like the query.
    if (const auto span = PasswordSpan(rest))
        rest = rest.substr(0, span->first) + ":***" + rest.substr(span->second);
    return url.substr(0, schemeEnd + 3) + rest;
}

} // namespace

bool IsPostgresUrl(const std::string& location) {
    return StartsWithNoCase(location, "postgresql://") || StartsWithNoCase(location, "postgres://");
}

namespace {

// libpq's connection parameters that a URL may give and that are passed on as they are. Not
// among them: the passwords (never in a URL), and what the program sets itself (its timeouts,
// keepalives, options and encoding), which a URL must not undo.
bool IsPassedOn(const std::string& key) {
    static const char* const kPassedOn[] = {"application_name",
                                            "fallback_application_name",
                                            "hostaddr",
                                            "passfile",
                                            "service",
                                            "target_session_attrs",
                                            "load_balance_hosts",
                                            "require_auth",
                                            "channel_binding",
                                            "sslcert",
                                            "sslkey",
                                            "sslcertmode",
                                            "sslrootcert",
                                            "sslcrl",
                                            "sslcrldir",
                                            "sslsni",
                                            "sslcompression",
                                            "ssl_min_protocol_version",
                                            "ssl_max_protocol_version",
                                            "requirepeer",
                                            "gssencmode",
                                            "krbsrvname",
                                            "gsslib",
                                            "gssdelegation"};
    return std::any_of(std::begin(kPassedOn), std::end(kPassedOn),
                       [&](const char* k) { return key == k; });
}

// A value as libpq's connection string takes it: quoted, its quotes and backslashes escaped.
QString ConnQuoted(const std::string& value) {
    QString quoted = "'";
    for (const QChar c : QString::fromStdString(value)) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

} // namespace

bool ParsePostgresUrl(const std::string& url, PostgresTarget& target, std::string& error) {
    static const char* const kPasswordRefused =
        "the PostgreSQL URL holds a password; give it through ~/.pgpass (or PGPASSFILE), a "
        "service file or PGPASSWORD instead";
    if (!IsPostgresUrl(url)) {
        error = "not a postgresql:// URL";
        return false;
    }
    PostgresTarget t;
    std::string rest = url.substr(url.find("://") + 3);
    if (PasswordSpan(rest)) {
        error = kPasswordRefused;
        return false;
    }
    std::string query;
    if (const std::size_t q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.resize(q);
    }
    const std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) t.database = Decoded(rest.substr(slash + 1));
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
        const std::string userInfo = authority.substr(0, at);
        if (userInfo.find(':') != std::string::npos) {
            error = kPasswordRefused;
            return false;
        }
        t.user = Decoded(userInfo);
        authority = authority.substr(at + 1);
    }
    std::string port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) {
            error = "the PostgreSQL URL's host address lacks its ']'";
            return false;
        }
        t.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "the PostgreSQL URL's host is followed by something else than a port";
                return false;
            }
            port = after.substr(1);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
        t.host = Decoded(authority.substr(0, colon));
        port = authority.substr(colon + 1);
    } else {
        t.host = Decoded(authority);
    }
    std::size_t from = 0;
    while (!query.empty() && from <= query.size()) {
        std::size_t amp = query.find('&', from);
        if (amp == std::string::npos) amp = query.size();
        const std::string piece = query.substr(from, amp - from);
        from = amp + 1;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        const std::string key = Decoded(piece.substr(0, eq));
        const std::string value = eq == std::string::npos ? "" : Decoded(piece.substr(eq + 1));
        if (key == "password" || key == "sslpassword") {
            error = kPasswordRefused;
            return false;
        }
        if (key == "host")
            t.host = value;
        else if (key == "port")
            port = value;
        else if (key == "user")
            t.user = value;
        else if (key == "dbname")
            t.database = value;
        else if (key == "sslmode") {
            static const char* const modes[] = {"disable", "allow",     "prefer",
                                                "require", "verify-ca", "verify-full"};
            if (std::none_of(std::begin(modes), std::end(modes),
                             [&](const char* m) { return value == m; })) {
                error = "the PostgreSQL URL's sslmode is none of libpq's modes";
                return false;
            }
            t.sslmode = value;
        } else if (IsPassedOn(key)) {
            // Qt's driver joins its options with ';': a value holding one would be cut there.
            if (value.find(';') != std::string::npos || value.find('\0') != std::string::npos) {
                error = "the PostgreSQL URL's parameter " + key + " holds a ';'";
                return false;
            }
            t.parameters.emplace_back(key, value);
        } else {
            error = "the PostgreSQL URL names a parameter the program does not take: " + key;
            return false;
        }
    }
    if (!port.empty()) {
        if (!IsDigits(port) || port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) {
            error = "the PostgreSQL URL's port is no number from 1 to 65535";
            return false;
        }
        t.port = std::stoi(port);
    }
    target = t;
    return true;
}

std::string PostgresTargetKey(const std::string& url) {
    PostgresTarget t;
    std::string error;
    if (!ParsePostgresUrl(url, t, error)) return {};
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v ? std::string(v) : std::string();
    };
    std::string user = t.user.empty() ? env("PGUSER") : t.user;
    if (user.empty())
        if (const passwd* pw = ::getpwuid(::geteuid())) user = pw->pw_name;
    std::string host = t.host.empty() ? env("PGHOST") : t.host;
    if (host.empty()) host = "/var/run/postgresql"; // libpq's socket folder on Debian
    std::string port = t.port > 0 ? std::to_string(t.port) : env("PGPORT");
    if (port.empty()) port = "5432";
    std::string database = t.database.empty() ? env("PGDATABASE") : t.database;
    if (database.empty()) database = user;
    std::string key = user + "@" + host + ":" + port + "/" + database;
    for (const auto& [k, v] : t.parameters)
        if (k == "service" || k == "hostaddr") key += "?" + k + "=" + v;
    return key;
}

std::string MaskedLocation(const std::string& location) {
    return IsPostgresUrl(location) ? WithoutPassword(location) : location;
}

// ---- SqlHistoryStore ----

SqlHistoryStore::SqlHistoryStore(Dialect dialect, std::string location)
    : connection_(QStringLiteral("kimbx-history-%1").arg(++connectionCount)),
      location_(std::move(location)), dialect_(dialect) {}

SqlHistoryStore::~SqlHistoryStore() {
    close();
    if (QSqlDatabase::contains(connection_)) QSqlDatabase::removeDatabase(connection_);
}

bool SqlHistoryStore::fail(const std::string& what, const QString& reason) {
    error_ = what;
    if (!reason.trimmed().isEmpty()) error_ += ": " + reason.trimmed().toStdString();
    // SQLite's words for a file whose pages are not what a database holds.
    damaged_ =
        dialect_ == Dialect::Sqlite && (error_.find("malformed") != std::string::npos ||
                                        error_.find("file is not a database") != std::string::npos);
    return false;
}

bool SqlHistoryStore::exec(const QString& sql) {
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (!q.exec(sql)) return fail("the history store refused a statement", q.lastError().text());
    return true;
}

bool SqlHistoryStore::rollBack() {
    const std::string why = error_;
    exec("ROLLBACK");
    error_ = why;
    return false;
}

bool SqlHistoryStore::isOpen() const {
    return QSqlDatabase::contains(connection_) &&
           QSqlDatabase::database(connection_, false).isOpen();
}

void SqlHistoryStore::close() {
    if (!QSqlDatabase::contains(connection_)) return;
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    db.close();
}

bool SqlHistoryStore::connect() {
    close();
    const QString driver = dialect_ == Dialect::Sqlite ? "QSQLITE" : "QPSQL";
    if (!QSqlDatabase::contains(connection_)) QSqlDatabase::addDatabase(driver, connection_);
    if (!QSqlDatabase::database(connection_, false).isValid())
        return fail("the Qt SQL driver " + driver.toStdString() + " is not installed", {});
    if (!configure()) return false;
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!db.open()) return fail("cannot open the history at " + location_, db.lastError().text());
    return true;
}

bool SqlHistoryStore::open() {
    schemaMismatch_ = false;
    // The threads of one program (a station's ports) set a file up one at a time: the first
    // makes and migrates it, the others find it done.
    std::unique_lock<std::mutex> setUp;
    if (dialect_ == Dialect::Sqlite) setUp = std::unique_lock(SqliteSetUp());
    if (!connect()) return false;
    // A station's file is its own to migrate; a shared server's schema is its owner's.
    int version = 0;
    if (!prepareConnection() || !(dialect_ == Dialect::Sqlite ? migrate(version) : checkSchema())) {
        close();
        return false;
    }
    error_.clear();
    return true;
}

bool SqlHistoryStore::migrateSchema(int& version) {
    schemaMismatch_ = false;
    const bool done = connect() && prepareConnection() && migrate(version);
    close();
    if (done) error_.clear();
    return done;
}

bool SqlHistoryStore::checkSchema() {
    const int ours = HistorySchemaVersion();
    const std::string migrateHint =
        ": the history's owner role brings it up to date with kimbx history --migrate";
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // MAX: one row even from a table that holds none yet (an owner's migration cut short).
    if (!q.exec("SELECT MAX(version), MAX(min_reader) FROM kimbx.schema_version") || !q.next()) {
        schemaMismatch_ = true;
        return fail("the history at " + location_ + " has no kimbx schema of this program's (" +
                        q.lastError().text().trimmed().toStdString() + ")" + migrateHint,
                    {});
    }
    const int version = q.value(0).toInt();
    const int minReader = q.value(1).isNull() ? version : q.value(1).toInt();
    if (version < ours) {
        schemaMismatch_ = true;
        return fail("the history at " + location_ + " has schema version " +
                        std::to_string(version) + ", older than this program's " +
                        std::to_string(ours) + migrateHint,
                    {});
    }
    if (minReader > ours) {
        schemaMismatch_ = true;
        return fail("the history at " + location_ + " has schema version " +
                        std::to_string(version) + ", which needs a program of schema version " +
                        std::to_string(minReader) + " or newer; this program's is " +
                        std::to_string(ours),
                    {});
    }
    return true;
}

bool SqlHistoryStore::moveFromPublic() {
    // Only a pair of tables that is ours: records beside our schema_version.
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (!q.exec("SELECT to_regclass('public.records') IS NOT NULL AND "
                "to_regclass('public.schema_version') IS NOT NULL, "
                "to_regclass('kimbx.records') IS NOT NULL") ||
        !q.next())
        return fail("cannot look for the history's tables in public", q.lastError().text());
    if (!q.value(0).toBool()) return true;
    if (q.value(1).toBool())
        return fail("both public and kimbx hold a records table; the program leaves them as "
                    "they are",
                    {});
    // Their indexes and the records' sequence go with them.
    return exec("ALTER TABLE public.records SET SCHEMA kimbx") &&
           exec("ALTER TABLE public.schema_version SET SCHEMA kimbx");
}

bool SqlHistoryStore::migrate(int& version) {
    const int newest = HistorySchemaVersion();
    const bool postgres = dialect_ == Dialect::Postgres;
    auto read = [this, postgres](int& v, int& minReader) {
        QSqlQuery q(QSqlDatabase::database(connection_, false));
        if (!q.exec(postgres ? "SELECT MAX(version), MAX(min_reader) FROM kimbx.schema_version"
                             : "SELECT MAX(version), MAX(version) FROM schema_version") ||
            !q.next()) {
            v = minReader = 0;
            return false;
        }
        v = q.value(0).isNull() ? 0 : q.value(0).toInt();
        minReader = q.value(1).isNull() ? v : q.value(1).toInt();
        return true;
    };
    int minReader = 0;
    // Most opens of a file find the schema up to date and need no write at all.
    if (!postgres && read(version, minReader) && version >= newest) return true;
    if (openedReadOnly_)
        return fail("the history at " + location_ +
                        " is read-only and its schema is not this "
                        "program's (version " +
                        std::to_string(version) + ", this program's " + std::to_string(newest) +
                        ")",
                    {});

    // One program migrates at a time: SQLite's write lock, or a PostgreSQL lock of our own.
    auto lockSchema = [this] {
        QSqlQuery lock(QSqlDatabase::database(connection_, false));
        lock.prepare("SELECT pg_advisory_xact_lock(?)");
        lock.bindValue(0, kMigrationLock);
        return lock.exec() || fail("cannot lock the schema", lock.lastError().text());
    };
    const bool begun = postgres ? exec("BEGIN") && lockSchema() : exec("BEGIN IMMEDIATE");
    if (!begun) return fail("cannot migrate the history schema: " + error_, {});
    bool ok = true;
    if (postgres) {
        // The server's notes on what exists already are no news to the owner.
        ok = exec("SET LOCAL client_min_messages = warning") &&
             exec("CREATE SCHEMA IF NOT EXISTS kimbx") && moveFromPublic() &&
             exec("CREATE TABLE IF NOT EXISTS kimbx.schema_version (version INTEGER NOT NULL)") &&
             // A schema_version moved from public has no min_reader yet.
             exec("ALTER TABLE kimbx.schema_version ADD COLUMN IF NOT EXISTS min_reader INTEGER");
    } else {
        ok = exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    }
    int current = 0;
    ok = ok && (read(current, minReader) || fail("cannot read the schema version", {}));
    if (ok && current > newest && minReader > newest)
        ok = fail("the schema is version " + std::to_string(current) +
                      ", which needs a program of schema version " + std::to_string(minReader) +
                      " or newer; this program's is " + std::to_string(newest),
                  {});
    for (int v = current + 1; ok && v <= newest; ++v) {
        const Migration& m = Migrations()[static_cast<std::size_t>(v - 1)];
        for (const char* sql : postgres ? m.postgres : m.sqlite)
            if (!(ok = exec(sql))) break;
    }
    if (ok && current <= newest) {
        const int to = std::max(current, newest);
        ok = exec(postgres ? "DELETE FROM kimbx.schema_version" : "DELETE FROM schema_version");
        QSqlQuery set(QSqlDatabase::database(connection_, false));
        if (postgres) {
            set.prepare("INSERT INTO kimbx.schema_version (version, min_reader) VALUES (?, ?)");
            set.bindValue(0, to);
            set.bindValue(1, Migrations()[static_cast<std::size_t>(to - 1)].minReader);
        } else {
            set.prepare("INSERT INTO schema_version (version) VALUES (?)");
            set.bindValue(0, to);
        }
        ok = ok && (set.exec() || fail("cannot note the schema version", set.lastError().text()));
        current = to;
    }
    if (ok && exec("COMMIT")) {
        version = current;
        return true;
    }
    rollBack();
    return fail("cannot migrate the history schema: " + error_, {});
}

bool SqlHistoryStore::prepareInsert(QSqlQuery& q) {
    if (!q.prepare(kInsert)) return fail("cannot write a record", q.lastError().text());
    return true;
}

bool SqlHistoryStore::insert(QSqlQuery& q, const HistoryRecord& r) {
    if (!IsRecordId(r.id)) return fail("a record without a UUID id is not stored", {});
    const std::string time = NormalRecordTime(r.time);
    if (time.empty()) return fail("a record without an ISO 8601 time is not stored", {});
    const std::string made = r.made.empty() ? time : NormalRecordTime(r.made);
    if (made.empty()) return fail("a record whose made time is no ISO 8601 time is not stored", {});
    const QVariant values[] = {Text(r.id),
                               Text(time),
                               Text(r.station),
                               Text(r.user),
                               Text(r.program),
                               Text(r.port),
                               Text(r.serial),
                               r.sensor,
                               Text(r.firmware),
                               Text(r.operation),
                               Text(r.result),
                               Text(r.source),
                               HasSettings(r) ? 1 : 0,
                               Text(FieldsJson(r.before)),
                               Text(FieldsJson(r.after)),
                               Text(DetailsJson(r.details)),
                               Text(r.lot),
                               Text(made)};
    int index = 0;
    for (const QVariant& v : values) q.bindValue(index++, v);
    if (!q.exec()) return fail("cannot write a record", q.lastError().text());
    return true;
}

bool SqlHistoryStore::append(const HistoryRecord& record) {
    if (!isOpen()) return fail("the history store is not open", {});
    if (openedReadOnly_) return fail("the history at " + location_ + " is read-only", {});
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    return prepareInsert(q) && insert(q, record);
}

bool SqlHistoryStore::append(const std::vector<HistoryRecord>& records) {
    if (!isOpen()) return fail("the history store is not open", {});
    if (openedReadOnly_) return fail("the history at " + location_ + " is read-only", {});
    if (!exec(dialect_ == Dialect::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN")) return false;
    bool written = false;
    {
        // One statement for the whole batch, done with before the transaction ends.
        QSqlQuery q(QSqlDatabase::database(connection_, false));
        written = prepareInsert(q);
        for (auto r = records.begin(); written && r != records.end(); ++r) written = insert(q, *r);
    }
    if (!written) return rollBack();
    return exec("COMMIT") || rollBack();
}

std::vector<HistoryRecord> SqlHistoryStore::select(const QString& where, const QVariantList& values,
                                                   const QString& order, int limit) {
    std::vector<HistoryRecord> records;
    visit(where, values, order, limit, [&records](HistoryRecord&& r) {
        records.push_back(std::move(r));
        return true;
    });
    if (!error_.empty()) records.clear();
    return records;
}

bool SqlHistoryStore::visit(const QString& where, const QVariantList& values, const QString& order,
                            int limit, const std::function<bool(HistoryRecord&&)>& take) {
    if (!isOpen()) return fail("the history store is not open", {});
    // When the records were made on the server's clock (a file's: the station's own), those
    // made at once in the order they were written.
    const QString tieBreak = dialect_ == Dialect::Sqlite ? "rowid" : "seq";
    QString sql = SelectRecords(textAsBytes_) + where + " ORDER BY made " + order + ", " +
                  tieBreak + " " + order;
    if (limit >= 0) sql += " LIMIT ?";
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.setForwardOnly(true);
    if (!q.prepare(sql)) return fail("cannot read the history", q.lastError().text());
    int index = 0;
    for (const QVariant& v : values) q.bindValue(index++, v);
    if (limit >= 0) q.bindValue(index, limit);
    if (!q.exec()) return fail("cannot read the history", q.lastError().text());
    error_.clear();
    while (q.next()) {
        HistoryRecord r;
        r.id = StdText(q.value(0));
        r.time = StdText(q.value(1));
        r.station = StdText(q.value(2));
        r.user = StdText(q.value(3));
        r.program = StdText(q.value(4));
        r.port = StdText(q.value(5));
        r.serial = StdText(q.value(6));
        r.sensor = q.value(7).toInt();
        r.firmware = StdText(q.value(8));
        r.operation = StdText(q.value(9));
        r.result = StdText(q.value(10));
        r.source = StdText(q.value(11));
        // A field list that does not read stays empty: the rest of the record still counts.
        ReadFields(StdText(q.value(12)), r.before);
        ReadFields(StdText(q.value(13)), r.after);
        ReadDetails(StdText(q.value(14)), r.details);
        r.lot = StdText(q.value(15));
        if (std::string made = StdText(q.value(16)); made != r.time) r.made = std::move(made);
        if (!take(std::move(r))) break;
    }
    // A connection lost halfway is a failure, not the end of the records.
    if (q.lastError().isValid()) return fail("cannot read the history", q.lastError().text());
    return true;
}

bool SqlHistoryStore::forEach(const HistoryFilter& filter,
                              const std::function<bool(HistoryRecord&&)>& take) {
    QStringList conditions;
    QVariantList values;
    if (filter.sensor) {
        conditions << "sensor = ?";
        values << *filter.sensor;
    }
    if (filter.since) {
        conditions << "time >= ?";
        values << IsoUtc(*filter.since);
    }
    if (filter.until) {
        conditions << "time < ?";
        values << IsoUtc(*filter.until);
    }
    if (filter.operation) {
        conditions << "operation = ?";
        values << Text(*filter.operation);
    }
    if (filter.notOperation) {
        conditions << "operation <> ?";
        values << Text(*filter.notOperation);
    }
    if (filter.lot) {
        conditions << "lot = ?";
        values << Text(*filter.lot);
    }
    const QString where = conditions.isEmpty() ? "" : " WHERE " + conditions.join(" AND ");
    const int limit = filter.limit ? std::max(*filter.limit, 0) : -1;
    return visit(where, values, filter.oldestFirst ? "ASC" : "DESC", limit, take);
}

std::vector<HistoryRecord> SqlHistoryStore::query(const HistoryFilter& filter) {
    std::vector<HistoryRecord> records;
    if (!forEach(filter, [&records](HistoryRecord&& r) {
            records.push_back(std::move(r));
            return true;
        }))
        records.clear();
    return records;
}

std::optional<HistoryRecord> SqlHistoryStore::find(const std::string& id) {
    std::vector<HistoryRecord> found = select(" WHERE id = ?", {Text(id)}, "DESC", 1);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::optional<HistoryRecord> SqlHistoryStore::lastSettings(int sensor) {
    std::vector<HistoryRecord> found =
        select(" WHERE sensor = ? AND has_settings = 1 AND result = ?", {sensor, Text(result::kOk)},
               "DESC", 1);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

namespace {

std::string RangeText(int first, int last) {
    return std::to_string(first) + " to " + std::to_string(last);
}

} // namespace

bool SqlHistoryStore::reservable() {
    if (!isOpen()) return fail("the history store is not open", {});
    if (openedReadOnly_) return fail("the history at " + location_ + " is read-only", {});
    return true;
}

IdReservation SqlHistoryStore::reserveId(int first, int last, const IdClaim& claim, int& id) {
    if (first < kLowestSensorId || last > kHighestSensorId || first > last) {
        fail("the ID range " + RangeText(first, last) + " is none from " +
                 std::to_string(kLowestSensorId) + " to " + std::to_string(kHighestSensorId),
             {});
        return IdReservation::Failed;
    }
    if (!reservable()) return IdReservation::Failed;
    const bool sqlite = dialect_ == Dialect::Sqlite;
    // Every ID a try finds free and then loses to another caller is one taken meanwhile, so the
    // range runs out after as many tries at the most.
    for (long tries = 0; tries <= static_cast<long>(last) - first + 1; ++tries) {
        // A file's write lock makes the look and the insert one step; a server's unique key lets
        // only one of two callers that found the same ID have it, and the other one looks again.
        if (sqlite && !exec("BEGIN IMMEDIATE")) return IdReservation::Failed;
        auto failed = [&](const char* what, const QSqlQuery& q) {
            fail(what, q.lastError().text());
            if (sqlite) rollBack();
            return IdReservation::Failed;
        };
        auto commit = [&] { return !sqlite || exec("COMMIT") || rollBack(); };
        int candidate = -1;
        {
            // The lowest free ID: first itself, or the one after a reserved one of the range.
            QSqlQuery q(QSqlDatabase::database(connection_, false));
            q.setForwardOnly(true);
            if (!q.prepare("SELECT candidate FROM (SELECT CAST(? AS INTEGER) AS candidate WHERE "
                           "NOT EXISTS (SELECT 1 FROM id_reservations WHERE sensor = ?) UNION ALL "
                           "SELECT r.sensor + 1 FROM id_reservations r WHERE r.sensor >= ? AND "
                           "r.sensor < ? AND NOT EXISTS (SELECT 1 FROM id_reservations n WHERE "
                           "n.sensor = r.sensor + 1)) free ORDER BY candidate LIMIT 1"))
                return failed("cannot look for a free ID", q);
            const QVariant values[] = {first, first, first, last};
            int index = 0;
            for (const QVariant& v : values) q.bindValue(index++, v);
            if (!q.exec()) return failed("cannot look for a free ID", q);
            if (q.next()) candidate = q.value(0).toInt();
            if (q.lastError().isValid()) return failed("cannot look for a free ID", q);
        }
        if (candidate < 0) {
            if (!commit()) return IdReservation::Failed;
            error_.clear();
            return IdReservation::RangeUsed;
        }
        QSqlQuery insert(QSqlDatabase::database(connection_, false));
        bool taken = false;
        if (!insertReservation(candidate, claim, "range", taken)) {
            if (sqlite) rollBack();
            return IdReservation::Failed;
        }
        if (!commit()) return IdReservation::Failed;
        if (taken) {
            id = candidate;
            error_.clear();
            return IdReservation::Reserved;
        }
    }
    fail("the IDs " + RangeText(first, last) + " were taken by others while this station looked",
         {});
    return IdReservation::Failed;
}

bool SqlHistoryStore::insertReservation(int id, const IdClaim& claim, const char* source,
                                        bool& taken) {
    const std::string station =
        claim.station.empty() ? QSysInfo::machineHostName().toStdString() : claim.station;
    const std::string user = claim.user.empty() ? LoginName() : claim.user;
    QSqlQuery insert(QSqlDatabase::database(connection_, false));
    if (!insert.prepare("INSERT INTO id_reservations (sensor, station, user_name, lot, plan, "
                        "slot, serial, record, source) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                        "ON CONFLICT (sensor) DO NOTHING")) {
        fail("cannot reserve an ID", insert.lastError().text());
        return false;
    }
    const QVariant values[] = {id,
                               Text(station),
                               Text(user),
                               Text(claim.lot),
                               Text(claim.plan),
                               Text(claim.slot),
                               Text(claim.serial),
                               Text(claim.record),
                               Text(claim.source.empty() ? source : claim.source)};
    int index = 0;
    for (const QVariant& v : values) insert.bindValue(index++, v);
    if (!insert.exec()) {
        fail("cannot reserve an ID", insert.lastError().text());
        return false;
    }
    taken = insert.numRowsAffected() == 1;
    insert.finish();
    return true;
}

IdReservation SqlHistoryStore::reserveThisId(int id, const IdClaim& claim, IdState& holder) {
    if (id < kLowestSensorId || id > kHighestSensorId) {
        fail("the ID " + std::to_string(id) + " is none from " + std::to_string(kLowestSensorId) +
                 " to " + std::to_string(kHighestSensorId),
             {});
        return IdReservation::Failed;
    }
    if (!reservable()) return IdReservation::Failed;
    bool taken = false;
    if (!insertReservation(id, claim, "scan", taken)) return IdReservation::Failed;
    if (taken) {
        error_.clear();
        return IdReservation::Reserved;
    }
    std::vector<IdState> states;
    if (!idStates(id, id, states)) return IdReservation::Failed;
    if (states.empty()) {
        fail("the ID " + std::to_string(id) + " is held, but by no one listed", {});
        return IdReservation::Failed;
    }
    holder = states.front();
    error_.clear();
    return IdReservation::Held;
}

bool SqlHistoryStore::idStates(int first, int last, std::vector<IdState>& states) {
    states.clear();
    if (!isOpen()) {
        fail("the history store is not open", {});
        return false;
    }
    // The state comes from the record the reservation names: none stored yet, one that holds
    // the ID, or one that ended without it. A reservation that names no record (made before
    // records were named) counts as written once a test record holds its ID.
    const QString reserved =
        dialect_ == Dialect::Sqlite
            ? QStringLiteral("r.reserved")
            : QStringLiteral(
                  "to_char(r.reserved AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')");
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.setForwardOnly(true);
    q.prepare("SELECT r.sensor, r.station, r.user_name, r.lot, r.plan, r.slot, r.serial, " +
              reserved +
              ", r.record, r.source, CASE WHEN r.record = '' THEN CASE WHEN EXISTS (SELECT 1 "
              "FROM records o WHERE o.sensor = r.sensor AND o.operation = 'test') THEN 'written' "
              "ELSE 'reserved' END WHEN t.id IS NULL THEN 'reserved' WHEN t.sensor = r.sensor "
              "THEN 'written' ELSE 'released' END FROM id_reservations r LEFT JOIN records t ON "
              "t.id = r.record WHERE r.sensor >= ? AND r.sensor <= ? ORDER BY r.sensor");
    q.bindValue(0, first);
    q.bindValue(1, last);
    if (!q.exec()) {
        fail("cannot read the reserved IDs", q.lastError().text());
        return false;
    }
    while (q.next()) {
        IdState s;
        s.sensor = q.value(0).toInt();
        s.claim.station = StdText(q.value(1));
        s.claim.user = StdText(q.value(2));
        s.claim.lot = StdText(q.value(3));
        s.claim.plan = StdText(q.value(4));
        s.claim.slot = StdText(q.value(5));
        s.claim.serial = StdText(q.value(6));
        s.reserved = StdText(q.value(7));
        s.claim.record = StdText(q.value(8));
        s.claim.source = StdText(q.value(9));
        s.state = StdText(q.value(10));
        states.push_back(std::move(s));
    }
    if (q.lastError().isValid()) {
        fail("cannot read the reserved IDs", q.lastError().text());
        states.clear();
        return false;
    }
    error_.clear();
    return true;
}

std::vector<int> SqlHistoryStore::reservedIds(int first, int last) {
    std::vector<int> ids;
    if (!isOpen()) {
        fail("the history store is not open", {});
        return ids;
    }
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.setForwardOnly(true);
    q.prepare("SELECT sensor FROM id_reservations WHERE sensor >= ? AND sensor <= ? "
              "ORDER BY sensor");
    q.bindValue(0, first);
    q.bindValue(1, last);
    if (!q.exec()) {
        fail("cannot read the reserved IDs", q.lastError().text());
        return ids;
    }
    while (q.next()) ids.push_back(q.value(0).toInt());
    if (q.lastError().isValid()) {
        fail("cannot read the reserved IDs", q.lastError().text());
        ids.clear();
        return ids;
    }
    error_.clear();
    return ids;
}

// ---- SQLite ----

SqliteHistoryStore::SqliteHistoryStore(std::string path, bool readOnly)
    : SqlHistoryStore(Dialect::Sqlite, std::move(path)), readOnly_(readOnly) {}

bool SqliteHistoryStore::configure() {
    const QString path = QString::fromStdString(location_);
    if (path.isEmpty()) return fail("no history file is named", {});
    struct stat st {};
    const bool exists = ::stat(location_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode))
        return fail("the history at " + location_ + " is not a regular file", {});
    // Read as it is when it is only to be read, or when this user may not write it.
    const std::string home = QFileInfo(path).absolutePath().toStdString();
    openedReadOnly_ =
        readOnly_ ||
        (exists && (::access(location_.c_str(), W_OK) != 0 || ::access(home.c_str(), W_OK) != 0));
    if (openedReadOnly_) {
        if (!exists || ::access(location_.c_str(), R_OK) != 0)
            return fail("the history at " + location_ + " cannot be read", {});
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        db.setDatabaseName(path);
        db.setConnectOptions(
            QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=%1").arg(kSqliteBusyMs));
        return true;
    }
    // Only its owner reads the history: folders made here 0700, the file 0600 (SQLite gives its
    // WAL and shared-memory files the database file's mode).
    const QString folder = QFileInfo(path).absolutePath();
    if (!MakePrivateFolder(folder.toStdString()))
        return fail("cannot create the history's folder " + folder.toStdString(), {});
    if (!MakePrivateFile(location_)) return fail("cannot create the history at " + location_, {});
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kSqliteBusyMs));
    return true;
}

bool SqliteHistoryStore::prepareConnection() {
    if (openedReadOnly_) {
        QSqlQuery encoding(QSqlDatabase::database(connection_, false));
        textAsBytes_ = encoding.exec("PRAGMA encoding") && encoding.next() &&
                       encoding.value(0).toString() == QLatin1String("UTF-8");
        return true;
    }
    // Switching a new file to WAL needs it to itself. SQLite does not wait on its busy timeout
    // when another connection holds the write lock meanwhile (it would deadlock with a reader
    // that wants to write too), so the switch is tried again, within that timeout.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSqliteBusyMs);
    for (;;) {
        QSqlQuery q(QSqlDatabase::database(connection_, false));
        if (q.exec("PRAGMA journal_mode=WAL")) break;
        const int code = q.lastError().nativeErrorCode().toInt() & 0xFF;
        if ((code != kSqliteBusy && code != kSqliteLocked) ||
            std::chrono::steady_clock::now() >= giveUp)
            return fail("cannot set up the history at " + location_, q.lastError().text());
        q.finish();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The program's files are UTF-8 (SQLite's default); a file made elsewhere in UTF-16 is read
    // as text.
    QSqlQuery encoding(QSqlDatabase::database(connection_, false));
    textAsBytes_ = encoding.exec("PRAGMA encoding") && encoding.next() &&
                   encoding.value(0).toString() == QLatin1String("UTF-8");
    return true;
}

bool SqliteHistoryStore::remove(const std::vector<std::string>& ids) {
    if (!isOpen()) return fail("the history store is not open", {});
    if (!exec("BEGIN IMMEDIATE")) return false;
    for (const std::string& id : ids) {
        QSqlQuery q(QSqlDatabase::database(connection_, false));
        q.prepare("DELETE FROM records WHERE id = ?");
        q.bindValue(0, Text(id));
        if (!q.exec()) {
            fail("cannot remove a record", q.lastError().text());
            return rollBack();
        }
    }
    return exec("COMMIT") || rollBack();
}

bool SqliteHistoryStore::intact() {
    if (!isOpen()) return false;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (q.exec("PRAGMA quick_check") && q.next() && q.value(0).toString() == QLatin1String("ok"))
        return true;
    fail("the history at " + location_ + " is damaged",
         q.lastError().isValid() ? q.lastError().text() : q.value(0).toString());
    damaged_ = true;
    return false;
}

long long SqliteHistoryStore::count() {
    if (!isOpen()) return -1;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (!q.exec("SELECT COUNT(*) FROM records") || !q.next()) {
        fail("cannot count the records", q.lastError().text());
        return -1;
    }
    return q.value(0).toLongLong();
}

std::vector<HistoryRecord> SqliteHistoryStore::salvage(int& unreadable) {
    std::vector<HistoryRecord> found;
    unreadable = -1;
    // Neither migrated nor switched to WAL: the file is read as it is.
    if (!connect()) return found;
    // The rows' numbers run from the oldest to the newest one; each is looked up on its own,
    // so that a damaged page costs only the rows on it.
    QSqlQuery range(QSqlDatabase::database(connection_, false));
    if (!range.exec("SELECT MIN(rowid), MAX(rowid) FROM records") || !range.next()) {
        // Not even the table's first pages read: what is on them is not known.
        close();
        return found;
    }
    if (range.value(0).isNull()) {
        unreadable = 0;
        close();
        return found;
    }
    const qlonglong first = range.value(0).toLongLong(), last = range.value(1).toLongLong();
    range.finish();
    unreadable = 0;
    for (qlonglong row = first; row <= last; ++row) {
        bool whole = false, any = false;
        const bool read = visit(" WHERE rowid = ?", {row}, "ASC", 1, [&](HistoryRecord&& r) {
            any = true;
            whole = IsRecordId(r.id) && !NormalRecordTime(r.time).empty();
            if (whole) found.push_back(std::move(r));
            return false;
        });
        // A row number without a row is one removed once the store took it.
        if (!read || (any && !whole)) ++unreadable;
    }
    close();
    error_.clear();
    return found;
}

// ---- PostgreSQL ----

PostgresHistoryStore::PostgresHistoryStore(std::string url)
    : SqlHistoryStore(Dialect::Postgres, WithoutPassword(url)) {}

bool PostgresHistoryStore::configure() {
    PostgresTarget target;
    std::string error;
    if (!ParsePostgresUrl(location_, target, error)) return fail(error, {});
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    db.setHostName(QString::fromStdString(target.host));
    db.setPort(target.port);
    db.setUserName(QString::fromStdString(target.user));
    db.setDatabaseName(QString::fromStdString(target.database));
    db.setPassword(QString()); // libpq finds it: ~/.pgpass, PGPASSFILE, a service file, PGPASSWORD
    // The history's tables are found in its own schema, never in public.
    QString options =
        QStringLiteral("connect_timeout=%1;options='-c statement_timeout=%2 -c search_path=kimbx'")
            .arg(kConnectTimeoutS)
            .arg(kStatementTimeoutMs);
    if (!target.sslmode.empty()) options += ";sslmode=" + QString::fromStdString(target.sslmode);
    for (const auto& [key, value] : target.parameters)
        options += ";" + QString::fromStdString(key) + "=" + ConnQuoted(value);
    // A connection that goes dead once open (a cable pulled, a firewall dropping packets) is
    // noticed within about ten seconds, not after the kernel's quarter of an hour: keepalives
    // from 5 s on, and unacknowledged data given up after 10 s.
    options += QStringLiteral(";keepalives=1;keepalives_idle=5;keepalives_interval=2;"
                              "keepalives_count=2;tcp_user_timeout=10000");
    db.setConnectOptions(options);
    return true;
}

namespace {

// libpq's connection behind a Qt connection of the PostgreSQL driver; null when there is none.
void* LibpqConnection(const QString& connection) {
    const QSqlDatabase db = QSqlDatabase::database(connection, false);
    if (!db.isValid() || !db.driver()) return nullptr;
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || !handle.typeName() ||
        (std::strcmp(handle.typeName(), "PGconn*") != 0 &&
         std::strcmp(handle.typeName(), "pg_conn*") != 0))
        return nullptr;
    return *static_cast<void* const*>(handle.constData());
}

} // namespace

bool PostgresHistoryStore::prepareConnection() {
    guard_.arm(socket()); // the statements after the connect are watched from here on
    quietNotices();
    return measureClockOffset();
}

void PostgresHistoryStore::quietNotices() {
    // libpq writes the server's notices (a WARNING as the server ends the connection, say) to
    // standard error as they come, without the program's prefix, between its lines: the
    // store's own error then says what failed.
    void* conn = LibpqConnection(connection_);
    using NoticeProcessor = void (*)(void*, const char*);
    using SetNoticeProcessor = NoticeProcessor (*)(void*, NoticeProcessor, void*);
    static const SetNoticeProcessor set = [] {
        void* libpq = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
        return libpq ? reinterpret_cast<SetNoticeProcessor>(::dlsym(libpq, "PQsetNoticeProcessor"))
                     : nullptr;
    }();
    if (set && conn)
        set(
            conn, [](void*, const char*) {}, nullptr);
}

bool PostgresHistoryStore::measureClockOffset() {
    using namespace std::chrono;
    // The server's clock is read between two readings of ours: taken to be read halfway, it is
    // off by at most half the round trip. The quickest of a few round trips is the closest.
    constexpr int kReadings = 3;
    std::optional<microseconds> best, bestTrip;
    for (int i = 0; i < kReadings; ++i) {
        QSqlQuery q(QSqlDatabase::database(connection_, false));
        const auto before = system_clock::now() + skew_;
        if (!q.exec("SELECT CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000000 AS BIGINT)") ||
            !q.next())
            return fail("cannot read the server's clock", q.lastError().text());
        const auto after = system_clock::now() + skew_;
        const microseconds server{q.value(0).toLongLong()};
        const auto trip = duration_cast<microseconds>(after - before);
        const auto ours = duration_cast<microseconds>(before.time_since_epoch()) + trip / 2;
        if (!bestTrip || trip < *bestTrip) {
            bestTrip = trip;
            best = server - ours;
        }
    }
    // An offset within half the round trip cannot be told from none: the clocks agree as far as
    // can be known, and the records keep their own time.
    offset_ = abs(*best) <= *bestTrip / 2 ? milliseconds{0} : duration_cast<milliseconds>(*best);
    return true;
}

int PostgresHistoryStore::socket() const {
    void* conn = LibpqConnection(connection_);
    if (!conn) return -1;
    // libpq is the Qt driver's, loaded with it: asked for its socket function there.
    using SocketOf = int (*)(const void*);
    static const SocketOf socketOf = [] {
        void* libpq = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
        return libpq ? reinterpret_cast<SocketOf>(::dlsym(libpq, "PQsocket")) : nullptr;
    }();
    return socketOf ? socketOf(conn) : -1;
}

template <typename Operation> auto PostgresHistoryStore::watched(Operation operation) {
    struct Watch {
        PostgresHistoryStore& store;
        ~Watch() { store.guard_.disarm(); }
    } watch{*this};
    const int fd = socket();
    if (fd < 0 && isOpen()) {
        // Without libpq's socket no statement is watched: a server that stops answering then
        // holds the store up until TCP gives it up. Said once.
        static std::once_flag said;
        std::call_once(said, [] {
            std::fprintf(stderr, "kimbx: the history's stall guard cannot find libpq's socket; "
                                 "statements are not watched\n");
        });
    }
    guard_.arm(fd);
    return operation();
}

bool PostgresHistoryStore::open() {
    return watched([&] { return SqlHistoryStore::open(); });
}

void PostgresHistoryStore::close() {
    guard_.disarm(); // before the socket is closed and its number free again
    SqlHistoryStore::close();
}

bool PostgresHistoryStore::migrateSchema(int& version) {
    return watched([&] { return SqlHistoryStore::migrateSchema(version); });
}

bool PostgresHistoryStore::append(const HistoryRecord& record) {
    return watched([&] { return SqlHistoryStore::append(record); });
}

bool PostgresHistoryStore::append(const std::vector<HistoryRecord>& records) {
    return watched([&] { return SqlHistoryStore::append(records); });
}

std::vector<HistoryRecord> PostgresHistoryStore::query(const HistoryFilter& filter) {
    return watched([&] { return SqlHistoryStore::query(filter); });
}

bool PostgresHistoryStore::forEach(const HistoryFilter& filter,
                                   const std::function<bool(HistoryRecord&&)>& take) {
    // A long read is no stall as long as records come.
    return watched([&] {
        const int fd = socket(); // one connection for the whole read
        return SqlHistoryStore::forEach(filter, [&](HistoryRecord&& r) {
            guard_.disarm(); // the reader may take its time
            const bool more = take(std::move(r));
            guard_.arm(fd);
            return more;
        });
    });
}

std::optional<HistoryRecord> PostgresHistoryStore::find(const std::string& id) {
    return watched([&] { return SqlHistoryStore::find(id); });
}

std::optional<HistoryRecord> PostgresHistoryStore::lastSettings(int sensor) {
    return watched([&] { return SqlHistoryStore::lastSettings(sensor); });
}

IdReservation PostgresHistoryStore::reserveId(int first, int last, const IdClaim& claim, int& id) {
    return watched([&] { return SqlHistoryStore::reserveId(first, last, claim, id); });
}

IdReservation PostgresHistoryStore::reserveThisId(int id, const IdClaim& claim, IdState& holder) {
    return watched([&] { return SqlHistoryStore::reserveThisId(id, claim, holder); });
}

bool PostgresHistoryStore::idStates(int first, int last, std::vector<IdState>& states) {
    return watched([&] { return SqlHistoryStore::idStates(first, last, states); });
}

std::vector<int> PostgresHistoryStore::reservedIds(int first, int last) {
    return watched([&] { return SqlHistoryStore::reservedIds(first, last); });
}

// ---- choosing the store ----

int HistorySchemaVersion() {
    return static_cast<int>(Migrations().size());
}

std::unique_ptr<HistoryStore> MakeHistoryStore(const std::string& location, bool readOnly) {
    if (IsPostgresUrl(location)) return std::make_unique<PostgresHistoryStore>(location);
    return std::make_unique<SqliteHistoryStore>(location, readOnly);
}

std::unique_ptr<HistoryStore> OpenHistoryStore(const std::string& location) {
    std::unique_ptr<HistoryStore> store = MakeHistoryStore(location);
    store->open();
    return store;
}

std::string HistoryDataFolder() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) base = QDir::homePath() + "/.local/share";
    return (base + "/quendel-electronic/KIMBX").toStdString();
}

std::string DefaultHistoryLocation() {
    if (const char* set = std::getenv("KIMBX_HISTORY"); set && *set) return set;
    return HistoryDataFolder() + "/history.sqlite";
}

} // namespace kimbx
