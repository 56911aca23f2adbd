// The sensor history on SQLite: the record's own rules (settings fields, change lines, JSON,
// CSV), the store (schema, idempotent writes, queries, bound values), the PostgreSQL URL, and
// the spool that takes records while the store cannot be written.
#include "history/history.h"
#include "history/history_support.h"
#include "history/history_worker.h"
#include "history/restore.h"
#include "history/sensor_history.h"
#include "history/stall_guard.h"
#include "platform/i18n.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTimeZone>
#include <algorithm>
#include <cjson/cJSON.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <latch>
#include <map>
#include <memory>
#include <pwd.h>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kimbx;
using kimbx::test::Peek;
using kimbx::test::SampleRecord;

namespace {

// The outage warning's text in the catalogue; the log hears it in the program's language.
const char* const kSpooled = "Verlauf konnte nicht geschrieben werden, Eintrag wartet im Spool %s";
const char* const kInMemory = "Verlauf und Spool konnten nicht geschrieben werden, Eintrag wartet "
                              "nur im Arbeitsspeicher und geht beim Beenden verloren";

ParameterBlock PatternBlock(int seed) {
    ParameterBlock b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed * 37 + i * 11);
    return b;
}

// RFC 4180 read back: the CSV's rows and fields.
std::vector<std::vector<std::string>> ReadCsv(const std::string& csv) {
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < csv.size(); ++i) {
        const char c = csv[i];
        if (quoted) {
            if (c == '"' && i + 1 < csv.size() && csv[i + 1] == '"')
                field += csv[++i];
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().push_back(field);
            field.clear();
        } else if (c == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') {
            rows.back().push_back(field);
            field.clear();
            rows.emplace_back();
            ++i;
        } else {
            EXPECT_NE(c, '\n') << "a bare line break outside quotes";
            field += c;
        }
    }
    if (rows.back().empty() && field.empty()) rows.pop_back();
    return rows;
}

// ---- the record ----

TEST(HistoryRecordText, SettingsFieldsGiveTheBlockBackWhole) {
    for (int seed : {0, 1, 2, 3}) {
        ParameterBlock block = PatternBlock(seed);
        if (seed == 3) block.fill(0xFF);
        const HistoryFields fields = SettingsFields(block);
        ASSERT_EQ(fields.size(), BlockFields().size());
        for (std::size_t i = 0; i < fields.size(); ++i)
            EXPECT_EQ(fields[i].first, BlockFields()[i].name);
        ParameterBlock back{};
        ASSERT_TRUE(BlockFromFields(fields, back)) << seed;
        EXPECT_EQ(back, block) << seed;
    }
}

TEST(HistoryRecordText, AnIncompleteOrOutOfRangeSettingsListIsNoBlock) {
    const HistoryFields whole = SettingsFields(PatternBlock(1));
    auto with = [&](const std::string& name, int value) {
        HistoryFields f = whole;
        for (auto& [n, v] : f)
            if (n == name) v = value;
        return f;
    };
    HistoryFields missing = whole;
    missing.erase(missing.begin() + 5);
    HistoryFields twice = whole;
    twice.emplace_back("ucPoti0", 3);
    const struct {
        const char* what;
        HistoryFields fields;
    } cases[] = {
        {"a field missing", missing},
        {"a field twice", twice},
        {"a byte above 255", with("ucPoti1", 256)},
        {"a word above 65535", with("uiRef0", 65536)},
        {"a negative value", with("ucTempKompFaktor", -1)},
        {"no fields", {}},
    };
    for (const auto& c : cases) {
        ParameterBlock block = PatternBlock(7);
        EXPECT_FALSE(BlockFromFields(c.fields, block)) << c.what;
        EXPECT_EQ(block, PatternBlock(7)) << c.what << ": the block changed";
    }
    // Fields that are no settings are no obstacle.
    HistoryFields more = whole;
    more.emplace_back("address", 40);
    ParameterBlock block{};
    EXPECT_TRUE(BlockFromFields(more, block));
}

TEST(HistoryRecordText, ARestoreTakesTheLaterWholeSettings) {
    const HistoryFields settingsA = SettingsFields(PatternBlock(1));
    const HistoryFields settingsB = SettingsFields(PatternBlock(2));
    HistoryFields partial = settingsB;
    partial.pop_back();
    const HistoryFields write = {{"address", 40}, {"value", 7}};

    HistoryRecord r;
    r.before = settingsA;
    r.after = settingsB;
    EXPECT_EQ(HasSettings(r), &r.after);
    r.after = partial;
    EXPECT_EQ(HasSettings(r), &r.before);
    r.before = write;
    r.after = write;
    EXPECT_EQ(HasSettings(r), nullptr);
}

TEST(HistoryRecordText, ChangeLinesNameWhatDiffersAndWhatOneSideLacks) {
    HistoryRecord r;
    r.before = {{"uiRef0", 1000}, {"ucZyklen", 3}, {"ucPoti0", 17}};
    r.after = {{"uiRef0", 1000}, {"ucZyklen", 5}, {"value", 9}};
    EXPECT_EQ(ChangeLines(r),
              (std::vector<std::string>{"ucZyklen: 3 → 5", "ucPoti0: 17 →", "value: → 9"}));
    r.after = r.before;
    EXPECT_TRUE(ChangeLines(r).empty());
}

TEST(HistoryRecordText, TimesAreUtcWithMilliseconds) {
    const struct {
        const char* given;
        const char* stored;
    } cases[] = {
        {"2026-12-13T06:30:00.123Z", "2026-12-13T06:30:00.123Z"},
        {"2026-12-13T07:30:00.123+01:00", "2026-12-13T06:30:00.123Z"},
        {"2026-12-13T06:30:00Z", "2026-12-13T06:30:00.000Z"},
        {"2026-12-13T06:30:00", "2026-12-13T06:30:00.000Z"}, // no zone: UTC
        {"13.12.2026 06:30", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalRecordTime(c.given), c.stored) << c.given;

    const HistoryRecord r = NewRecord(op::kConnect);
    EXPECT_TRUE(IsRecordId(r.id)) << r.id;
    EXPECT_EQ(NormalRecordTime(r.time), r.time);
    EXPECT_FALSE(r.station.empty());
    EXPECT_EQ(r.user, LoginName());
    EXPECT_EQ(r.operation, "connect");
    EXPECT_NE(NewRecord(op::kConnect).id, r.id);
    EXPECT_FALSE(IsRecordId("{" + r.id + "}"));
    EXPECT_FALSE(IsRecordId(QString::fromStdString(r.id).toUpper().toStdString()));
}

TEST(HistoryRecordText, JsonCarriesEveryKeyAndTheFieldsInOrder) {
    HistoryRecord r = SampleRecord(4711, "2026-12-13T06:30:00.123Z", op::kRestore);
    r.source = NewRecordId();
    r.before = {{"ucZyklen", 3}, {"uiRef0", 1000}};
    r.after = {{"ucZyklen", 5}, {"uiRef0", 1001}};
    r.details = {{"file", "C:\\Sensoren\\\"alt\".ini"}, {"sha256", "ab12"}};
    r.lot = NewLotId();

    const std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(RecordJson(r).c_str()),
                                                        &cJSON_Delete);
    ASSERT_TRUE(cJSON_IsObject(root.get()));
    std::vector<std::string> keys;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, root.get()) keys.push_back(item->string);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "time", "station", "user", "program", "port",
                                        "serial", "sensor", "firmware", "operation", "result",
                                        "source", "before", "after", "details", "lot", "made"}));
    EXPECT_EQ(cJSON_GetObjectItem(root.get(), "sensor")->valueint, 4711);
    EXPECT_EQ(cJSON_GetObjectItem(root.get(), "lot")->valuestring, r.lot);
    EXPECT_STREQ(cJSON_GetObjectItem(root.get(), "source")->valuestring, r.source.c_str());
    EXPECT_STREQ(cJSON_GetObjectItem(root.get(), "port")->valuestring, "1001");
    EXPECT_STREQ(cJSON_GetObjectItem(root.get(), "made")->valuestring, r.time.c_str())
        << "a record without a made time was made at its own";
    r.made = "2026-12-13T06:40:00.123Z";
    EXPECT_NE(RecordJson(r).find(R"("made":"2026-12-13T06:40:00.123Z"})"), std::string::npos);

    HistoryFields after;
    char* printed = cJSON_PrintUnformatted(cJSON_GetObjectItem(root.get(), "after"));
    ASSERT_TRUE(FieldsFromJson(printed, after));
    cJSON_free(printed);
    EXPECT_EQ(after, r.after);
    HistoryDetails details;
    printed = cJSON_PrintUnformatted(cJSON_GetObjectItem(root.get(), "details"));
    ASSERT_TRUE(DetailsFromJson(printed, details));
    cJSON_free(printed);
    EXPECT_EQ(details, r.details);

    const std::unique_ptr<cJSON, void (*)(cJSON*)> list(
        cJSON_Parse(RecordsJson({r, SampleRecord(1, "2026-12-13T06:31:00.000Z")}).c_str()),
        &cJSON_Delete);
    ASSERT_TRUE(cJSON_IsArray(list.get()));
    EXPECT_EQ(cJSON_GetArraySize(list.get()), 2);
}

TEST(HistoryRecordText, FieldListsThatAreNoIntegersDoNotRead) {
    for (const char* json : {"[1,2]", "{\"a\":1.5}", "{\"a\":\"7\"}", "{\"a\":1e12}", "nonsense"}) {
        HistoryFields fields = {{"kept", 1}};
        EXPECT_FALSE(FieldsFromJson(json, fields)) << json;
        EXPECT_EQ(fields, (HistoryFields{{"kept", 1}})) << json;
    }
    HistoryDetails details;
    EXPECT_FALSE(DetailsFromJson("{\"blocks\":12}", details));
}

TEST(HistoryRecordText, CsvQuotesCommasQuotesAndLineBreaks) {
    HistoryRecord r = SampleRecord(12, "2026-12-13T06:30:00.123Z", op::kSend);
    r.station = "Halle 3, Linie 2";
    r.user = "Meier \"Bandkante\"";
    r.before = {{"ucZyklen", 3}};
    r.after = {{"ucZyklen", 5}, {"ucPoti0", 8}};
    r.details = {{"file", "erste Zeile\nzweite\r\nZeile"}, {"blocks", "12"}};
    r.lot = "LOS:2026.12_a-7";
    HistoryRecord plain = SampleRecord(-1, "2026-12-13T06:31:00.000Z", op::kConnect);

    const std::string csv = RecordsCsv({r, plain});
    const auto rows = ReadCsv(csv);
    ASSERT_EQ(rows.size(), 3u) << csv;
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{"id", "time", "station", "user", "program", "port",
                                        "serial", "sensor", "firmware", "operation", "result",
                                        "source", "changes", "details", "lot", "made"}));
    const std::vector<std::string> expected = {r.id,
                                               "2026-12-13T06:30:00.123Z",
                                               "Halle 3, Linie 2",
                                               "Meier \"Bandkante\"",
                                               "kimbx 2.50.1",
                                               "1001",
                                               "FT5XK2QA",
                                               "12",
                                               "V2.5",
                                               "send",
                                               "ok",
                                               "",
                                               "ucZyklen: 3 → 5; ucPoti0: → 8",
                                               "file: erste Zeile\nzweite\r\nZeile; blocks: 12",
                                               "LOS:2026.12_a-7",
                                               "2026-12-13T06:30:00.123Z"};
    EXPECT_EQ(rows[1], expected);
    EXPECT_EQ(rows[2][7], "-1");
    EXPECT_EQ(rows[2].size(), 16u);
    EXPECT_EQ(rows[2][14], "") << "a record made outside a lot";
    plain.made = "2026-12-13T06:41:00.000Z";
    EXPECT_EQ(ReadCsv(RecordsCsv({plain}))[1][15], plain.made);
    EXPECT_EQ(CsvField("plain"), "plain");
}

// A lot made here names the UTC second it began and random bits; one typed from another system's
// papers is taken as long as it is one plain word.
TEST(HistoryRecordText, LotIdsNameTheirStartAndTypedOnesAreTaken) {
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-999);
    std::vector<std::string> made;
    for (int i = 0; i < 100; ++i) made.push_back(NewLotId());
    const QDateTime after = QDateTime::currentDateTimeUtc();
    for (const std::string& lot : made) {
        ASSERT_EQ(lot.size(), 24u) << lot;
        EXPECT_TRUE(IsLotId(lot)) << lot;
        QDateTime begun =
            QDateTime::fromString(QString::fromStdString(lot.substr(0, 15)), "yyyyMMdd-HHmmss");
        begun.setTimeZone(QTimeZone::utc());
        EXPECT_TRUE(begun.isValid() && begun >= before && begun <= after) << lot;
        EXPECT_EQ(lot[15], '-') << lot;
        EXPECT_EQ(lot.find_first_not_of("0123456789abcdef", 16), std::string::npos) << lot;
    }
    std::sort(made.begin(), made.end());
    EXPECT_EQ(std::adjacent_find(made.begin(), made.end()), made.end()) << "a lot made twice";

    const struct {
        std::string lot;
        bool taken;
    } cases[] = {
        {"20261213-201503-3f9a2c07", true},
        {"LOS:2026.12_a-7", true},
        {"7", true},
        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false},
        {"", false},
        {"Los 7", false},
        {"Los,7", false},
        {"Los\n7", false},
        {std::string("Los\0"
                     "7",
                     5),
         false},
        {"Halle/7", false},
        {"Los-\xC3\xA4", false}, // a letter beyond ASCII
        {"x'; DROP TABLE records; --", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsLotId(c.lot), c.taken) << c.lot;
}

// ---- the PostgreSQL URL ----

TEST(HistoryUrl, TheUrlGivesHostPortUserAndDatabase) {
    const struct {
        const char* url;
        PostgresTarget want;
    } cases[] = {
        {"postgresql://db.werk.local/kimbx", {"db.werk.local", -1, "", "kimbx", "", {}}},
        {"postgres://technik@db:5433/verlauf", {"db", 5433, "technik", "verlauf", "", {}}},
        {"postgresql://technik@/kimbx?host=/run/postgresql",
         {"/run/postgresql", -1, "technik", "kimbx", "", {}}},
        {"postgresql://[::1]:6543/kimbx?sslmode=require",
         {"::1", 6543, "", "kimbx", "require", {}}},
        {"POSTGRESQL://a%40b@h/d%20b", {"h", -1, "a@b", "d b", "", {}}},
    };
    for (const auto& c : cases) {
        PostgresTarget t;
        std::string error;
        ASSERT_TRUE(ParsePostgresUrl(c.url, t, error)) << c.url << ": " << error;
        EXPECT_EQ(t.host, c.want.host) << c.url;
        EXPECT_EQ(t.port, c.want.port) << c.url;
        EXPECT_EQ(t.user, c.want.user) << c.url;
        EXPECT_EQ(t.database, c.want.database) << c.url;
        EXPECT_EQ(t.sslmode, c.want.sslmode) << c.url;
    }
    // libpq's other parameters are passed on, in their order.
    PostgresTarget t;
    std::string error;
    ASSERT_TRUE(ParsePostgresUrl("postgresql://db/kimbx?sslmode=verify-full&sslrootcert=/etc/"
                                 "ssl/werk%20ca.pem&application_name=Linie%207",
                                 t, error))
        << error;
    EXPECT_EQ(t.parameters,
              (std::vector<std::pair<std::string, std::string>>{
                  {"sslrootcert", "/etc/ssl/werk ca.pem"}, {"application_name", "Linie 7"}}));
}

TEST(HistoryUrl, APasswordOrAnUnknownPartIsRefusedWithoutRepeatingThePassword) {
    for (const char* url :
         {"postgresql://technik:Geheim42@db/kimbx", "postgresql://technik:@db/kimbx",
          "postgresql://db/kimbx?password=Geheim42", "postgresql://db:port/kimbx",
          "postgresql://db:70000/kimbx", "postgresql://db/kimbx?sslmode=Geheim42",
          "postgresql://db/kimbx?options=-c%20x", "postgresql://[::1/kimbx",
          "postgresql://db/kimbx?sslpassword=Geheim42", "postgresql://db/kimbx?keepalives=0",
          "postgresql://db/kimbx?connect_timeout=600",
          "postgresql://db/kimbx?client_encoding=LATIN1",
          "postgresql://db/kimbx?application_name=a%3Bhost=evil"}) {
        PostgresTarget t;
        std::string error;
        EXPECT_FALSE(ParsePostgresUrl(url, t, error)) << url;
        EXPECT_FALSE(error.empty()) << url;
        EXPECT_EQ(error.find("Geheim42"), std::string::npos) << error;
    }
    PostgresHistoryStore store("postgresql://technik:Geheim42@db/kimbx?password=Geheim42");
    EXPECT_FALSE(store.open());
    EXPECT_NE(store.lastError().find("password"), std::string::npos);
    for (const std::string& text : {store.lastError(), store.location()})
        EXPECT_EQ(text.find("Geheim42"), std::string::npos) << text;
}

TEST(HistoryUrl, TheLocationPicksTheStore) {
    EXPECT_NE(dynamic_cast<PostgresHistoryStore*>(MakeHistoryStore("postgres://h/d").get()),
              nullptr);
    EXPECT_NE(dynamic_cast<SqliteHistoryStore*>(MakeHistoryStore("/var/lib/x.sqlite").get()),
              nullptr);
    EXPECT_NE(dynamic_cast<SqliteHistoryStore*>(MakeHistoryStore("postgresql.sqlite").get()),
              nullptr);
}

// However a server's URL is spelled, the records for it wait in one spool; another server,
// port, database or user has a spool of its own.
TEST(HistoryLocation, OneServerHasOneSpoolHoweverItsUrlIsSpelled) {
    const std::string spool = SpoolPathFor("postgresql://kimbx_station@dbhost/kimbx");
    for (const char* same :
         {"postgres://kimbx_station@dbhost/kimbx", "postgresql://kimbx_station@dbhost:5432/kimbx",
          "POSTGRESQL://kimbx_station@dbhost/kimbx?sslmode=verify-full",
          "postgresql://dbhost/kimbx?user=kimbx_station&port=5432",
          "postgresql://kimbx_station@/kimbx?host=dbhost"})
        EXPECT_EQ(SpoolPathFor(same), spool) << same;
    for (const char* other :
         {"postgresql://kimbx_station@dbhost:5433/kimbx",
          "postgresql://kimbx_station@dbhost/plant2", "postgresql://kimbx_owner@dbhost/kimbx",
          "postgresql://kimbx_station@dbhost2/kimbx"})
        EXPECT_NE(SpoolPathFor(other), spool) << other;
}

TEST(HistoryLocation, TheEnvironmentOrTheUsersDataFolderHoldsTheHistory) {
    const QByteArray oldHistory = qgetenv("KIMBX_HISTORY");
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("KIMBX_HISTORY", "postgresql://db/kimbx");
    EXPECT_EQ(DefaultHistoryLocation(), "postgresql://db/kimbx");
    qunsetenv("KIMBX_HISTORY");
    qputenv("XDG_DATA_HOME", "/srv/daten");
    EXPECT_EQ(DefaultHistoryLocation(), "/srv/daten/quendel-electronic/KIMBX/history.sqlite");
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(
        DefaultHistoryLocation(),
        (QDir::homePath() + "/.local/share/quendel-electronic/KIMBX/history.sqlite").toStdString());
    if (!oldHistory.isNull()) qputenv("KIMBX_HISTORY", oldHistory);
    if (!oldData.isNull()) qputenv("XDG_DATA_HOME", oldData);
}

// ---- the SQLite store ----

struct HistorySqlite : ::testing::Test {
    QTemporaryDir dir;
    std::string path(const char* name) const { return dir.filePath(name).toStdString(); }
};

TEST_F(HistorySqlite, AnEmptyFileIsMigratedOnceAndOpensAgain) {
    const std::string file = path("deep/er/history.sqlite");
    ASSERT_TRUE(QDir().mkpath(dir.filePath("deep/er")));
    QFile empty(QString::fromStdString(file));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();

    const HistoryRecord r = SampleRecord(5, "2026-12-13T06:30:00.000Z");
    {
        SqliteHistoryStore store(file);
        ASSERT_TRUE(store.open()) << store.lastError();
        ASSERT_TRUE(store.append(r)) << store.lastError();
    }
    SqliteHistoryStore again(file);
    ASSERT_TRUE(again.open()) << again.lastError();
    EXPECT_EQ(again.find(r.id), r);

    Peek peek("QSQLITE", QString::fromStdString(file));
    EXPECT_EQ(peek.value("SELECT COUNT(*) FROM schema_version").toInt(), 1);
    EXPECT_EQ(peek.value("SELECT version FROM schema_version").toInt(), HistorySchemaVersion());
    EXPECT_EQ(peek.value("PRAGMA journal_mode").toString(), "wal");
    EXPECT_EQ(peek.value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                         "('records_sensor_time', 'records_time', 'records_lot_time')")
                  .toInt(),
              3);

    // A file that a newer program has migrated further is used as it is.
    ASSERT_TRUE(peek.run("UPDATE schema_version SET version = 99"));
    SqliteHistoryStore newer(file);
    ASSERT_TRUE(newer.open()) << newer.lastError();
    EXPECT_EQ(newer.find(r.id), r);
    EXPECT_EQ(peek.value("SELECT version FROM schema_version").toInt(), 99);

    // A new file in folders that do not exist yet.
    SqliteHistoryStore fresh(path("neu/a/b/history.sqlite"));
    EXPECT_TRUE(fresh.open()) << fresh.lastError();
}

// A file an earlier program wrote (versions 1 and 2 keep the same tables in a file) is brought
// up to date on open: its records were made outside a lot and read back so, and the records
// added after carry their lots.
TEST_F(HistorySqlite, AnEarlierFileKeepsItsRecordsWhichHaveNoLot) {
    for (const int version : {1, 2}) {
        SCOPED_TRACE(version);
        const std::string file = path(("v" + std::to_string(version) + ".sqlite").c_str());
        HistoryRecord old = SampleRecord(31, "2026-12-13T05:00:00.000Z");
        old.after = {{"ucZyklen", 3}};
        old.details = {{"file", "a.ini"}};
        {
            Peek earlier("QSQLITE", QString::fromStdString(file));
            for (const char* sql :
                 {"CREATE TABLE records (id TEXT PRIMARY KEY, time TEXT NOT NULL, "
                  "station TEXT NOT NULL, user_name TEXT NOT NULL, program TEXT NOT NULL, "
                  "port TEXT NOT NULL, serial TEXT NOT NULL, sensor INTEGER NOT NULL, "
                  "firmware TEXT NOT NULL, operation TEXT NOT NULL, result TEXT NOT NULL, "
                  "source TEXT NOT NULL, has_settings INTEGER NOT NULL, "
                  "before_fields TEXT NOT NULL, after_fields TEXT NOT NULL, details TEXT NOT NULL)",
                  "CREATE TABLE schema_version (version INTEGER NOT NULL)"})
                ASSERT_TRUE(earlier.run(sql)) << sql;
            ASSERT_TRUE(
                earlier.run(QString("INSERT INTO schema_version VALUES (%1)").arg(version)));
            ASSERT_TRUE(earlier
                            .value("INSERT INTO records VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                   "'', 0, '{}', '{\"ucZyklen\":3}', '{\"file\":\"a.ini\"}') "
                                   "RETURNING 1",
                                   test::ColumnsUpToResult(old))
                            .isValid());
        }
        SqliteHistoryStore store(file);
        ASSERT_TRUE(store.open()) << store.lastError();
        EXPECT_EQ(store.find(old.id), old);
        HistoryRecord added = SampleRecord(31, "2026-12-13T06:00:00.000Z");
        added.lot = "20261213-060000-0badcafe";
        ASSERT_TRUE(store.append(added)) << store.lastError();
        EXPECT_EQ(store.query({.sensor = 31}), (std::vector<HistoryRecord>{added, old}));
        EXPECT_EQ(store.query({.lot = added.lot}), std::vector<HistoryRecord>{added});
        Peek peek("QSQLITE", QString::fromStdString(file));
        EXPECT_EQ(peek.value("SELECT version FROM schema_version").toInt(), HistorySchemaVersion());
        EXPECT_EQ(peek.value("SELECT COUNT(*) FROM schema_version").toInt(), 1);
    }
}

// A file of version 4 gets the made times on open: its records were made at their own time and
// keep their order, those of one time in the order they were written. A program of version 4
// still writes into it (its records too were made at their time), and a record made at another
// time than its own is listed by that.
TEST_F(HistorySqlite, AVersion4FileIsListedInTheOrderItsRecordsWereMade) {
    const std::string file = path("v4.sqlite");
    const char* const version4Insert =
        "INSERT INTO records (id, time, station, user_name, program, port, serial, sensor, "
        "firmware, operation, result, source, has_settings, before_fields, after_fields, details, "
        "lot) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', 0, '{}', '{}', '{}', '') RETURNING 1";
    std::vector<HistoryRecord> written;
    {
        Peek earlier("QSQLITE", QString::fromStdString(file));
        for (const char* sql :
             {"CREATE TABLE records (id TEXT PRIMARY KEY, time TEXT NOT NULL, "
              "station TEXT NOT NULL, user_name TEXT NOT NULL, program TEXT NOT NULL, "
              "port TEXT NOT NULL, serial TEXT NOT NULL, sensor INTEGER NOT NULL, "
              "firmware TEXT NOT NULL, operation TEXT NOT NULL, result TEXT NOT NULL, "
              "source TEXT NOT NULL, has_settings INTEGER NOT NULL, "
              "before_fields TEXT NOT NULL, after_fields TEXT NOT NULL, details TEXT NOT NULL, "
              "lot TEXT NOT NULL DEFAULT '')",
              "CREATE TABLE schema_version (version INTEGER NOT NULL)",
              "INSERT INTO schema_version VALUES (4)"})
            ASSERT_TRUE(earlier.run(sql)) << sql;
        for (const char* time :
             {"2026-12-13T07:00:00.000Z", "2026-12-13T08:00:00.000Z", "2026-12-13T08:00:00.000Z",
              "2026-12-13T08:00:00.000Z", "2026-12-13T09:00:00.000Z"}) {
            written.push_back(SampleRecord(32, time, op::kConnect));
            ASSERT_TRUE(
                earlier.value(version4Insert, test::ColumnsUpToResult(written.back())).isValid());
        }
    }
    SqliteHistoryStore store(file);
    ASSERT_TRUE(store.open()) << store.lastError();
    std::vector<HistoryRecord> newestFirst(written.rbegin(), written.rend());
    EXPECT_EQ(store.query({.sensor = 32}), newestFirst);

    Peek peek("QSQLITE", QString::fromStdString(file));
    EXPECT_EQ(peek.value("SELECT version FROM schema_version").toInt(), HistorySchemaVersion());
    EXPECT_EQ(peek.value("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('records_sensor_made', "
                         "'records_lot_made', 'records_made', 'id_reservations')")
                  .toInt(),
              4);
    const HistoryRecord byVersion4 = SampleRecord(32, "2026-12-13T07:30:00.000Z", op::kConnect);
    ASSERT_TRUE(peek.value(version4Insert, test::ColumnsUpToResult(byVersion4)).isValid());
    HistoryRecord madeLater = SampleRecord(32, "2026-12-13T06:00:00.000Z", op::kConnect);
    madeLater.made = "2026-12-13T08:30:00.000Z";
    ASSERT_TRUE(store.append(madeLater)) << store.lastError();
    newestFirst.insert(newestFirst.begin() + 1, madeLater);
    newestFirst.insert(newestFirst.end() - 1, byVersion4);
    EXPECT_EQ(store.query({.sensor = 32}), newestFirst);
    EXPECT_EQ(store.find(madeLater.id), madeLater);
}

// Stores on one file (the ports of a station, or two programs) reserve IDs of a range at the same
// time: each ID goes to one of them, the lowest free ones first; then the range is used up. A
// range that is none, or a file that may only be read, reserves nothing.
TEST_F(HistorySqlite, StoresOnOneFileReserveEachIdOnceLowestFirst) {
    const std::string file = path("ids.sqlite");
    constexpr int kStores = 4, kEach = 5, kFirst = 10, kLast = kFirst + kStores * kEach;
    {
        SqliteHistoryStore earlier(file);
        int id = -1;
        ASSERT_TRUE(earlier.open()) << earlier.lastError();
        ASSERT_EQ(earlier.reserveId(kFirst + 2, kFirst + 2, {}, id), IdReservation::Reserved)
            << earlier.lastError();
    }
    std::vector<std::vector<int>> got(kStores);
    std::vector<std::string> errors(kStores);
    std::latch ready(kStores);
    std::vector<std::thread> stores;
    for (int s = 0; s < kStores; ++s)
        stores.emplace_back([&, s] {
            SqliteHistoryStore store(file);
            const bool open = store.open();
            ready.arrive_and_wait();
            if (!open) {
                errors[s] = store.lastError();
                return;
            }
            for (int k = 0; k < kEach; ++k) {
                int id = -1;
                if (store.reserveId(kFirst, kLast, {.lot = "LOT-" + std::to_string(s)}, id) !=
                    IdReservation::Reserved) {
                    errors[s] = store.lastError();
                    return;
                }
                got[s].push_back(id);
            }
        });
    for (std::thread& t : stores) t.join();
    std::vector<int> all;
    for (int s = 0; s < kStores; ++s) {
        EXPECT_EQ(errors[s], "") << s;
        EXPECT_TRUE(std::is_sorted(got[s].begin(), got[s].end())) << s;
        all.insert(all.end(), got[s].begin(), got[s].end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int> expected;
    for (int id = kFirst; id <= kLast; ++id)
        if (id != kFirst + 2) expected.push_back(id);
    EXPECT_EQ(all, expected);

    SqliteHistoryStore store(file);
    ASSERT_TRUE(store.open()) << store.lastError();
    int id = -1;
    EXPECT_EQ(store.reserveId(kFirst, kLast, {}, id), IdReservation::RangeUsed);
    EXPECT_EQ(store.reserveId(kLast, kLast + 1, {}, id), IdReservation::Reserved);
    EXPECT_EQ(id, kLast + 1);
    Peek peek("QSQLITE", QString::fromStdString(file));
    EXPECT_EQ(peek.value("SELECT station FROM id_reservations WHERE sensor = ?", {id}).toString(),
              QSysInfo::machineHostName())
        << "a claim without a station is this host's";
    EXPECT_EQ(store.reservedIds(kFirst - 1, kFirst + 2),
              (std::vector<int>{kFirst, kFirst + 1, kFirst + 2}));

    for (const auto& [first, last] : {std::pair{-1, 5}, {5, 4}, {65535, 65536}}) {
        id = -1;
        EXPECT_EQ(store.reserveId(first, last, {}, id), IdReservation::Failed) << first;
        EXPECT_EQ(id, -1);
        EXPECT_NE(store.lastError().find("ID range"), std::string::npos) << store.lastError();
    }
    EXPECT_EQ(store.reserveId(65535, 65535, {}, id), IdReservation::Reserved) << store.lastError();
    SqliteHistoryStore readOnly(file, true);
    ASSERT_TRUE(readOnly.open()) << readOnly.lastError();
    EXPECT_EQ(readOnly.reserveId(100, 200, {}, id), IdReservation::Failed);
    EXPECT_TRUE(readOnly.reservedIds(100, 200).empty());
}

// What became of a reserved ID is read from the record its reservation names: none stored yet
// (reserved), one that holds the ID (written), one that ended without it (released). A scanned ID
// is reserved once; a second claim learns who holds it.
TEST_F(HistorySqlite, AReservationsStateFollowsTheRecordItNames) {
    SqliteHistoryStore store(path("states.sqlite"));
    ASSERT_TRUE(store.open()) << store.lastError();
    struct Case {
        int id;
        int recordSensor; // the sensor of the stored record; -2: no record stored
        const char* state;
    };
    const std::vector<Case> cases = {
        {4700, -2, "reserved"}, {4701, 4701, "written"}, {4702, -1, "released"}};
    for (const Case& c : cases) {
        HistoryRecord test = SampleRecord(c.recordSensor, "2026-12-14T07:00:00.000Z", op::kTest);
        IdState holder;
        ASSERT_EQ(
            store.reserveThisId(c.id, {.lot = "L-7", .slot = "1-2", .record = test.id}, holder),
            IdReservation::Reserved)
            << store.lastError();
        if (c.recordSensor != -2) {
            ASSERT_TRUE(store.append(test)) << store.lastError();
        }
    }
    std::vector<IdState> states;
    ASSERT_TRUE(store.idStates(4690, 4710, states)) << store.lastError();
    ASSERT_EQ(states.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(states[i].sensor, cases[i].id);
        EXPECT_EQ(states[i].state, cases[i].state) << cases[i].id;
        EXPECT_EQ(states[i].claim.source, "scan");
        EXPECT_EQ(states[i].claim.lot, "L-7");
    }
    // A second claim on a scanned ID, or a range over them, gets none of them.
    IdState holder;
    EXPECT_EQ(store.reserveThisId(4701, {.lot = "L-8"}, holder), IdReservation::Held);
    EXPECT_EQ(holder.claim.lot, "L-7");
    EXPECT_EQ(holder.claim.slot, "1-2");
    EXPECT_EQ(holder.state, "written");
    EXPECT_FALSE(holder.reserved.empty());
    int id = -1;
    EXPECT_EQ(store.reserveId(4700, 4703, {}, id), IdReservation::Reserved);
    EXPECT_EQ(id, 4703);
    ASSERT_TRUE(store.idStates(4703, 4703, states));
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states.front().claim.source, "range");
}

TEST_F(HistorySqlite, ARecordWrittenTwiceIsStoredOnceAndReadsBackWhole) {
    SqliteHistoryStore store(path("h.sqlite"));
    ASSERT_TRUE(store.open()) << store.lastError();
    HistoryRecord r = SampleRecord(42, "2026-12-13T07:30:00.250+01:00", op::kRestore);
    r.source = NewRecordId();
    r.before = SettingsFields(PatternBlock(1));
    r.after = SettingsFields(PatternBlock(2));
    r.details = {{"file", "a.ini"}, {"repeats", "2"}, {"0x28", "ok"}};
    ASSERT_TRUE(store.append(r));
    ASSERT_TRUE(store.append(r)) << "a record already stored counts as written";
    ASSERT_TRUE(store.append(std::vector<HistoryRecord>{r, r}));

    const std::vector<HistoryRecord> all = store.query({});
    ASSERT_EQ(all.size(), 1u);
    HistoryRecord utc = r;
    utc.time = "2026-12-13T06:30:00.250Z";
    EXPECT_EQ(all.front(), utc);

    HistoryRecord noId = r;
    noId.id = "record-1";
    EXPECT_FALSE(store.append(noId));
    HistoryRecord noTime = SampleRecord(42, "gestern");
    EXPECT_FALSE(store.append(noTime));
    EXPECT_FALSE(store.append(std::vector<HistoryRecord>{SampleRecord(1, "2026-01-01"), noTime}));
    EXPECT_EQ(store.query({}).size(), 1u) << "a batch is written whole or not at all";
}

TEST_F(HistorySqlite, QueriesFilterAndComeNewestFirst) {
    SqliteHistoryStore store(path("h.sqlite"));
    ASSERT_TRUE(store.open()) << store.lastError();
    std::map<std::string, std::string> ids; // name -> id
    const struct {
        const char* name;
        int sensor;
        const char* time;
        const char* operation;
        const char* lot;
    } records[] = {
        {"c", 9, "2026-12-13T08:00:00.000Z", op::kReadout, "L-1"},
        {"a", 7, "2026-12-13T06:00:00.000Z", op::kReadout, ""},
        {"d", 7, "2026-12-13T09:00:00.000Z", op::kEepromWrite, "L-1"},
        {"b", 7, "2026-12-13T07:00:00.000Z", op::kSend, "L-2"},
    };
    for (const auto& given : records) {
        HistoryRecord r = SampleRecord(given.sensor, given.time, given.operation);
        r.lot = given.lot;
        ids[r.id] = given.name;
        ASSERT_TRUE(store.append(r));
    }
    auto at = [](const char* t) { return QDateTime::fromString(t, Qt::ISODate); };
    auto names = [&](const HistoryFilter& f) {
        std::string out;
        for (const HistoryRecord& r : store.query(f)) out += ids[r.id];
        return out;
    };
    const struct {
        const char* what;
        HistoryFilter filter;
        const char* want;
    } cases[] = {
        {"everything", {}, "dcba"},
        {"one sensor", {.sensor = 7}, "dba"},
        {"since", {.since = at("2026-12-13T07:00:00Z")}, "dcb"},
        {"until", {.until = at("2026-12-13T08:00:00Z")}, "ba"},
        {"since in another zone",
         {.since = at("2026-12-13T08:00:00+01:00"), .until = at("2026-12-13T09:00:00Z")},
         "cb"},
        {"one operation", {.operation = "readout"}, "ca"},
        {"limit", {.limit = 2}, "dc"},
        {"oldest first", {.sensor = 7, .limit = 2, .oldestFirst = true}, "ab"},
        {"no sensor of that ID", {.sensor = 8}, ""},
        {"one lot", {.lot = "L-1"}, "dc"},
        {"one lot of one sensor", {.sensor = 7, .lot = "L-1"}, "d"},
        {"outside a lot", {.lot = ""}, "a"},
        {"a lot's name is no pattern", {.lot = "L-%"}, ""},
        {"a lot's name is no SQL", {.lot = "L-1' OR '1'='1"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(names(c.filter), c.want) << c.what;
}

TEST_F(HistorySqlite, FindAndTheSensorsLastSettings) {
    SqliteHistoryStore store(path("h.sqlite"));
    ASSERT_TRUE(store.open()) << store.lastError();
    HistoryRecord readout = SampleRecord(7, "2026-12-13T06:00:00.000Z");
    readout.after = SettingsFields(PatternBlock(1));
    HistoryRecord send = SampleRecord(7, "2026-12-13T07:00:00.000Z", op::kSend);
    send.before = SettingsFields(PatternBlock(1));
    send.after = SettingsFields(PatternBlock(2));
    HistoryRecord write = SampleRecord(7, "2026-12-13T08:00:00.000Z", op::kEepromWrite);
    write.before = {{"address", 40}, {"value", 1}};
    write.after = {{"address", 40}, {"value", 2}};
    HistoryRecord other = SampleRecord(8, "2026-12-13T09:00:00.000Z");
    other.after = SettingsFields(PatternBlock(3));
    for (const HistoryRecord& r : {readout, send, write, other}) ASSERT_TRUE(store.append(r));

    EXPECT_EQ(store.find(write.id), write);
    EXPECT_EQ(store.find(NewRecordId()), std::nullopt);
    EXPECT_EQ(store.lastSettings(7), send);
    EXPECT_EQ(store.lastSettings(8), other);
    EXPECT_EQ(store.lastSettings(9), std::nullopt);
}

TEST_F(HistorySqlite, TextsThatLookLikeSqlAreStoredAsTheyAre) {
    SqliteHistoryStore store(path("h.sqlite"));
    ASSERT_TRUE(store.open()) << store.lastError();
    HistoryRecord r = SampleRecord(3, "2026-12-13T06:00:00.000Z");
    r.station = "x'); DROP TABLE records; --";
    r.firmware = "V2.5\" OR 1=1 --";
    r.details = {{"file'; DELETE FROM records; --", "'); UPDATE records SET sensor = 0; --"}};
    r.before = {{"a\"); DROP TABLE schema_version; --", 1}};
    ASSERT_TRUE(store.append(r)) << store.lastError();
    EXPECT_EQ(store.find(r.id), r);
    EXPECT_TRUE(store.query({.operation = "readout' OR '1'='1"}).empty());
    EXPECT_EQ(store.find("' OR '1'='1"), std::nullopt);
    EXPECT_EQ(store.query({}).size(), 1u);
}

// Field lists and details come back exactly as written, whatever their names and texts hold:
// quotes, backslashes, control characters, JSON's own punctuation, characters beyond ASCII,
// the extremes of an integer.
TEST_F(HistorySqlite, FieldsAndDetailsOfEveryKindReadBackExactly) {
    SqliteHistoryStore store(path("h.sqlite"));
    ASSERT_TRUE(store.open()) << store.lastError();
    const struct {
        HistoryFields fields;
        HistoryDetails details;
    } cases[] = {
        {{}, {}},
        {{{"uiRef0", 0}, {"ucPoti2", 255}}, {{"kind", "gain"}}},
        {{{"min", INT32_MIN}, {"max", INT32_MAX}, {"neg", -1}}, {{"", ""}}},
        {{{"a\"b", 1}, {"c\\d", 2}, {"e\nf\tg", 3}}, {{"q\"uote", "back\\slash\n\r\t"}}},
        {{{"{\"x\":1}", 4}, {"[1,2]", 5}, {":,", 6}},
         {{"table", "5,5us Max:246  Max:554  Diff:308"}, {"json", "{\"a\":[1,{\"b\":null}]}"}}},
        {{{"Übertragung", 7}, {"温度", 8}, {"😀", 9}},
         {{"Gerät", "Größe → 20 °C"}, {"ctl", std::string("\x01\x1f", 2)}}},
        {{{"dup", 1}, {"dup", 2}}, {{"dup", "a"}, {"dup", "b"}}},
    };
    for (const auto& c : cases) {
        HistoryRecord r = SampleRecord(9, "2026-12-13T06:00:00.000Z", op::kSend);
        r.before = c.fields;
        r.after = c.fields;
        r.details = c.details;
        ASSERT_TRUE(store.append(r)) << store.lastError();
        const std::optional<HistoryRecord> back = store.find(r.id);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->before, c.fields);
        EXPECT_EQ(back->after, c.fields);
        EXPECT_EQ(back->details, c.details);
        HistoryFilter f;
        f.sensor = 9;
        f.limit = 1;
        const std::vector<HistoryRecord> listed = store.query(f);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed.front(), *back); // the list reads them as find does
    }
}

TEST_F(HistorySqlite, TheWindowAndTheCommandLineWriteTheSameFile) {
    SqliteHistoryStore window(path("h.sqlite")), commandLine(path("h.sqlite"));
    ASSERT_TRUE(window.open()) << window.lastError();
    ASSERT_TRUE(commandLine.open()) << commandLine.lastError();
    std::vector<HistoryRecord> written;
    for (int i = 0; i < 6; ++i) {
        written.push_back(SampleRecord(i, "2026-12-13T06:00:0" + std::to_string(i) + ".000Z"));
        ASSERT_TRUE((i % 2 ? window : commandLine).append(written.back()));
    }
    EXPECT_EQ(window.query({.oldestFirst = true}), written);
    EXPECT_EQ(commandLine.query({.oldestFirst = true}), written);
}

// The ports of a station start at once, each with a store of its own on the same new file:
// each sets it up or waits for the one that does, and every record goes into the file.
TEST_F(HistorySqlite, StoresOpenedAtOnceOnANewFileAllTakeTheirRecords) {
    constexpr int kPorts = 8;
    for (int round = 0; round < 5; ++round) {
        const std::string file = path(("round" + std::to_string(round) + ".sqlite").c_str());
        std::vector<std::string> errors(kPorts);
        std::vector<std::thread> ports;
        std::latch start(kPorts);
        for (int i = 0; i < kPorts; ++i)
            ports.emplace_back([&, i] {
                SqliteHistoryStore store(file);
                start.arrive_and_wait();
                if (!store.open() || !store.append(SampleRecord(i, "2026-12-13T06:00:00.000Z")))
                    errors[static_cast<std::size_t>(i)] = store.lastError();
            });
        for (std::thread& t : ports) t.join();
        for (const std::string& e : errors) EXPECT_EQ(e, "");
        EXPECT_EQ(OpenHistoryStore(file)->query({}).size(), static_cast<std::size_t>(kPorts));
    }
}

// Another program that holds the new file's lock while a store sets it up (or sets it up
// itself) is waited for, within the busy timeout.
TEST_F(HistorySqlite, AStoreWaitsForTheLockOfAnotherWhileItSetsUpTheFile) {
    for (const char* held : {"BEGIN EXCLUSIVE", "BEGIN IMMEDIATE"}) {
        const std::string file = path((std::string(held).substr(6) + ".sqlite").c_str());
        Peek other("QSQLITE", QString::fromStdString(file));
        ASSERT_TRUE(other.run(held));
        ASSERT_TRUE(other.run("CREATE TABLE other_program (a INTEGER)"));
        std::string error = "not opened";
        std::thread port([&] {
            SqliteHistoryStore store(file);
            error = store.open() && store.append(SampleRecord(1, "2026-12-13T06:00:00.000Z"))
                        ? ""
                        : store.lastError();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(other.run("COMMIT"));
        port.join();
        EXPECT_EQ(error, "") << held;
    }
}

TEST_F(HistorySqlite, AFolderWhereTheFileShouldBeIsNoStore) {
    ASSERT_TRUE(QDir().mkpath(dir.filePath("h.sqlite")));
    SqliteHistoryStore store(path("h.sqlite"));
    EXPECT_FALSE(store.open());
    EXPECT_NE(store.lastError().find("regular file"), std::string::npos) << store.lastError();
    EXPECT_FALSE(store.append(SampleRecord(1, "2026-12-13T06:00:00.000Z")));
}

// ---- the spool ----

// The primary store's file lies below "blocker": while that is a regular file, no folder can
// be made there and the store cannot be written.
struct HistorySpool : HistorySqlite {
    std::vector<std::string> warnings;
    std::string primary() const { return path("blocker/history.sqlite"); }
    std::string spool() const { return path("spool/history-spool.sqlite"); }
    void block() {
        QFile f(dir.filePath("blocker"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    void unblock() { ASSERT_TRUE(QFile::remove(dir.filePath("blocker"))); }
    std::unique_ptr<History> history(std::chrono::milliseconds retryAfter) {
        return std::make_unique<History>(
            primary(), [this](const std::string& line) { warnings.push_back(line); },
            HistoryOptions{spool(), retryAfter});
    }
    HistoryRecord at(int minute) {
        return SampleRecord(1, "2026-12-13T06:" + std::to_string(10 + minute) + ":00.000Z");
    }
};

TEST_F(HistorySpool, RecordsWaitLocallyAndReachTheStoreOnceWhenItAnswers) {
    block();
    auto h = history(std::chrono::milliseconds(0));
    std::vector<HistoryRecord> records = {at(1), at(2), at(3)};
    records[1].lot = "20261213-061200-5eed0001"; // the lot travels with its record
    for (const HistoryRecord& r : records) EXPECT_EQ(h->record(r), Recorded::Spooled);
    EXPECT_EQ(warnings, std::vector<std::string>{Fmt(kSpooled, spool().c_str())})
        << "once for the whole outage, naming where the records wait";
    EXPECT_FALSE(h->lastError().empty());
    EXPECT_TRUE(h->query({}).empty());
    {
        Peek waiting("QSQLITE", QString::fromStdString(spool()));
        EXPECT_EQ(waiting.rows(), 3);
    }

    unblock();
    records.push_back(at(4));
    EXPECT_EQ(h->record(records.back()), Recorded::Stored);
    EXPECT_EQ(h->query({.oldestFirst = true}), records);
    Peek stored("QSQLITE", QString::fromStdString(primary()));
    for (const HistoryRecord& r : records) EXPECT_EQ(stored.copies(r.id), 1);
    Peek waiting("QSQLITE", QString::fromStdString(spool()));
    EXPECT_EQ(waiting.rows(), 0);
    EXPECT_TRUE(h->flushSpool());
    EXPECT_EQ(stored.rows(), 4);
    EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(HistorySpool, WhileDownTheStoreIsLeftAloneUntilAFlush) {
    block();
    auto h = history(std::chrono::hours(1));
    const HistoryRecord first = at(1), second = at(2);
    EXPECT_EQ(h->record(first), Recorded::Spooled);
    unblock();
    EXPECT_EQ(h->record(second), Recorded::Spooled) << "tried again within the retry interval";
    EXPECT_TRUE(h->query({}).empty());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(primary())));

    EXPECT_TRUE(h->flushSpool());
    EXPECT_EQ(h->query({.oldestFirst = true}), (std::vector<HistoryRecord>{first, second}));
    EXPECT_EQ(h->lastSettings(1), std::nullopt);
    EXPECT_EQ(h->find(second.id), second);
    EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(HistorySpool, ARecordThatReachedTheStoreBeforeIsNotStoredTwice) {
    // A push that wrote the store but could not empty the spool leaves records in both.
    const HistoryRecord both = at(1), spoolOnly = at(2);
    {
        SqliteHistoryStore store(primary()), spooled(spool());
        ASSERT_TRUE(store.open() && spooled.open());
        ASSERT_TRUE(store.append(both));
        ASSERT_TRUE(spooled.append(std::vector<HistoryRecord>{both, spoolOnly}));
    }
    auto h = history(std::chrono::hours(1));
    EXPECT_TRUE(h->flushSpool());
    Peek stored("QSQLITE", QString::fromStdString(primary()));
    EXPECT_EQ(stored.copies(both.id), 1);
    EXPECT_EQ(stored.copies(spoolOnly.id), 1);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(HistorySpool, RecordsLeaveTheSpoolOnlyWhenTheStoreTookThem) {
    // A store that opens but takes no record (a full disk, say).
    const HistoryRecord waiting1 = at(1), waiting2 = at(2), fresh = at(3);
    {
        SqliteHistoryStore store(primary()), spooled(spool());
        ASSERT_TRUE(store.open() && spooled.open());
        ASSERT_TRUE(spooled.append(std::vector<HistoryRecord>{waiting1, waiting2}));
    }
    Peek stored("QSQLITE", QString::fromStdString(primary()));
    ASSERT_TRUE(stored.run("CREATE TRIGGER refuse BEFORE INSERT ON records "
                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
    auto h = history(std::chrono::milliseconds(0));
    EXPECT_FALSE(h->flushSpool());
    EXPECT_NE(h->lastError().find("disk is full"), std::string::npos) << h->lastError();
    EXPECT_EQ(h->record(fresh), Recorded::Spooled);
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_EQ(Peek("QSQLITE", QString::fromStdString(spool())).rows(), 3);

    ASSERT_TRUE(stored.run("DROP TRIGGER refuse"));
    EXPECT_TRUE(h->flushSpool()) << h->lastError();
    for (const HistoryRecord& r : {waiting1, waiting2, fresh}) EXPECT_EQ(stored.copies(r.id), 1);
    EXPECT_EQ(Peek("QSQLITE", QString::fromStdString(spool())).rows(), 0);
}

TEST_F(HistorySpool, WithoutASpoolRecordsWaitInMemory) {
    block();
    ASSERT_TRUE(QDir().mkpath(dir.filePath("spool/history-spool.sqlite")));
    auto h = history(std::chrono::hours(1));
    const HistoryRecord r = at(1);
    EXPECT_EQ(h->record(r), Recorded::Held);
    EXPECT_EQ(h->record(at(2)), Recorded::Held);
    EXPECT_EQ(warnings, std::vector<std::string>{_(kInMemory)});
    EXPECT_EQ(h->held(), 2u);
    EXPECT_FALSE(h->flushSpool());
    unblock();
    EXPECT_TRUE(h->flushSpool()) << h->lastError();
    EXPECT_EQ(h->find(r.id), r);
    EXPECT_EQ(h->query({}).size(), 2u);
}

TEST_F(HistorySpool, TheStoresOwnFileIsNeverItsSpool) {
    History h(spool(), {}, HistoryOptions{spool()});
    EXPECT_NE(h.spoolPath(), spool());
    EXPECT_EQ(QFileInfo(QString::fromStdString(h.spoolPath())).absolutePath(),
              QFileInfo(QString::fromStdString(spool())).absolutePath());
    const HistoryRecord r = at(1);
    EXPECT_EQ(h.record(r), Recorded::Stored);
    EXPECT_EQ(h.find(r.id), r);
}

TEST_F(HistorySpool, ARecordWithoutIdOrTimeGetsThem) {
    auto h = history(std::chrono::hours(1));
    HistoryRecord r = at(1);
    r.id.clear();
    r.time = "bald";
    EXPECT_EQ(h->record(r), Recorded::Stored);
    const std::vector<HistoryRecord> stored = h->query({});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(IsRecordId(stored.front().id));
    EXPECT_EQ(NormalRecordTime(stored.front().time), stored.front().time);
}

// The three ways a spool fails. A damaged one is moved aside, kept and named, and a new one
// takes the record; one that cannot be written (a read-only file system, a full disk) leaves
// the record in memory, and the log says so, not that it waits in the spool.
TEST_F(HistorySpool, ADamagedSpoolIsSetAsideAndANewOneTakesTheRecord) {
    block();
    ASSERT_TRUE(QDir().mkpath(dir.filePath("spool")));
    {
        QFile damaged(QString::fromStdString(spool()));
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
        damaged.write(QByteArray(4096, 'x'));
    }
    auto h = history(std::chrono::hours(1));
    const HistoryRecord r = at(1);
    EXPECT_EQ(h->record(r), Recorded::Spooled) << h->lastError();
    const QStringList aside =
        QDir(dir.filePath("spool")).entryList({"history-spool.sqlite.damaged-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1) << aside.join(' ').toStdString();
    EXPECT_EQ(QFileInfo(dir.filePath("spool/" + aside[0])).size(), 4096) << "kept as it was";
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find(aside[0].toStdString()), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[1], Fmt(kSpooled, spool().c_str()));
    EXPECT_EQ(Peek("QSQLITE", QString::fromStdString(spool())).copies(r.id), 1);
    EXPECT_EQ(h->held(), 0u);
}

// A spool whose header is sound but one of whose pages is garbage is found when it is opened:
// set aside and named, the records that still read go to their store, and the log says how
// many did not.
TEST_F(HistorySpool, ASpoolDamagedFurtherInIsSetAsideAndWhatStillReadsIsPushed) {
    block();
    constexpr int kRecords = 300;
    {
        auto h = history(std::chrono::hours(1));
        for (int i = 0; i < kRecords; ++i) {
            HistoryRecord r = at(1);
            r.details = {{"mark", Fmt("MARK-%04d", i)}};
            ASSERT_EQ(h->record(r), Recorded::Spooled) << h->lastError();
        }
    }
    ASSERT_FALSE(QFile::exists(QString::fromStdString(spool() + "-wal"))) << "checkpointed";
    // Garbage over the page that holds the 150th record, past the first page.
    QFile file(QString::fromStdString(spool()));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray bytes = file.readAll();
    const qsizetype page = 4096;
    const qsizetype at150 = bytes.indexOf("MARK-0150");
    ASSERT_GE(at150, page);
    const qsizetype from = at150 / page * page;
    const int onPage = static_cast<int>(bytes.mid(from, page).count("MARK-"));
    ASSERT_GE(onPage, 1);
    file.seek(from);
    file.write(QByteArray(page, '\x5a'));
    file.close();

    unblock();
    warnings.clear();
    auto h = history(std::chrono::hours(1));
    EXPECT_TRUE(h->flushSpool()) << h->lastError();
    const QStringList aside =
        QDir(dir.filePath("spool")).entryList({"history-spool.sqlite.damaged-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1) << aside.join(' ').toStdString();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find(aside[0].toStdString()), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[1], Fmt("Aus dem beschädigten Spool wurden %d Einträge übernommen, %d "
                               "konnten nicht gelesen werden",
                               kRecords - onPage, onPage));
    EXPECT_EQ(h->query({}).size(), static_cast<std::size_t>(kRecords - onPage));
    EXPECT_EQ(h->held(), 0u);
    // Later outages have a sound spool again.
    SqliteHistoryStore fresh(spool());
    EXPECT_TRUE(fresh.open() && fresh.intact()) << fresh.lastError();
}

// A spool whose header is sound and everything behind its first page random bytes (no -wal or
// -shm beside it) fails already when its schema is read, before any check of its pages: it is
// set aside all the same, what reads from it is salvaged, and a fresh spool takes the new
// records. Several seeds, since the bytes decide where SQLite first stumbles.
TEST_F(HistorySpool, ASpoolDamagedBehindItsHeaderIsSetAsideAndANewOneTakesTheRecords) {
    for (const unsigned seed : {52u, 4096u, 20261214u}) {
        SCOPED_TRACE(seed);
        block();
        {
            auto h = history(std::chrono::hours(1));
            for (int i = 0; i < 40; ++i) ASSERT_EQ(h->record(at(1)), Recorded::Spooled);
        }
        for (const char* companion : {"-wal", "-shm"})
            ASSERT_FALSE(QFile::exists(QString::fromStdString(spool() + companion)));
        {
            QFile file(QString::fromStdString(spool()));
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_GT(file.size(), 4096);
            std::mt19937 random(seed);
            QByteArray noise(static_cast<qsizetype>(file.size() - 4096), '\0');
            for (char& c : noise) c = static_cast<char>(random());
            ASSERT_TRUE(file.seek(4096));
            ASSERT_EQ(file.write(noise), noise.size());
        }
        warnings.clear();
        const std::vector<HistoryRecord> later = {at(2), at(3)};
        {
            auto h = history(std::chrono::hours(1));
            for (const HistoryRecord& r : later)
                EXPECT_EQ(h->record(r), Recorded::Spooled) << h->lastError();
            EXPECT_EQ(h->held(), 0u);
        }
        const QStringList aside =
            QDir(dir.filePath("spool")).entryList({"history-spool.sqlite.damaged-*"}, QDir::Files);
        ASSERT_EQ(aside.size(), 1) << aside.join(' ').toStdString();
        // Set aside, what could be salvaged (nothing but its first page is what it was), and
        // where the records wait.
        ASSERT_EQ(warnings.size(), 3u);
        EXPECT_NE(warnings[0].find(aside[0].toStdString()), std::string::npos) << warnings[0];
        EXPECT_EQ(warnings[2], Fmt(kSpooled, spool().c_str()));
        {
            Peek fresh("QSQLITE", QString::fromStdString(spool()));
            for (const HistoryRecord& r : later) EXPECT_EQ(fresh.copies(r.id), 1);
        }
        unblock();
        auto h = history(std::chrono::hours(1));
        EXPECT_TRUE(h->flushSpool()) << h->lastError();
        for (const HistoryRecord& r : later) EXPECT_TRUE(h->find(r.id)) << r.time;
        h.reset();
        ASSERT_TRUE(QFile::remove(dir.filePath("spool/" + aside[0])));
        ASSERT_TRUE(QDir(dir.filePath("blocker")).removeRecursively());
    }
}

TEST_F(HistorySpool, ASpoolOnAReadOnlyFileSystemLeavesTheRecordInMemory) {
    // Read-only even for root, as a spool on a read-only mount is.
    const std::string readOnly = "/proc/kimbx-history-test/history-spool.sqlite";
    block();
    History h(
        primary(), [this](const std::string& line) { warnings.push_back(line); },
        HistoryOptions{readOnly, std::chrono::hours(1)});
    EXPECT_EQ(h.record(at(1)), Recorded::Held);
    EXPECT_EQ(h.held(), 1u);
    EXPECT_EQ(warnings, std::vector<std::string>{_(kInMemory)});
    unblock();
    EXPECT_TRUE(h.flushSpool()) << h.lastError();
    EXPECT_EQ(h.held(), 0u);
}

TEST_F(HistorySpool, ASpoolOnAFullDiskLeavesTheRecordInMemory) {
    block();
    auto h = history(std::chrono::hours(1));
    EXPECT_EQ(h->record(at(1)), Recorded::Spooled); // the spool exists and holds one
    warnings.clear();
    // The disk is full: no file of this process may grow any more.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit full = saved;
    full.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    std::vector<HistoryRecord> big;
    for (int i = 2; i < 40; ++i) {
        HistoryRecord r = at(i);
        r.details = {{"note", std::string(3000, 'n')}}; // more than a page each
        big.push_back(r);
    }
    std::vector<Recorded> results;
    for (const HistoryRecord& r : big) results.push_back(h->record(r));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &before, nullptr);
    EXPECT_NE(std::find(results.begin(), results.end(), Recorded::Held), results.end());
    EXPECT_EQ(std::find(results.begin(), results.end(), Recorded::Lost), results.end());
    EXPECT_EQ(std::count(results.begin(), results.end(), Recorded::Held),
              static_cast<long>(h->held()));
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), _(kInMemory)), warnings.end());
    unblock();
    EXPECT_TRUE(h->flushSpool()) << h->lastError();
    Peek stored("QSQLITE", QString::fromStdString(primary()));
    for (const HistoryRecord& r : big) EXPECT_EQ(stored.copies(r.id), 1) << r.time;
}

// A record waits only for the store it was recorded for: a history of another store neither
// takes it nor empties its spool.
TEST_F(HistorySpool, EachStoreHasASpoolOfItsOwn) {
    qputenv("XDG_DATA_HOME", dir.filePath("data").toLocal8Bit());
    const std::string other = path("other.sqlite");
    EXPECT_NE(SpoolPathFor(primary()), SpoolPathFor(other));
    EXPECT_EQ(SpoolPathFor(primary()), SpoolPathFor(primary()));
    block();
    std::vector<HistoryRecord> waiting = {at(1), at(2), at(3)};
    {
        History h(primary(), {});
        for (const HistoryRecord& r : waiting) EXPECT_EQ(h.record(r), Recorded::Spooled);
    }
    HistoryRecord own = at(4);
    {
        History h(other, {});
        EXPECT_TRUE(h.open());
        EXPECT_EQ(h.record(own), Recorded::Stored);
        EXPECT_TRUE(h.flushSpool());
        EXPECT_EQ(h.query({}), std::vector<HistoryRecord>{own});
    }
    EXPECT_EQ(Peek("QSQLITE", QString::fromStdString(SpoolPathFor(primary()))).rows(), 3);
    unblock();
    History h(primary(), {});
    EXPECT_TRUE(h.flushSpool()) << h.lastError();
    EXPECT_EQ(h.query({.oldestFirst = true}), waiting);
    qunsetenv("XDG_DATA_HOME");
}

// A failed send records no state after it, and only an ok record gives the sensor's last
// settings: the view never offers a state the sensor did not hold.
TEST_F(HistorySqlite, AFailedSendIsNoStateOfTheSensor) {
    History history(path("h.sqlite"), {}, HistoryOptions{path("spool.sqlite")});
    SensorHistory recorder(history, "kimbx 2.50.1");
    std::uint8_t answer[75] = {};
    answer[0] = 7;
    answer[70] = 0x13; // firmware
    answer[71] = 1;    // sensor 258
    answer[72] = 2;
    recorder.readout(answer);
    const std::optional<ParameterBlock> read = recorder.lastRead();
    ASSERT_TRUE(read);
    ParameterBlock tried = *read;
    tried[0] = 99;
    recorder.sent(tried, std::nullopt, result::kFailed, {});
    const std::optional<HistoryRecord> sent = history.find(recorder.lastRecordId());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->operation, "send");
    EXPECT_TRUE(sent->after.empty());
    EXPECT_EQ(sent->before, SettingsFields(*read));
    // A failed send whose final readout came back still is no "last settings".
    ParameterBlock heldAfter = *read;
    heldAfter[1] = 5;
    recorder.sent(heldAfter, heldAfter, result::kFailed, {"Adr:1 Send:5 Read:5"});
    const std::optional<HistoryRecord> last = history.lastSettings(sent->sensor);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->operation, "readout");
    EXPECT_EQ(last->after, SettingsFields(*read));
}

// Every record a recorder makes once its lot is set carries that lot, whatever the operation,
// until it is set to another or to none; what is no lot ID is refused and changes nothing.
// After a send, a restore or a calibration, an EEPROM write names as its old value the byte the
// sensor was read back to hold; after a send that was not read back, none.
TEST(HistorySensor, AnEepromWriteAfterASendNamesTheByteTheSensorHolds) {
    std::vector<HistoryRecord> written;
    SensorHistory recorder(
        [&written](HistoryRecord r, SensorHistory::Write) { written.push_back(std::move(r)); },
        "kimbx 2.50.1");
    recorder.connected(Identity{13, 258, 25});
    ParameterBlock block{};
    block[10] = 160;
    recorder.byteSeen(10, 160); // as a readout showed it
    block[10] = 64;
    recorder.sent(block, block, result::kOk, {}, "");
    recorder.eepromWrite(10, 200, true, result::kOk);
    ASSERT_EQ(written.back().operation, op::kEepromWrite);
    EXPECT_EQ(written.back().before, (HistoryFields{{"address", 10}, {"value", 64}}));

    block[10] = 90;
    recorder.calibration("gain", block, result::kOk);
    recorder.eepromWrite(10, 91, true, result::kOk);
    EXPECT_EQ(written.back().before, (HistoryFields{{"address", 10}, {"value", 90}}));

    block[10] = 33;
    recorder.sent(block, std::nullopt, result::kFailed, {}, "");
    recorder.eepromWrite(10, 34, true, result::kOk);
    EXPECT_TRUE(written.back().before.empty()) << "not known after a send that was not read back";
}

TEST(HistorySensor, EveryRecordMadeInALotCarriesIt) {
    std::vector<HistoryRecord> written;
    SensorHistory recorder(
        [&written](HistoryRecord r, SensorHistory::Write) { written.push_back(std::move(r)); },
        "kimbx 2.50.1");
    recorder.setAdapter(1001, "FT5XK2QA");
    recorder.connected(Identity{13, 258, 25});
    EXPECT_EQ(recorder.lot(), "");

    const std::string lot = NewLotId();
    ASSERT_TRUE(recorder.setLot(lot));
    recorder.connected(Identity{13, 258, 25});
    recorder.eepromWrite(10, 55, true, result::kOk);
    recorder.idTransfer(4660, 12, result::kOk);
    recorder.update("kimb_fw.hex", "ab12", 12, 0, result::kOk);
    for (const std::string& refused :
         {std::string("Los\n7"), std::string("Los 7"), std::string(65, 'x')}) {
        EXPECT_FALSE(recorder.setLot(refused)) << refused;
        EXPECT_EQ(recorder.lot(), lot);
    }
    recorder.eepromWrite(11, 56, true, result::kOk);
    ASSERT_TRUE(recorder.setLot("LOS:2026.12_a-7"));
    recorder.eepromWrite(12, 57, true, result::kOk);
    ASSERT_TRUE(recorder.setLot(""));
    recorder.eepromWrite(13, 58, true, result::kOk);

    std::vector<std::string> lots;
    for (const HistoryRecord& r : written) lots.push_back(r.lot);
    EXPECT_EQ(lots, (std::vector<std::string>{"", lot, lot, lot, lot, lot, "LOS:2026.12_a-7", ""}));
}

TEST(HistoryRecordText, TheUserIsTheProcesssAccountNotTheEnvironment) {
    const QByteArray saved = qgetenv("USER");
    qputenv("USER", "mallory");
    qputenv("LOGNAME", "mallory");
    const passwd* account = ::getpwuid(::geteuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(NewRecord(op::kReadout).user, account->pw_name);
    qputenv("USER", saved);
    qunsetenv("LOGNAME");
}

} // namespace

namespace {

// Written record by record, the exports are the same text as written whole.
TEST(HistoryRecordText, StreamedExportsAreTheWholeOnes) {
    std::vector<HistoryRecord> records;
    for (int i = 0; i < 3; ++i) {
        records.push_back(SampleRecord(i, "2026-12-13T06:00:0" + std::to_string(i) + ".000Z"));
        records.back().after = SettingsFields(ParameterBlock{static_cast<std::uint8_t>(i)});
        records.back().details = {{"note", "a, \"b\"\nc"}};
    }
    for (std::size_t n = 0; n <= records.size(); ++n) {
        const std::vector<HistoryRecord> some(records.begin(), records.begin() + n);
        std::string json = JsonArrayStart(), csv = CsvHeader();
        for (std::size_t i = 0; i < n; ++i) {
            json += JsonArrayItem(some[i], i == 0);
            csv += RecordCsvLine(some[i]);
        }
        json += JsonArrayEnd();
        EXPECT_EQ(json, RecordsJson(some)) << n;
        EXPECT_EQ(csv, RecordsCsv(some)) << n;
    }
}

TEST_F(HistorySqlite, RecordsAreHandedOverOneAtATimeAndTheReaderMayStop) {
    History history(path("h.sqlite"), {}, HistoryOptions{path("spool.sqlite")});
    std::vector<HistoryRecord> written;
    for (int i = 0; i < 5; ++i) {
        written.push_back(SampleRecord(1, "2026-12-13T06:00:0" + std::to_string(i) + ".000Z"));
        ASSERT_EQ(history.record(written.back()), Recorded::Stored);
    }
    std::vector<HistoryRecord> seen;
    EXPECT_TRUE(history.forEach({.oldestFirst = true}, [&](HistoryRecord&& r) {
        seen.push_back(std::move(r));
        return seen.size() < 3;
    }));
    EXPECT_EQ(seen, std::vector<HistoryRecord>(written.begin(), written.begin() + 3));
    seen.clear();
    EXPECT_TRUE(history.forEach({.limit = 2}, [&](HistoryRecord&& r) {
        seen.push_back(std::move(r));
        return true;
    }));
    EXPECT_EQ(seen, (std::vector<HistoryRecord>{written[4], written[3]}));
    EXPECT_FALSE(history.lastReadFailed());
}

} // namespace

namespace {

// The block a restore sends, for the record's own sensor and for a replacement.
TEST(HistoryRestore, TheReplacementKeepsItsCalibrationUnlessItIsAskedFor) {
    ParameterBlock recorded{}, connected{};
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        recorded[i] = static_cast<std::uint8_t>(i == 8 ? 3 : i == 9 ? 0 : 10 + i); // held values
        connected[i] = static_cast<std::uint8_t>(i == 8 ? 2 : i == 9 ? 0 : 100 + i);
    }
    recorded[11] = connected[11] = 0x15; // delays hold two bits each
    recorded = HeldByControls(recorded); // values the window's controls hold
    connected = HeldByControls(connected);
    int differing = 0; // calibration bytes that tell where they came from
    for (int i = 0; i < 24; ++i)
        differing += IsCalibrationByte(i) && recorded[static_cast<std::size_t>(i)] !=
                                                 connected[static_cast<std::size_t>(i)];
    ASSERT_GE(differing, 8);
    HistoryRecord r = SampleRecord(258, "2026-12-13T06:00:00.000Z");
    r.after = SettingsFields(recorded);
    r.firmware = "V1.3";
    const RestoreTarget same{258, "V1.3", connected}, other{4660, "V1.3", connected};
    const RestoreTarget newer{258, "V1.4", connected};

    const RestorePlan own = PlanRestore(r, same, false);
    EXPECT_TRUE(own.hasSettings);
    EXPECT_FALSE(own.otherSensor);
    EXPECT_FALSE(own.firmwareDiffers);
    EXPECT_TRUE(own.unheld.empty());
    EXPECT_EQ(own.block, recorded);

    const RestorePlan replacement = PlanRestore(r, other, false);
    EXPECT_TRUE(replacement.otherSensor);
    for (int i = 0; i < 24; ++i) {
        const auto at = static_cast<std::size_t>(i);
        EXPECT_EQ(replacement.block[at], IsSensorsOwnByte(i) ? connected[at] : recorded[at]) << i;
    }
    // The temperature factor is the replacement's own, from its line of the ID file.
    ASSERT_NE(recorded[23], connected[23]);
    EXPECT_EQ(replacement.block[23], connected[23]);
    for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 18, 19, 20, 21, 22}) EXPECT_TRUE(IsCalibrationByte(i));
    EXPECT_EQ(PlanRestore(r, other, true).block, recorded);
    EXPECT_TRUE(PlanRestore(r, newer, false).firmwareDiffers);

    // A value no control holds is named, whoever's byte it is that goes.
    HistoryRecord seven = r;
    ParameterBlock sevenCycles = recorded;
    sevenCycles[8] = 7;
    seven.after = SettingsFields(sevenCycles);
    const RestorePlan refused = PlanRestore(seven, other, false);
    ASSERT_EQ(refused.unheld.size(), 1u);
    EXPECT_EQ(refused.unheld[0].field, "ucZyklen");
    EXPECT_EQ(refused.unheld[0].recorded, 7);
    EXPECT_EQ(refused.unheld[0].taken, 6);
    // No settings, no plan.
    EXPECT_FALSE(
        PlanRestore(SampleRecord(258, "2026-12-13T06:00:00.000Z", op::kConnect), same, false)
            .hasSettings);
}

} // namespace

namespace {

// A password is refused whatever it holds, and never shown: in the user info with a '/', a '?'
// or an escaped '@' in it, or as a parameter.
TEST(HistoryUrl, APasswordIsRefusedAndMaskedWhateverItHolds) {
    const struct {
        const char* url;
        const char* secret;
    } cases[] = {
        {"postgresql://kimbx:pa/ss@dbhost/kimbx", "pa/ss"},
        {"postgresql://kimbx:pa?ss@dbhost/kimbx", "pa?ss"},
        {"postgresql://kimbx:p%40ss@dbhost:5432/kimbx?sslmode=verify-full", "p%40ss"},
        {"postgres://kimbx:s3cret@dbhost/kimbx", "s3cret"},
        {"postgresql://dbhost/kimbx?user=kimbx&password=s3cret", "s3cret"},
        {"postgresql://kimbx:[s3cret@dbhost/kimbx", "[s3cret"},
        {"postgresql://u%40x:[:pw@dbhost/kimbx", "[:pw"},
        {"postgresql://[:u@x:s3cret@dbhost/kimbx", "s3cret"},
    };
    for (const auto& c : cases) {
        PostgresTarget target;
        std::string error;
        EXPECT_FALSE(ParsePostgresUrl(c.url, target, error)) << c.url;
        EXPECT_NE(error.find("password"), std::string::npos) << c.url;
        EXPECT_EQ(error.find(c.secret), std::string::npos) << c.url;
        EXPECT_EQ(MaskedLocation(c.url).find(c.secret), std::string::npos) << MaskedLocation(c.url);
        EXPECT_EQ(History(c.url, {}).location().find(c.secret), std::string::npos) << c.url;
    }
    // What holds no password stays as it is.
    for (const char* url :
         {"postgresql://kimbx@dbhost:5432/kimbx?sslmode=verify-full",
          "postgresql://[::1]:5432/kimbx", "postgresql://kimbx@/kimbx?host=/run"}) {
        PostgresTarget target;
        std::string error;
        EXPECT_TRUE(ParsePostgresUrl(url, target, error)) << url << ": " << error;
        EXPECT_EQ(MaskedLocation(url), url);
    }
}

} // namespace

// The window's store on a thread of its own: records go to the store they were handed over for,
// also across a change of store, and a read that its reader ends early leaves the thread free.
TEST(HistoryWorkerThread, RecordsKeepTheirStoreAndAReadMayEndEarly) {
    QTemporaryDir dir;
    const std::string first = dir.filePath("first.sqlite").toStdString();
    const std::string second = dir.filePath("second.sqlite").toStdString();
    HistoryOptions options;
    options.spoolPath = dir.filePath("spool.sqlite").toStdString();
    HistoryWorker worker(
        first, [](const std::string&) {}, {}, options);
    const HistoryRecord before = SampleRecord(7, "2026-12-13T06:30:00.000Z");
    worker.record(before);
    worker.use(second);
    EXPECT_EQ(worker.location(), second);
    for (int i = 0; i < 600; ++i)
        worker.record(SampleRecord(8, "2026-12-13T07:" + std::to_string(10 + i / 60) + ":" +
                                          std::to_string(10 + i % 50) + ".000Z"));
    worker.settle();
    EXPECT_EQ(worker.inMemory(), 0u);
    EXPECT_EQ(OpenHistoryStore(first)->query({}).size(), 1u);
    EXPECT_EQ(OpenHistoryStore(second)->query({}).size(), 600u);

    // More records than a batch: taken as they come, ended after 300.
    int taken = 0;
    const std::shared_ptr<HistoryRead> read = worker.read({});
    while (read->take([&](HistoryRecord&&) { return ++taken < 300; })) {
    }
    EXPECT_EQ(taken, 300);
    EXPECT_TRUE(read->ok());
    worker.settle(); // returns: the worker is not left waiting for a reader
    // A whole read.
    taken = 0;
    const std::shared_ptr<HistoryRead> whole = worker.read({});
    while (whole->take([&](HistoryRecord&&) { return ++taken > 0; })) {
    }
    EXPECT_EQ(taken, 600);
    EXPECT_TRUE(whole->ok());
}

// A read's handle dropped without stop(), or a worker destroyed while its reader takes nothing
// more, leaves the thread free: the records handed over behind the read are written.
TEST(HistoryWorkerThread, AReadWhoseReaderGoesNeverHoldsUpTheRecordsBehindIt) {
    QTemporaryDir dir;
    const std::string file = dir.filePath("history.sqlite").toStdString();
    HistoryOptions options;
    options.spoolPath = dir.filePath("spool.sqlite").toStdString();
    std::shared_ptr<HistoryRead> kept; // outlives the worker
    {
        HistoryWorker worker(
            file, [](const std::string&) {}, {}, options);
        for (int i = 0; i < 2 * 256 + 10; ++i) // more than a batch waits for its reader
            worker.record(SampleRecord(8, "2026-12-13T07:10:00.000Z"));
        worker.settle();
        worker.read({}).reset(); // dropped at once, never taken from
        worker.record(SampleRecord(9, "2026-12-13T08:00:00.000Z"));
        worker.settle();        // returns: the read ended with its handle
        kept = worker.read({}); // held, never taken from
        worker.record(SampleRecord(10, "2026-12-13T09:00:00.000Z"));
        // The worker goes while the reader still holds its read.
    }
    HistoryFilter tenth;
    tenth.sensor = 10;
    EXPECT_EQ(OpenHistoryStore(file)->query(tenth).size(), 1u);
    HistoryFilter ninth;
    ninth.sensor = 9;
    EXPECT_EQ(OpenHistoryStore(file)->query(ninth).size(), 1u);
    while (kept->take([](HistoryRecord&&) { return true; })) {
    }
}

// Records that wait in a spool are counted, and the worker pushes them on its own once its
// store answers again, without a new record or a call.
TEST(HistoryWorkerThread, SpooledRecordsAreCountedAndPushedWithoutANewOperation) {
    QTemporaryDir dir;
    QFile blocker(dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const std::string primary = dir.filePath("blocker/history.sqlite").toStdString();
    HistoryOptions options;
    options.spoolPath = dir.filePath("spool.sqlite").toStdString();
    options.retryAfter = std::chrono::milliseconds(20);
    HistoryWorker worker(
        primary, [](const std::string&) {}, {}, options);
    const HistoryRecord r = SampleRecord(12, "2026-12-13T06:30:00.000Z");
    worker.record(r);
    worker.settle();
    EXPECT_EQ(worker.spooled(), 1u);
    ASSERT_TRUE(QFile::remove(dir.filePath("blocker")));
    // Nothing more is handed over: the worker's own retry takes the record to its store.
    for (int i = 0; i < 3000 && worker.spooled() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(worker.spooled(), 0u);
    worker.settle();
    EXPECT_EQ(Peek("QSQLITE", QString::fromStdString(primary)).copies(r.id), 1);
}

// The stall guard shuts down only the socket it was given: when its owner closes it while the
// watch is armed and another connection takes its number, that one is left alone.
TEST(HistoryStallGuard, AReusedSocketNumberIsNotCut) {
    int watched[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, watched), 0);
    StallGuard guard(std::chrono::milliseconds(20));
    guard.arm(watched[0]);
    const int number = watched[0];
    ::close(watched[0]); // as libpq closes a broken connection itself
    ::close(watched[1]);
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    if (other[0] != number) {
        ASSERT_EQ(::dup2(other[0], number), number);
        ::close(other[0]);
    }
    for (int i = 0; i < 3000 && guard.cuts() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(guard.cuts(), 1);
    ASSERT_EQ(::send(other[1], "x", 1, MSG_NOSIGNAL), 1) << "the other connection was shut down";
    char c = 0;
    EXPECT_EQ(::read(number, &c, 1), 1) << "the other connection was shut down";
    ::close(number);
    ::close(other[1]);
}
