// The sensor history on a real PostgreSQL server that the test starts itself: initdb and
// pg_ctl from the installed server (Debian's postgresql package), a data folder and a Unix
// socket folder in a temporary folder, no TCP, trust authentication. PostgreSQL refuses to run
// as root, so a root test runs the server's programs as the postgres user. The server is
// stopped and started again to prove the spool: records wait locally while it is down and
// arrive exactly once when it answers again.
//
// The databases are set up as a plant's are: an owner role owns them and migrates the schema,
// the stations' role may only add and read records, and every station in these tests works
// with that role.
#include "history/history.h"
#include "history/history_support.h"
#include "history/pg_server.h"
#include "history/tcp_proxy.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <gtest/gtest.h>
#include <latch>
#include <memory>
#include <pwd.h>
#include <thread>
#include <unistd.h>

using namespace kimbx;
using kimbx::test::Peek;
using kimbx::test::Server;
using namespace kimbx::test::pg;
using kimbx::test::SampleRecord;
using kimbx::test::TcpProxy;

namespace {

// What the owner's migrations to versions 5 and 6 added, taken away again: a database of
// version 4.
const char* const kUndoVersion5[] = {
    "ALTER TABLE records DROP COLUMN made_sent", "DROP TABLE id_reservations",
    "DROP FUNCTION id_reservations_server_columns()", "ALTER TABLE records DROP COLUMN made",
    "CREATE OR REPLACE FUNCTION records_server_columns() RETURNS trigger LANGUAGE plpgsql "
    "SECURITY DEFINER SET search_path = kimbx, pg_temp AS $$ BEGIN NEW.arrived := now(); "
    "NEW.seq := nextval('kimbx.records_seq_seq'); RETURN NEW; END $$"};

// The statement a program of version 4 writes a record with (its columns up to the lot).
const char* const kVersion4Insert =
    "INSERT INTO records (id, time, station, user_name, program, port, serial, sensor, firmware, "
    "operation, result, source, has_settings, before_fields, after_fields, details, lot) VALUES "
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', 0, '{}', '{}', '{}', '') ON CONFLICT (id) DO NOTHING "
    "RETURNING 1";

std::vector<std::string> Ids(const std::vector<HistoryRecord>& records) {
    std::vector<std::string> ids;
    for (const HistoryRecord& r : records) ids.push_back(r.id);
    return ids;
}

class HistoryPostgres : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new Server;
        ready = server->create(true);
    }
    static void TearDownTestSuite() {
        if (ready) server->stop();
        delete server;
        server = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ready) << server->error(); }

    static Server* server;
    static bool ready;
};
Server* HistoryPostgres::server = nullptr;
bool HistoryPostgres::ready = false;

TEST_F(HistoryPostgres, TheSharedStoreKeepsEachRecordOnce) {
    HistoryRecord readout = SampleRecord(501, "2026-12-13T07:00:00.500+01:00");
    readout.after = SettingsFields(ParameterBlock{1, 2, 3, 4, 5, 6, 7, 8, 3});
    readout.details = {{"file", "Linie 2.ini"}, {"sha256", "9f86d0"}};
    HistoryRecord write = SampleRecord(501, "2026-12-13T06:10:00.000Z", op::kEepromWrite);
    write.before = {{"address", 40}, {"value", 1}};
    write.after = {{"address", 40}, {"value", 2}};
    HistoryRecord odd = SampleRecord(502, "2026-12-13T06:20:00.000Z", op::kIdTransfer);
    odd.station = "x'); DROP TABLE records; --";
    odd.details = {{"legend", "'; DELETE FROM schema_version; --"},
                   {"nul", std::string("a\0b", 3)}};
    odd.lot = "20261213-062000-0ddba11a";
    write.lot = "LOS:2026.12_a-7";
    {
        PostgresHistoryStore store(server->url());
        ASSERT_TRUE(store.open()) << store.lastError();
        ASSERT_TRUE(store.append(readout)) << store.lastError();
        ASSERT_TRUE(store.append(readout));
        ASSERT_TRUE(store.append(std::vector<HistoryRecord>{write, readout, odd}))
            << store.lastError();
    }
    // Another station on the same database: the schema is there already.
    PostgresHistoryStore other(server->url());
    ASSERT_TRUE(other.open()) << other.lastError();
    HistoryRecord readoutUtc = readout;
    readoutUtc.time = "2026-12-13T06:00:00.500Z";
    EXPECT_EQ(other.query({.sensor = 501}), (std::vector<HistoryRecord>{write, readoutUtc}));
    HistoryRecord oddStored = odd;
    oddStored.details[1].second = "a\xEF\xBF\xBD"
                                  "b"; // no text holds a NUL: U+FFFD in its place
    auto at = [](const char* t) { return QDateTime::fromString(t, Qt::ISODate); };
    EXPECT_EQ(
        other.query({.since = at("2026-12-13T06:05:00Z"), .until = at("2026-12-13T06:30:00Z")}),
        (std::vector<HistoryRecord>{oddStored, write}));
    EXPECT_EQ(other.find(write.id), write);
    EXPECT_EQ(other.lastSettings(501), readoutUtc);
    EXPECT_EQ(other.lastSettings(502), std::nullopt);
    EXPECT_TRUE(other.query({.operation = "readout' OR '1'='1"}).empty());
    EXPECT_EQ(other.query({.lot = odd.lot}), std::vector<HistoryRecord>{oddStored});
    EXPECT_EQ(other.query({.sensor = 501, .lot = write.lot}), std::vector<HistoryRecord>{write});
    EXPECT_EQ(other.query({.lot = ""}), std::vector<HistoryRecord>{readoutUtc});
    EXPECT_TRUE(other.query({.lot = "LOS:%"}).empty());
    EXPECT_TRUE(other.query({.lot = "x' OR '1'='1"}).empty());

    const auto peek = server->peek();
    ASSERT_TRUE(peek->open());
    EXPECT_EQ(peek->copies(readout.id), 1);
    EXPECT_EQ(peek->value("SELECT COUNT(*) FROM schema_version").toInt(), 1);
    EXPECT_EQ(peek->value("SELECT version FROM schema_version").toInt(), HistorySchemaVersion());
    EXPECT_EQ(
        peek->value("SELECT station FROM records WHERE id = ?", {QString::fromStdString(odd.id)})
            .toString()
            .toStdString(),
        odd.station);
}

TEST_F(HistoryPostgres, RecordsWaitWhileTheServerIsDownAndArriveOnce) {
    QTemporaryDir local;
    // patient leaves the server alone for an hour after a failure (only a flush asks it
    // again); eager asks it again at its next record.
    std::vector<std::string> patientLog, eagerLog;
    History patient(
        server->url(), [&](const std::string& line) { patientLog.push_back(line); },
        HistoryOptions{local.filePath("spool.sqlite").toStdString(), std::chrono::hours(1)});
    History eager(
        server->url(), [&](const std::string& line) { eagerLog.push_back(line); },
        HistoryOptions{local.filePath("spool2.sqlite").toStdString(), std::chrono::seconds(0)});
    std::vector<HistoryRecord> records;
    auto next = [&records](int minute) {
        records.push_back(
            SampleRecord(600, "2026-12-13T07:" + std::to_string(10 + minute) + ":00.000Z"));
        return records.back();
    };
    auto eachStoredOnce = [&] {
        const auto peek = server->peek();
        ASSERT_TRUE(peek->open());
        for (const HistoryRecord& r : records) EXPECT_EQ(peek->copies(r.id), 1) << r.time;
        EXPECT_EQ(peek->value("SELECT COUNT(*) FROM records WHERE sensor = ?", {600}).toInt(),
                  static_cast<int>(records.size()));
    };
    EXPECT_EQ(patient.record(next(0)), Recorded::Stored) << patient.lastError();
    EXPECT_EQ(eager.record(next(1)), Recorded::Stored) << eager.lastError();

    // The first outage.
    ASSERT_TRUE(server->stop()) << server->error();
    for (int i = 2; i <= 4; ++i) EXPECT_EQ(patient.record(next(i)), Recorded::Spooled);
    EXPECT_EQ(patientLog,
              std::vector<std::string>{
                  "Verlauf konnte nicht geschrieben werden, Eintrag wartet im Spool " +
                  local.filePath("spool.sqlite").toStdString()})
        << "one line for the whole outage";
    EXPECT_FALSE(patient.lastError().empty());
    EXPECT_EQ(eager.record(next(5)), Recorded::Spooled);
    EXPECT_EQ(eager.record(next(6)), Recorded::Spooled);
    EXPECT_EQ(eagerLog.size(), 1u);

    ASSERT_TRUE(server->start()) << server->error();
    EXPECT_EQ(patient.record(next(7)), Recorded::Spooled)
        << "the server is not asked again within the retry interval";
    EXPECT_EQ(eager.record(next(8)), Recorded::Stored) << eager.lastError();
    EXPECT_TRUE(patient.flushSpool()) << patient.lastError();
    eachStoredOnce();
    EXPECT_EQ(patient.record(next(9)), Recorded::Stored);
    EXPECT_TRUE(patient.flushSpool());
    EXPECT_TRUE(eager.flushSpool());
    // The server orders by arrival; by their station's times they are the records made.
    std::vector<HistoryRecord> arrived = patient.query({.sensor = 600, .oldestFirst = true});
    std::stable_sort(
        arrived.begin(), arrived.end(),
        [](const HistoryRecord& a, const HistoryRecord& b) { return a.time < b.time; });
    EXPECT_EQ(arrived, records);

    // The second outage is told once more.
    ASSERT_TRUE(server->stop()) << server->error();
    EXPECT_EQ(patient.record(next(10)), Recorded::Spooled);
    EXPECT_EQ(patient.record(next(11)), Recorded::Spooled);
    EXPECT_EQ(patientLog.size(), 2u);
    ASSERT_TRUE(server->start()) << server->error();
    EXPECT_TRUE(patient.flushSpool()) << patient.lastError();
    eachStoredOnce();
    EXPECT_EQ(eagerLog.size(), 1u);
    for (const char* spool : {"spool.sqlite", "spool2.sqlite"})
        EXPECT_EQ(Peek("QSQLITE", local.filePath(spool)).rows(), 0) << spool;
}

// A station whose clock runs a year fast does not win the sensor's last settings: its records
// are made, on the server's clock, before those of a station that records after it.
TEST_F(HistoryPostgres, AStationWhoseClockRunsFastDoesNotWinTheLastSettings) {
    QTemporaryDir local;
    const auto year = std::chrono::hours(24 * 365);
    History fastStation(server->url(), {},
                        HistoryOptions{.spoolPath = local.filePath("fast.sqlite").toStdString(),
                                       .clockSkewForTests = year});
    History station(server->url(), {},
                    HistoryOptions{.spoolPath = local.filePath("right.sqlite").toStdString()});
    HistoryRecord fast = SampleRecord(700, ShiftedRecordTime(RecordTimeNow(), year));
    fast.station = "fast clock";
    fast.after = SettingsFields(ParameterBlock{1});
    ASSERT_EQ(fastStation.record(fast), Recorded::Stored) << fastStation.lastError();
    QThread::msleep(5);
    HistoryRecord right = SampleRecord(700, RecordTimeNow());
    right.after = SettingsFields(ParameterBlock{2});
    ASSERT_EQ(station.record(right), Recorded::Stored) << station.lastError();
    ASSERT_TRUE(station.lastSettings(700));
    EXPECT_EQ(station.lastSettings(700)->id, right.id);
    EXPECT_EQ(Ids(station.query({.sensor = 700})), (std::vector<std::string>{right.id, fast.id}));
    const std::optional<HistoryRecord> stored = station.find(fast.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->time, fast.time) << "the station's own time is kept as it was";
}

// Two stations record a sensor's settings. A's clock is off, and its send waits in its spool
// through an outage of its network, so it arrives after B's later send. Ordered by the time each
// was made at on the server's clock, B's is still the sensor's last settings, and each keeps its
// time of arrival. A's offset was learnt by an earlier run of it (the run that records the send
// starts during the outage), and the send is pushed by a run whose clock was set right
// meanwhile: it keeps the time it was stamped with when it was recorded.
TEST_F(HistoryPostgres, ARecordThatWaitedInASpoolTakesItsPlaceByTheServersClock) {
    for (const std::chrono::milliseconds skew :
         {std::chrono::milliseconds(std::chrono::minutes(-10)),
          std::chrono::milliseconds(std::chrono::minutes(10))}) {
        SCOPED_TRACE(skew.count());
        const int sensor = skew.count() < 0 ? 960 : 961;
        TcpProxy proxy(server->port());
        ASSERT_GT(proxy.port(), 0);
        const std::string url = server->tcpUrl(proxy.port());
        QTemporaryDir local;
        const HistoryOptions stationA{.spoolPath = local.filePath("a.sqlite").toStdString(),
                                      .retryAfter = std::chrono::seconds(0),
                                      .clockSkewForTests = skew};
        auto clockOfA = [&] { return ShiftedRecordTime(RecordTimeNow(), skew); };
        const HistoryRecord connect = SampleRecord(sensor, clockOfA(), op::kConnect);
        {
            History earlierRun(url, {}, stationA);
            ASSERT_EQ(earlierRun.record(connect), Recorded::Stored) << earlierRun.lastError();
            ASSERT_TRUE(earlierRun.clockOffset());
            EXPECT_NEAR(static_cast<double>(earlierRun.clockOffset()->count()),
                        static_cast<double>(-skew.count()), 1000.0);
        }

        proxy.refuse(true);
        HistoryRecord sendA = SampleRecord(sensor, "", op::kSend);
        sendA.station = "A";
        sendA.after = SettingsFields(ParameterBlock{1});
        const QDateTime madeAt = QDateTime::currentDateTimeUtc();
        sendA.time = clockOfA();
        {
            History duringTheOutage(url, {}, stationA);
            EXPECT_EQ(duringTheOutage.record(sendA), Recorded::Spooled);
        }
        QThread::msleep(20);
        HistoryRecord sendB = SampleRecord(sensor, RecordTimeNow(), op::kSend);
        sendB.station = "B";
        sendB.after = SettingsFields(ParameterBlock{2});
        History stationB(server->url(), {},
                         HistoryOptions{.spoolPath = local.filePath("b.sqlite").toStdString()});
        ASSERT_EQ(stationB.record(sendB), Recorded::Stored) << stationB.lastError();

        proxy.refuse(false);
        History clockSetRight(
            url, {},
            HistoryOptions{.spoolPath = stationA.spoolPath, .retryAfter = std::chrono::seconds(0)});
        ASSERT_TRUE(clockSetRight.flushSpool()) << clockSetRight.lastError();

        const std::optional<HistoryRecord> last = stationB.lastSettings(sensor);
        ASSERT_TRUE(last) << stationB.lastError();
        EXPECT_EQ(last->id, sendB.id);
        EXPECT_EQ(Ids(stationB.query({.sensor = sensor})),
                  (std::vector<std::string>{sendB.id, sendA.id, connect.id}));
        const std::optional<HistoryRecord> stored = stationB.find(sendA.id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->time, sendA.time);
        const QDateTime made =
            QDateTime::fromString(QString::fromStdString(stored->made), Qt::ISODateWithMs);
        ASSERT_TRUE(made.isValid()) << stored->made;
        EXPECT_LT(std::abs(made.msecsTo(madeAt)), 5000) << stored->made;

        const auto peek = server->peek();
        EXPECT_TRUE(
            peek->value("SELECT a.arrived > b.arrived FROM records a, records b WHERE "
                        "a.id = ? AND b.id = ?",
                        {QString::fromStdString(sendA.id), QString::fromStdString(sendB.id)})
                .toBool())
            << "A's send arrived after B's, and its time of arrival says so";
    }
}

// A station role cannot decide where its records sort, not even from psql: a made time far
// ahead of the record's arrival is taken back to the arrival, one far behind to the oldest time
// a record may wait in a spool, one that is no record time to the arrival, and each keeps what
// its station sent in made_sent. None of them becomes the sensor's newest record or its last
// settings; a record made within the bounds is taken as sent.
TEST_F(HistoryPostgres, AStationCannotDecideWhereItsRecordsSort) {
    constexpr int sensor = 990;
    const auto asStation = server->peek(kStation);
    ASSERT_TRUE(asStation->open());
    const QString insert =
        "INSERT INTO records (id, time, station, user_name, program, port, serial, sensor, "
        "firmware, operation, result, source, has_settings, before_fields, after_fields, "
        "details, lot, made, made_sent) VALUES (?, ?, 'forger', 'x', 'psql', '', '', ?, '', ?, "
        "?, '', 1, '{}', ?, '{}', '', ?, NULL)";
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const struct {
        const char* name;
        std::string made;
        bool clamped;
    } cases[] = {
        {"far ahead", "9999-12-31T23:59:59.999Z", true},
        {"an hour ahead", now.addSecs(3600).toString(Qt::ISODateWithMs).toStdString(), true},
        {"far behind", "1970-01-01T00:00:00.000Z", true},
        {"two years behind", now.addYears(-2).toString(Qt::ISODateWithMs).toStdString(), true},
        {"another form", "9999-12-31T23:59:59+14:00", true},
        {"a minute behind", now.addSecs(-60).toString(Qt::ISODateWithMs).toStdString(), false},
    };
    std::vector<std::string> forged;
    int block = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryRecord r = SampleRecord(sensor, RecordTimeNow());
        forged.push_back(r.id);
        const QVariantList values = {QString::fromStdString(r.id),
                                     QString::fromStdString(r.time),
                                     sensor,
                                     QString::fromStdString(op::kSend),
                                     QString::fromStdString(result::kOk),
                                     QString::fromStdString(FieldsJson(SettingsFields(
                                         ParameterBlock{static_cast<std::uint8_t>(++block)}))),
                                     QString::fromStdString(c.made)};
        QSqlQuery q(QSqlDatabase::database(asStation->name(), false));
        ASSERT_TRUE(q.prepare(insert));
        for (int i = 0; i < values.size(); ++i) q.bindValue(i, values[i]);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }
    QThread::msleep(5);
    HistoryRecord genuine = SampleRecord(sensor, RecordTimeNow(), op::kSend);
    genuine.after = SettingsFields(ParameterBlock{99});
    PostgresHistoryStore station(server->url());
    ASSERT_TRUE(station.open()) << station.lastError();
    ASSERT_TRUE(station.append(genuine)) << station.lastError();

    EXPECT_EQ(station.lastSettings(sensor), genuine);
    const std::vector<HistoryRecord> listed = station.query({.sensor = sensor});
    ASSERT_EQ(listed.size(), std::size(cases) + 1);
    EXPECT_EQ(listed.front(), genuine);
    const auto peek = server->peek();
    const QString oldest =
        peek->value("SELECT to_char((now() - interval '400 days') AT TIME ZONE 'UTC', "
                    "'YYYY-MM-DD')")
            .toString();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const QVariantList id = {QString::fromStdString(forged[i])};
        const QString made = peek->value("SELECT made FROM records WHERE id = ?", id).toString();
        const QVariant sent = peek->value("SELECT made_sent FROM records WHERE id = ?", id);
        const QString arrived =
            peek->value("SELECT to_char(arrived AT TIME ZONE 'UTC', "
                        "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') FROM records WHERE id = ?",
                        id)
                .toString();
        if (!cases[i].clamped) {
            EXPECT_TRUE(sent.isNull()) << sent.toString().toStdString();
            EXPECT_EQ(made.toStdString(), cases[i].made);
            continue;
        }
        EXPECT_EQ(sent.toString().toStdString(), cases[i].made);
        if (QString::fromStdString(cases[i].made) < arrived) // behind
            EXPECT_TRUE(made.startsWith(oldest)) << made.toStdString();
        else
            EXPECT_EQ(made, arrived);
    }
}

// A clock file that says the station's clock is ten years off, or that does not read, is not
// used by a run that starts during an outage: the log says so once, the send made then keeps its
// station's time, and a later send of another station stays the sensor's last settings, so a
// readout of what that send wrote records no change that never happened.
TEST_F(HistoryPostgres, AWrongClockFileKeepsTheRecordsInTheOrderTheyWereMade) {
    const std::chrono::milliseconds tenYears = std::chrono::hours(24 * 3653);
    const struct {
        const char* name;
        std::string text;
    } cases[] = {{"ten years", std::to_string(tenYears.count()) + "\n"},
                 {"ten years behind", std::to_string(-tenYears.count()) + "\n"},
                 {"damaged", std::string("\x7f"
                                         "ELF\0\x01",
                                         6)}};
    int sensor = 970;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++sensor;
        TcpProxy proxy(server->port());
        ASSERT_GT(proxy.port(), 0);
        const std::string url = server->tcpUrl(proxy.port());
        QTemporaryDir local;
        const HistoryOptions stationA{.spoolPath = local.filePath("a.sqlite").toStdString(),
                                      .retryAfter = std::chrono::seconds(0)};
        HistoryRecord first = SampleRecord(sensor, RecordTimeNow(), op::kSend);
        first.after = SettingsFields(ParameterBlock{40});
        {
            History earlierRun(url, {}, stationA);
            ASSERT_EQ(earlierRun.record(first), Recorded::Stored) << earlierRun.lastError();
        }
        {
            QFile clock(local.filePath("a.clock"));
            ASSERT_TRUE(clock.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(clock.write(c.text.data(), static_cast<qint64>(c.text.size())),
                      static_cast<qint64>(c.text.size()));
        }

        proxy.refuse(true);
        QThread::msleep(5);
        HistoryRecord sendA = SampleRecord(sensor, RecordTimeNow(), op::kSend);
        sendA.after = SettingsFields(ParameterBlock{7});
        std::vector<std::string> log;
        {
            History duringTheOutage(
                url, [&](const std::string& line) { log.push_back(line); }, stationA);
            EXPECT_FALSE(duringTheOutage.clockOffset());
            EXPECT_EQ(duringTheOutage.record(sendA), Recorded::Spooled);
            EXPECT_EQ(duringTheOutage.record(SampleRecord(sensor, RecordTimeNow(), op::kConnect)),
                      Recorded::Spooled);
        }
        ASSERT_EQ(log.size(), 2u) << "one line for the clock file, one for the spool";
        EXPECT_NE(log[0].find(local.filePath("a.clock").toStdString()), std::string::npos)
            << log[0];

        QThread::msleep(5);
        HistoryRecord sendB = SampleRecord(sensor, RecordTimeNow(), op::kSend);
        sendB.after = SettingsFields(ParameterBlock{40});
        History stationB(server->url(), {},
                         HistoryOptions{.spoolPath = local.filePath("b.sqlite").toStdString()});
        ASSERT_EQ(stationB.record(sendB), Recorded::Stored) << stationB.lastError();
        proxy.refuse(false);
        History afterTheOutage(url, {}, stationA);
        ASSERT_TRUE(afterTheOutage.flushSpool()) << afterTheOutage.lastError();

        const std::optional<HistoryRecord> storedA = stationB.find(sendA.id);
        ASSERT_TRUE(storedA);
        EXPECT_EQ(MadeTime(*storedA), sendA.time) << "made by the station's own clock";
        const std::optional<HistoryRecord> last = stationB.lastSettings(sensor);
        ASSERT_TRUE(last) << stationB.lastError();
        EXPECT_EQ(last->id, sendB.id);
        HistoryRecord readout = SampleRecord(sensor, RecordTimeNow());
        readout.after = SettingsFields(ParameterBlock{40});
        EXPECT_EQ(stationB.recordUnlessUnchanged(readout), Recorded::Stored);
        EXPECT_FALSE(stationB.find(readout.id)) << "the sensor holds what its last send wrote";
        const std::vector<HistoryRecord> sends =
            stationB.query({.sensor = sensor, .operation = op::kSend});
        EXPECT_EQ(Ids(sends), (std::vector<std::string>{sendB.id, sendA.id, first.id}));
    }
}

// Records spooled for the server wait for it alone: a run that records into another store
// leaves them waiting, and once the server answers they arrive there, each once.
TEST_F(HistoryPostgres, SpooledRecordsWaitForTheirOwnStore) {
    QTemporaryDir home;
    auto kimbx = [&](const std::string& history) {
        test::ChildProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* v : {"KIMBX_ADAPTER", "KIMBX_TRACE", "KIMBX_HISTORY", "KIMBX_SIM_EEPROM"})
            env.remove(v);
        env.insert("KIMBX_CLOCK", "virtual");
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        p.setProcessEnvironment(env);
        p.start(KIMBX_CLI,
                {"--history", QString::fromStdString(history), "--sim", "--lang", "de", "read"});
        EXPECT_TRUE(p.waitForFinished(60000));
        return p.readAllStandardError().toStdString();
    };
    auto ids = [](const QString& database, const QString& host, const QString& user,
                  const char* driver) {
        Peek peek(driver, database, host, user);
        std::vector<std::string> found;
        QSqlQuery q(QSqlDatabase::database(peek.name(), false));
        if (q.exec("SELECT id FROM records"))
            while (q.next()) found.push_back(q.value(0).toString().toStdString());
        std::sort(found.begin(), found.end());
        return found;
    };
    ASSERT_TRUE(server->stop()) << server->error();
    const std::string log = kimbx(server->url());
    EXPECT_NE(log.find("wartet im Spool"), std::string::npos) << log;
    const QString spoolFolder = home.filePath("data/quendel-electronic/KIMBX");
    const QStringList spools = QDir(spoolFolder).entryList({"history-spool-*.sqlite"}, QDir::Files);
    ASSERT_EQ(spools.size(), 1) << log;
    const std::vector<std::string> waiting = ids(spoolFolder + "/" + spools[0], {}, {}, "QSQLITE");
    ASSERT_GE(waiting.size(), 2u);

    const QString other = home.filePath("other.sqlite");
    kimbx(other.toStdString());
    const std::vector<std::string> otherIds = ids(other, {}, {}, "QSQLITE");
    EXPECT_FALSE(otherIds.empty());
    for (const std::string& id : waiting)
        EXPECT_FALSE(std::binary_search(otherIds.begin(), otherIds.end(), id)) << id;
    EXPECT_EQ(ids(spoolFolder + "/" + spools[0], {}, {}, "QSQLITE"), waiting);

    ASSERT_TRUE(server->start()) << server->error();
    kimbx(server->url());
    const auto peek = server->peek();
    ASSERT_TRUE(peek->open());
    for (const std::string& id : waiting) EXPECT_EQ(peek->copies(id), 1) << id;
    EXPECT_TRUE(ids(spoolFolder + "/" + spools[0], {}, {}, "QSQLITE").empty());
}

// A spool that a program before named after another spelling of the server's URL is pushed by
// the first record into the server, each of its records once.
TEST_F(HistoryPostgres, ASpoolOfAnEarlierSpellingOfTheUrlIsPushedToo) {
    QTemporaryDir data;
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    const std::string url = server->url();
    const std::string earlierSpelling = "postgres://" + url.substr(url.find("://") + 3);
    // The name a program before gave the spool: the URL's text as it was written.
    const std::string earlier = HistoryDataFolder() + "/history-spool-" +
                                QCryptographicHash::hash(QByteArray::fromStdString(earlierSpelling),
                                                         QCryptographicHash::Sha256)
                                    .toHex()
                                    .left(16)
                                    .toStdString() +
                                ".sqlite";
    const HistoryRecord waiting = SampleRecord(611, "2026-12-13T07:00:00.000Z", op::kConnect);
    {
        SqliteHistoryStore spool(earlier);
        ASSERT_TRUE(spool.open() && spool.append(waiting)) << spool.lastError();
    }
    EXPECT_NE(SpoolPathFor(url), earlier);
    EXPECT_EQ(SpoolPathFor(earlierSpelling), SpoolPathFor(url));
    const HistoryRecord now = SampleRecord(611, "2026-12-13T07:05:00.000Z", op::kConnect);
    {
        History history(url, {});
        EXPECT_EQ(history.record(now), Recorded::Stored) << history.lastError();
    }
    const auto peek = server->peek();
    EXPECT_EQ(peek->copies(waiting.id), 1);
    EXPECT_EQ(peek->copies(now.id), 1);
    EXPECT_EQ(Peek("QSQLITE", QString::fromStdString(earlier)).rows(), 0);
    qputenv("XDG_DATA_HOME", dataHome);
}

// The time of arrival and the sequence are the server's, whatever a station's INSERT sends.
TEST_F(HistoryPostgres, AStationCannotForgeWhatTheServerSets) {
    const auto station = server->peek(kStation);
    ASSERT_TRUE(station->open());
    const HistoryRecord r = SampleRecord(612, "2026-12-13T07:00:00.000Z", op::kConnect);
    QSqlQuery q(QSqlDatabase::database(station->name(), false));
    ASSERT_TRUE(q.prepare("INSERT INTO records (id, time, station, user_name, program, port, "
                          "serial, sensor, firmware, operation, result, source, has_settings, "
                          "before_fields, after_fields, details, lot, arrived, seq) VALUES (?, "
                          "?, '', '', '', '', '', 612, '', 'connect', 'ok', '', 0, '{}', '{}', "
                          "'{}', '', '2000-01-01T00:00:00Z', 999999999)"));
    q.bindValue(0, QString::fromStdString(r.id));
    q.bindValue(1, QString::fromStdString(r.time));
    ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    const auto peek = server->peek();
    EXPECT_GT(peek->value("SELECT EXTRACT(YEAR FROM arrived) FROM records WHERE id = ?",
                          {QString::fromStdString(r.id)})
                  .toInt(),
              2020);
    EXPECT_LT(peek->value("SELECT seq FROM records WHERE id = ?", {QString::fromStdString(r.id)})
                  .toLongLong(),
              999999999)
        << "the server's own number, not the one sent";
    ASSERT_TRUE(station->run("INSERT INTO id_reservations (sensor, station, user_name, lot, plan, "
                             "slot, serial, reserved) VALUES (612, '', '', '', '', '', '', "
                             "'2000-01-01T00:00:00Z')"));
    EXPECT_GT(peek->value("SELECT EXTRACT(YEAR FROM reserved) FROM id_reservations WHERE "
                          "sensor = 612")
                  .toInt(),
              2020)
        << "the time of the reservation is the server's";
}

struct CliRun {
    int code = -1;
    std::string out, err;
};

// kimbx with its own home and the simulated sensor.
CliRun Kimbx(const QTemporaryDir& home, const QStringList& args) {
    test::ChildProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"KIMBX_ADAPTER", "KIMBX_TRACE", "KIMBX_HISTORY", "KIMBX_SIM_EEPROM"})
        env.remove(v);
    env.insert("KIMBX_CLOCK", "virtual");
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    p.setProcessEnvironment(env);
    p.start(KIMBX_CLI, QStringList{"--lang", "en"} + args);
    CliRun r;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// libpq's parameters of the URL reach the connection as they were written, quotes and spaces
// included.
TEST_F(HistoryPostgres, TheUrlsConnectionParametersAreHonoured) {
    PostgresHistoryStore store(server->url() + "&application_name=Linie%207%27s%20%5CKIMBX");
    ASSERT_TRUE(store.open()) << store.lastError();
    EXPECT_EQ(server->peek()
                  ->value("SELECT count(*) FROM pg_stat_activity WHERE application_name = ?",
                          {QString("Linie 7's \\KIMBX")})
                  .toInt(),
              1);
}

// Everything a station does works with the stations' role alone, and that role can neither
// change nor remove a record, nor the schema.
TEST_F(HistoryPostgres, TheStationsRoleAddsAndReadsRecordsAndChangesNone) {
    const QString station = QString::fromStdString(server->url());
    QTemporaryDir home;
    const CliRun read = Kimbx(home, {"--history", station, "--sim", "read"});
    ASSERT_EQ(read.code, 0) << read.err;
    const auto peek = server->peek();
    const QString readout =
        peek->value("SELECT id FROM records WHERE operation = ? ORDER BY seq DESC LIMIT 1",
                    {op::kReadout})
            .toString();
    ASSERT_FALSE(readout.isEmpty());
    const CliRun restore = Kimbx(home, {"--history", station, "--sim", "restore", readout});
    EXPECT_EQ(restore.code, 0) << restore.err;
    EXPECT_EQ(peek->value("SELECT COUNT(*) FROM records WHERE operation = ? AND source = ?",
                          {op::kRestore, readout})
                  .toInt(),
              1);
    const CliRun listed = Kimbx(home, {"--history", station, "history", "--limit", "5"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_TRUE(Contains(listed.out, "from the record " + readout.toStdString())) << listed.out;

    HistoryRecord settings = SampleRecord(800, "2026-12-13T08:00:00.000Z");
    settings.after = SettingsFields(ParameterBlock{8, 0, 0});
    PostgresHistoryStore store(server->url());
    ASSERT_TRUE(store.open()) << store.lastError();
    ASSERT_TRUE(store.append(settings)) << store.lastError();
    ASSERT_TRUE(store.append(std::vector<HistoryRecord>{settings})) << store.lastError();
    EXPECT_EQ(store.find(settings.id), settings);
    EXPECT_EQ(store.lastSettings(800), settings);
    EXPECT_EQ(store.query({.sensor = 800}), std::vector<HistoryRecord>{settings});

    int reserved = -1;
    ASSERT_EQ(store.reserveId(3000, 3009, {}, reserved), IdReservation::Reserved)
        << store.lastError();
    EXPECT_EQ(reserved, 3000);

    const auto asStation = server->peek(kStation);
    ASSERT_TRUE(asStation->open());
    const int before = asStation->rows();
    EXPECT_GT(before, 0);
    for (const char* sql :
         {"UPDATE records SET result = 'error'", "DELETE FROM records", "TRUNCATE records",
          "DROP TABLE records", "ALTER TABLE records DROP COLUMN details",
          "UPDATE schema_version SET version = 1", "DELETE FROM schema_version",
          "INSERT INTO schema_version (version, min_reader) VALUES (1, 1)",
          "CREATE TABLE kimbx.other (x INTEGER)", "UPDATE id_reservations SET sensor = 3001",
          "UPDATE id_reservations SET station = 'elsewhere'", "DELETE FROM id_reservations",
          "TRUNCATE id_reservations", "DROP TABLE id_reservations"})
        EXPECT_FALSE(asStation->run(sql)) << sql;
    EXPECT_EQ(asStation->rows(), before);
    EXPECT_EQ(store.reservedIds(3000, 3009), std::vector<int>{3000});
    EXPECT_EQ(store.find(settings.id), settings);
    EXPECT_EQ(peek->value("SELECT version FROM schema_version").toInt(), HistorySchemaVersion());
    // Nor can the station migrate.
    const CliRun migrate = Kimbx(home, {"--history", station, "history", "--migrate"});
    EXPECT_EQ(migrate.code, 3) << migrate.out;
    EXPECT_TRUE(Contains(migrate.err,
                         "kimbx history: cannot migrate the history at " + station.toStdString()))
        << migrate.err;
}

// A station that meets a database without the schema, or with an older one, records into its
// spool and says which command brings the server up to date; once the owner ran it, the spool
// is handed over, and what the server held before reads back as it was (made outside a lot).
TEST_F(HistoryPostgres, AStationMeetingAnOlderSchemaSpoolsAndNamesTheOwnersMigration) {
    struct Case {
        const char* database;
        int version; // set back to this version after a migration; 0: no schema at all
        std::vector<const char*> undo; // what the migrations after it added
    };
    const Case cases[] = {
        {"kimbx_fresh", 0, {}},
        {"kimbx_older",
         1,
         {"ALTER TABLE records DROP COLUMN lot", "ALTER TABLE records DROP COLUMN arrived"}},
        {"kimbx_v2", 2, {"ALTER TABLE records DROP COLUMN lot"}},
        {"kimbx_v4", 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.database);
        ASSERT_TRUE(server->createDatabase(c.database)) << server->error();
        const HistoryRecord before = SampleRecord(900, "2026-12-13T08:00:00.000Z");
        if (c.version > 0) {
            ASSERT_TRUE(server->migrate(c.database) && server->grant(c.database))
                << server->error();
            PostgresHistoryStore earlier(server->url(kStation, c.database));
            ASSERT_TRUE(earlier.open() && earlier.append(before)) << earlier.lastError();
            const auto owner = server->peek(kOwner, c.database);
            for (const char* sql : kUndoVersion5) ASSERT_TRUE(owner->run(sql)) << sql;
            for (const char* sql : c.undo) ASSERT_TRUE(owner->run(sql)) << sql;
            ASSERT_TRUE(owner->run(QString("UPDATE schema_version SET version = %1, "
                                           "min_reader = 1")
                                       .arg(c.version)));
        }
        QTemporaryDir local, home;
        std::vector<std::string> log;
        History station(
            server->url(kStation, c.database),
            [&](const std::string& line) { log.push_back(line); },
            HistoryOptions{local.filePath("spool.sqlite").toStdString(), std::chrono::seconds(0)});
        HistoryRecord r = SampleRecord(900, "2026-12-13T09:00:00.000Z");
        r.lot = "20261213-090000-c0ffee00";
        EXPECT_EQ(station.record(r), Recorded::Spooled);
        EXPECT_TRUE(Contains(station.lastError(), "kimbx history --migrate"))
            << station.lastError();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_TRUE(Contains(log[1], "kimbx history --migrate")) << log[1];
        EXPECT_TRUE(station.query({}).empty());
        EXPECT_TRUE(station.lastReadFailed());

        const std::string owner = server->url(kOwner, c.database);
        const CliRun migrate =
            Kimbx(home, {"--history", QString::fromStdString(owner), "history", "--migrate"});
        EXPECT_EQ(migrate.code, 0) << migrate.err;
        EXPECT_EQ(migrate.out, "kimbx history: the history at " + owner + " is at schema version " +
                                   std::to_string(HistorySchemaVersion()) + "\n");
        ASSERT_TRUE(server->grant(c.database)) << server->error();
        EXPECT_TRUE(station.flushSpool()) << station.lastError();
        EXPECT_EQ(station.find(r.id), r);
        EXPECT_EQ(server->peek("postgres", c.database)->copies(r.id), 1);
        EXPECT_EQ(station.query({.lot = r.lot}), std::vector<HistoryRecord>{r});
        if (c.version > 0) {
            EXPECT_EQ(station.find(before.id), before);
            EXPECT_EQ(station.query({.lot = ""}), std::vector<HistoryRecord>{before});
        }
    }
}

// The owner's migration to version 5 keeps the records of version 4 in their order: each was
// made at its own time, those of one time in the order they arrived. A program of version 4
// still writes into it, and the role that added records may reserve IDs without a new grant.
TEST_F(HistoryPostgres, TheMigrationToVersion5KeepsTheRecordsInTheirOrder) {
    const char* const database = "kimbx_v4_to_v5";
    ASSERT_TRUE(server->createDatabase(database) && server->migrate(database) &&
                server->grant(database))
        << server->error();
    {
        const auto owner = server->peek(kOwner, database);
        for (const char* sql : kUndoVersion5) ASSERT_TRUE(owner->run(sql)) << sql;
        ASSERT_TRUE(owner->run("UPDATE schema_version SET version = 4, min_reader = 1"));
    }
    const auto asVersion4 = server->peek(kStation, database);
    std::vector<HistoryRecord> written;
    for (const char* time :
         {"2026-12-13T07:00:00.000Z", "2026-12-13T08:00:00.000Z", "2026-12-13T08:00:00.000Z",
          "2026-12-13T08:00:00.000Z", "2026-12-13T09:00:00.000Z"}) {
        written.push_back(SampleRecord(904, time, op::kConnect));
        ASSERT_TRUE(
            asVersion4->value(kVersion4Insert, test::ColumnsUpToResult(written.back())).isValid());
    }
    PostgresHistoryStore owner(server->url(kOwner, database));
    int version = 0;
    ASSERT_TRUE(owner.migrateSchema(version)) << owner.lastError();
    EXPECT_EQ(version, HistorySchemaVersion());

    PostgresHistoryStore station(server->url(kStation, database));
    ASSERT_TRUE(station.open()) << station.lastError();
    std::vector<HistoryRecord> newestFirst(written.rbegin(), written.rend());
    EXPECT_EQ(station.query({.sensor = 904}), newestFirst);
    const HistoryRecord later = SampleRecord(904, "2026-12-13T10:00:00.000Z", op::kConnect);
    ASSERT_TRUE(asVersion4->value(kVersion4Insert, test::ColumnsUpToResult(later)).isValid())
        << "a program of version 4 still writes";
    newestFirst.insert(newestFirst.begin(), later);
    EXPECT_EQ(station.query({.sensor = 904}), newestFirst);
    int id = -1;
    EXPECT_EQ(station.reserveId(1, 10, {}, id), IdReservation::Reserved) << station.lastError();
    EXPECT_EQ(id, 1);
}

// Stations on one server reserve IDs of a range at the same time: each ID goes to one of them,
// the lowest free ones first (one reserved before is passed over), with who took it where; a
// range whose IDs are all reserved says so.
TEST_F(HistoryPostgres, StationsReserveEachIdOnceLowestFirst) {
    constexpr int kStations = 4, kEach = 6, kFirst = 1000, kLast = kFirst + kStations * kEach;
    {
        PostgresHistoryStore earlier(server->url());
        int id = -1;
        ASSERT_TRUE(earlier.open()) << earlier.lastError();
        ASSERT_EQ(earlier.reserveId(kFirst + 3, kFirst + 3, {}, id), IdReservation::Reserved)
            << earlier.lastError();
    }
    std::vector<std::vector<int>> got(kStations);
    std::vector<std::string> errors(kStations);
    std::latch ready(kStations);
    std::vector<std::thread> stations;
    for (int s = 0; s < kStations; ++s)
        stations.emplace_back([&, s] {
            PostgresHistoryStore store(server->url());
            const bool open = store.open();
            ready.arrive_and_wait();
            if (!open) {
                errors[s] = store.lastError();
                return;
            }
            const IdClaim claim{"station-" + std::to_string(s),
                                "tester",
                                "LOT-7",
                                "plan.ini",
                                "1-" + std::to_string(s),
                                "FT" + std::to_string(s)};
            for (int k = 0; k < kEach; ++k) {
                int id = -1;
                if (store.reserveId(kFirst, kLast, claim, id) != IdReservation::Reserved) {
                    errors[s] = store.lastError();
                    return;
                }
                got[s].push_back(id);
            }
        });
    for (std::thread& t : stations) t.join();
    std::vector<int> all;
    for (int s = 0; s < kStations; ++s) {
        EXPECT_EQ(errors[s], "") << s;
        EXPECT_TRUE(std::is_sorted(got[s].begin(), got[s].end())) << s;
        all.insert(all.end(), got[s].begin(), got[s].end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int> expected;
    for (int id = kFirst; id <= kLast; ++id)
        if (id != kFirst + 3) expected.push_back(id);
    EXPECT_EQ(all, expected);

    PostgresHistoryStore store(server->url());
    ASSERT_TRUE(store.open()) << store.lastError();
    int id = -1;
    EXPECT_EQ(store.reserveId(kFirst, kLast, {}, id), IdReservation::RangeUsed)
        << store.lastError();
    EXPECT_EQ(store.reservedIds(kFirst, kLast).size(),
              static_cast<std::size_t>(kLast - kFirst + 1));
    ASSERT_FALSE(got[2].empty());
    const auto peek = server->peek();
    const QVariantList claim = {got[2].front()};
    EXPECT_EQ(peek->value("SELECT station || '|' || user_name || '|' || lot || '|' || plan || '|' "
                          "|| slot || '|' || serial FROM id_reservations WHERE sensor = ?",
                          claim)
                  .toString(),
              "station-2|tester|LOT-7|plan.ini|1-2|FT2");
}

// A reservation asks the server itself, at once, also within the retry interval after a
// failure; a server that is down fails it, and nothing of it waits in the spool.
TEST_F(HistoryPostgres, AReservationAsksTheServerAtOnceAndNeverTheSpool) {
    QTemporaryDir local;
    const QString spool = local.filePath("spool.sqlite");
    History station(server->url(), {}, HistoryOptions{spool.toStdString(), std::chrono::hours(1)});
    ASSERT_TRUE(server->stop()) << server->error();
    int id = -1;
    EXPECT_EQ(station.reserveId(2000, 2009, {}, id), IdReservation::Failed);
    EXPECT_EQ(id, -1);
    EXPECT_FALSE(station.lastError().empty());
    EXPECT_FALSE(QFileInfo::exists(spool)) << "nothing waits in a spool";
    EXPECT_EQ(station.record(SampleRecord(620, "2026-12-13T07:00:00.000Z")), Recorded::Spooled);

    ASSERT_TRUE(server->start()) << server->error();
    EXPECT_EQ(station.reserveId(2000, 2009, {}, id), IdReservation::Reserved)
        << station.lastError();
    EXPECT_EQ(id, 2000);
    EXPECT_EQ(station.spooled(), 1u) << "only the record waits";
    EXPECT_EQ(station.reservedIds(2000, 2009), std::vector<int>{2000});

    // A role that may add records but not reserve IDs is refused, and its records still go in.
    const char* const database = "kimbx_no_reserving";
    ASSERT_TRUE(server->createDatabase(database) && server->migrate(database)) << server->error();
    const auto owner = server->peek(kOwner, database);
    for (const char* sql : kStationGrants) {
        if (QString(sql).contains("id_reservations")) continue;
        ASSERT_TRUE(owner->run(sql)) << sql;
    }
    History refused(
        server->url(kStation, database), {},
        HistoryOptions{local.filePath("refused.sqlite").toStdString(), std::chrono::hours(1)});
    EXPECT_EQ(refused.reserveId(2000, 2009, {}, id), IdReservation::Failed);
    EXPECT_NE(refused.lastError().find("id_reservations"), std::string::npos)
        << refused.lastError();
    EXPECT_EQ(refused.record(SampleRecord(621, "2026-12-13T07:00:00.000Z")), Recorded::Stored)
        << refused.lastError();
}

// The lot's column came with a default, so the schema still admits the programs before it: one
// writes its records as it always did (they are outside a lot) and reads them with its columns.
TEST_F(HistoryPostgres, AProgramOfAnEarlierSchemaStillWritesAndReads) {
    const char* const database = "kimbx_earlier_program";
    ASSERT_TRUE(server->createDatabase(database) && server->migrate(database) &&
                server->grant(database))
        << server->error();
    const auto peek = server->peek(kStation, database);
    EXPECT_EQ(peek->value("SELECT min_reader FROM schema_version").toInt(), 1);
    HistoryRecord written = SampleRecord(903, "2026-12-13T11:00:00.000Z");
    written.after = {{"ucZyklen", 3}};
    // The statement the programs of versions 1 and 2 write with.
    ASSERT_TRUE(
        peek->value("INSERT INTO records (id, time, station, user_name, program, port, serial, "
                    "sensor, firmware, operation, result, source, has_settings, before_fields, "
                    "after_fields, details) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', 0, '{}', "
                    "'{\"ucZyklen\":3}', '{}') ON CONFLICT (id) DO NOTHING RETURNING 1",
                    test::ColumnsUpToResult(written))
            .isValid());
    EXPECT_EQ(peek->value("SELECT after_fields FROM records WHERE sensor = 903").toString(),
              "{\"ucZyklen\":3}");
    PostgresHistoryStore store(server->url(kStation, database));
    ASSERT_TRUE(store.open()) << store.lastError();
    EXPECT_EQ(store.find(written.id), written);
    EXPECT_EQ(store.query({.lot = ""}), std::vector<HistoryRecord>{written});
}

// A newer schema is used when it admits this program's version, else refused naming both.
TEST_F(HistoryPostgres, ANewerSchemaIsUsedOnlyWhenItAdmitsThisProgram) {
    const char* const database = "kimbx_newer";
    ASSERT_TRUE(server->createDatabase(database) && server->migrate(database) &&
                server->grant(database))
        << server->error();
    const int ours = HistorySchemaVersion(), newer = ours + 1;
    const auto owner = server->peek(kOwner, database);
    for (const int minReader : {ours - 1, ours, newer}) {
        SCOPED_TRACE(minReader);
        ASSERT_TRUE(owner->run(QString("UPDATE schema_version SET version = %1, min_reader = %2")
                                   .arg(newer)
                                   .arg(minReader)));
        const bool usable = minReader <= ours;
        PostgresHistoryStore station(server->url(kStation, database));
        EXPECT_EQ(station.open(), usable) << station.lastError();
        EXPECT_EQ(station.schemaMismatch(), !usable);
        if (usable) {
            EXPECT_TRUE(station.append(SampleRecord(901, "2026-12-13T09:30:00.000Z")))
                << station.lastError();
        } else {
            EXPECT_TRUE(Contains(station.lastError(),
                                 "has schema version " + std::to_string(newer) +
                                     ", which needs a program of schema version " +
                                     std::to_string(newer) + " or newer; this program's is " +
                                     std::to_string(ours)))
                << station.lastError();
            // A station's records wait in its spool, and its log says why.
            QTemporaryDir local;
            std::vector<std::string> log;
            History history(
                server->url(kStation, database),
                [&](const std::string& line) { log.push_back(line); },
                HistoryOptions{local.filePath("spool.sqlite").toStdString(),
                               std::chrono::hours(1)});
            EXPECT_EQ(history.record(SampleRecord(901, "2026-12-13T09:40:00.000Z")),
                      Recorded::Spooled);
            ASSERT_EQ(log.size(), 2u);
            EXPECT_TRUE(
                Contains(log[1], "needs a program of schema version " + std::to_string(newer)))
                << log[1];
        }
        // The owner's migration leaves a newer schema as it is, and refuses one not for it.
        PostgresHistoryStore migrating(server->url(kOwner, database));
        int version = 0;
        EXPECT_EQ(migrating.migrateSchema(version), usable) << migrating.lastError();
        EXPECT_EQ(owner->value("SELECT version FROM schema_version").toInt(), newer);
        EXPECT_EQ(owner->value("SELECT min_reader FROM schema_version").toInt(), minReader);
        EXPECT_EQ(owner->value("SELECT COUNT(*) FROM schema_version").toInt(), 1);
    }
}

// An earlier program kept its tables in public: the owner's migration moves them into the
// history's own schema, records and sequence with them, and leaves other programs' tables
// (a records table of another program too) where they are.
TEST_F(HistoryPostgres, TheOwnersMigrationMovesAnEarlierProgramsTablesOutOfPublic) {
    const char* const earlier = "kimbx_public";
    ASSERT_TRUE(server->createDatabase(earlier)) << server->error();
    const HistoryRecord kept = SampleRecord(902, "2026-12-13T10:00:00.000Z");
    {
        const auto owner = server->peek(kOwner, earlier);
        for (const char* sql :
             {"CREATE TABLE public.records (id TEXT PRIMARY KEY, time TEXT COLLATE \"C\" NOT NULL, "
              "station TEXT NOT NULL, user_name TEXT NOT NULL, program TEXT NOT NULL, "
              "port TEXT NOT NULL, serial TEXT NOT NULL, sensor INTEGER NOT NULL, "
              "firmware TEXT NOT NULL, operation TEXT NOT NULL, result TEXT NOT NULL, "
              "source TEXT NOT NULL, has_settings INTEGER NOT NULL, before_fields TEXT NOT NULL, "
              "after_fields TEXT NOT NULL, details TEXT NOT NULL, seq BIGSERIAL)",
              "CREATE TABLE public.schema_version (version INTEGER NOT NULL)",
              "INSERT INTO public.schema_version (version) VALUES (1)",
              "CREATE TABLE public.other_program (x INTEGER)"})
            ASSERT_TRUE(owner->run(sql)) << sql;
        ASSERT_EQ(
            owner
                ->value("INSERT INTO public.records VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                        "?, ?, 0, '{}', '{}', '{}') RETURNING seq",
                        {QString::fromStdString(kept.id), QString::fromStdString(kept.time),
                         QString::fromStdString(kept.station), QString::fromStdString(kept.user),
                         QString::fromStdString(kept.program), QString::fromStdString(kept.port),
                         QString::fromStdString(kept.serial), kept.sensor,
                         QString::fromStdString(kept.firmware),
                         QString::fromStdString(kept.operation),
                         QString::fromStdString(kept.result), QStringLiteral("")})
                .toInt(),
            1);
    }
    const char* const foreign = "kimbx_foreign";
    ASSERT_TRUE(server->createDatabase(foreign)) << server->error();
    ASSERT_TRUE(server->peek(kOwner, foreign)->run("CREATE TABLE public.records (x INTEGER)"));

    for (const char* database : {earlier, foreign}) {
        PostgresHistoryStore owner(server->url(kOwner, database));
        int version = 0;
        ASSERT_TRUE(owner.migrateSchema(version)) << database << ": " << owner.lastError();
        EXPECT_EQ(version, HistorySchemaVersion());
        ASSERT_TRUE(server->grant(database)) << server->error();
    }
    const auto peek = server->peek("postgres", earlier);
    for (const char* gone : {"public.records", "public.schema_version", "public.records_seq_seq"})
        EXPECT_TRUE(peek->value("SELECT to_regclass(?) IS NULL", {gone}).toBool()) << gone;
    EXPECT_TRUE(peek->value("SELECT to_regclass('public.other_program') IS NOT NULL").toBool());
    EXPECT_EQ(peek->value("SELECT version FROM kimbx.schema_version").toInt(),
              HistorySchemaVersion());
    EXPECT_EQ(peek->value("SELECT COUNT(*) FROM kimbx.schema_version").toInt(), 1);
    EXPECT_FALSE(peek->value("SELECT min_reader FROM kimbx.schema_version").isNull());
    PostgresHistoryStore station(server->url(kStation, earlier));
    ASSERT_TRUE(station.open()) << station.lastError();
    EXPECT_EQ(station.find(kept.id), kept);
    const HistoryRecord added = SampleRecord(902, "2026-12-13T10:05:00.000Z");
    ASSERT_TRUE(station.append(added)) << station.lastError();
    EXPECT_EQ(station.query({.sensor = 902}), (std::vector<HistoryRecord>{added, kept}));
    EXPECT_EQ(peek->value("SELECT seq FROM kimbx.records WHERE id = ?",
                          {QString::fromStdString(added.id)})
                  .toInt(),
              2)
        << "the sequence went along with its table";

    const auto other = server->peek("postgres", foreign);
    EXPECT_EQ(other
                  ->value("SELECT COUNT(*) FROM information_schema.columns WHERE "
                          "table_schema = 'public' AND table_name = 'records'")
                  .toInt(),
              1)
        << "another program's records table stays as it was";
    EXPECT_TRUE(other->value("SELECT to_regclass('kimbx.records') IS NOT NULL").toBool());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}