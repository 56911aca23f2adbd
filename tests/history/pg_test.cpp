// The sensor history on a real PostgreSQL server that the test starts itself: initdb and
// pg_ctl from the installed server (Debian's postgresql package), a data folder and a Unix
// socket folder in a temporary folder, no TCP, trust authentication. PostgreSQL refuses to run
// as root, so a root test runs the server's programs as the postgres user. The server is
// stopped and started again to prove the spool: records wait locally while it is down and
// arrive exactly once when it answers again.
#include "history/history.h"
#include "history/history_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <pwd.h>
#include <unistd.h>

using namespace kimbx;
using kimbx::test::Peek;
using kimbx::test::SampleRecord;

namespace {

const char* const kDatabase = "kimbx_history";

// The bin folder of the newest installed server version, or empty.
QString ServerBinFolder() {
    QStringList versions = QDir("/usr/lib/postgresql").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(versions.begin(), versions.end(),
              [](const QString& a, const QString& b) { return a.toDouble() > b.toDouble(); });
    for (const QString& v : versions) {
        const QString bin = "/usr/lib/postgresql/" + v + "/bin";
        if (QFileInfo(bin + "/initdb").isExecutable() && QFileInfo(bin + "/pg_ctl").isExecutable())
            return bin;
    }
    return {};
}

class Server {
public:
    // Makes the cluster and starts it; false with error() when it cannot.
    bool create() {
        bin_ = ServerBinFolder();
        if (bin_.isEmpty())
            return failed("no PostgreSQL server programs (initdb, pg_ctl) under "
                          "/usr/lib/postgresql/<version>/bin; scripts/setup.sh installs the "
                          "postgresql package");
        if (!base_.isValid()) return failed("no temporary folder");
        if (!QDir(base_.path()).mkdir("sock")) return failed("no socket folder");
        if (::geteuid() == 0) {
            const passwd* pg = ::getpwnam("postgres");
            if (!pg) return failed("running as root, but there is no postgres user");
            for (const QString& p : {base_.path(), socketFolder()})
                if (::chown(p.toLocal8Bit().constData(), pg->pw_uid, pg->pw_gid) != 0)
                    return failed("cannot give " + p + " to the postgres user");
        }
        return run("initdb", {"-D", dataFolder(), "-A", "trust", "-U", "postgres", "-E", "UTF8",
                              "--no-locale", "--no-sync"}) &&
               start() && run("createdb", {"-h", socketFolder(), "-U", "postgres", kDatabase});
    }
    bool start() {
        const QString options = "-c listen_addresses='' -c unix_socket_directories='" +
                                socketFolder() + "' -c fsync=off";
        return run("pg_ctl", {"-D", dataFolder(), "-l", base_.filePath("server.log"), "-w", "-t",
                              "30", "-o", options, "start"});
    }
    bool stop() { return run("pg_ctl", {"-D", dataFolder(), "-m", "fast", "-w", "stop"}); }

    std::string url() const {
        return "postgresql://postgres@/" + std::string(kDatabase) +
               "?host=" + socketFolder().toStdString();
    }
    std::unique_ptr<Peek> peek() const {
        return std::make_unique<Peek>("QPSQL", kDatabase, socketFolder(), "postgres");
    }
    const std::string& error() const { return error_; }

private:
    QString dataFolder() const { return base_.filePath("data"); }
    QString socketFolder() const { return base_.filePath("sock"); }
    bool failed(const QString& why) {
        error_ = why.toStdString();
        return false;
    }
    // Runs a server program, as the postgres user when the test runs as root.
    bool run(const QString& program, QStringList args) {
        QString command = bin_ + "/" + program;
        if (::geteuid() == 0) {
            args = QStringList{"-u", "postgres", "--", command} + args;
            command = "runuser";
        }
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setWorkingDirectory(base_.path());
        p.start(command, args);
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return failed(program + " did not finish: " + p.readAll());
        }
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return failed(program + " failed: " + p.readAll());
        return true;
    }

    QTemporaryDir base_;
    QString bin_;
    std::string error_;
};

class HistoryPostgres : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new Server;
        ready = server->create();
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

    const auto peek = server->peek();
    ASSERT_TRUE(peek->open());
    EXPECT_EQ(peek->copies(readout.id), 1);
    EXPECT_EQ(peek->value("SELECT COUNT(*) FROM schema_version").toInt(), 1);
    EXPECT_EQ(peek->value("SELECT version FROM schema_version").toInt(), 2);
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

// A station whose clock runs a year fast does not win the sensor's last settings: the server
// orders by the time each record arrived.
TEST_F(HistoryPostgres, TheServersTimeOfArrivalOrdersTheSharedHistory) {
    PostgresHistoryStore store(server->url());
    ASSERT_TRUE(store.open()) << store.lastError();
    HistoryRecord fast = SampleRecord(700, "2027-12-13T06:00:00.000Z");
    fast.station = "fast clock";
    fast.after = SettingsFields(ParameterBlock{1});
    HistoryRecord right = SampleRecord(700, "2026-12-13T06:00:00.000Z");
    right.after = SettingsFields(ParameterBlock{2});
    ASSERT_TRUE(store.append(fast)) << store.lastError();
    QThread::msleep(5);
    ASSERT_TRUE(store.append(right)) << store.lastError();
    EXPECT_EQ(store.lastSettings(700), right);
    EXPECT_EQ(store.query({.sensor = 700}), (std::vector<HistoryRecord>{right, fast}));
    const auto peek = server->peek();
    EXPECT_TRUE(peek->value("SELECT arrived > CAST(? AS TIMESTAMPTZ) FROM records WHERE id = ?",
                            {"2026-01-01T00:00:00Z", QString::fromStdString(right.id)})
                    .toBool());
}

// Records spooled for the server wait for it alone: a run that records into another store
// leaves them waiting, and once the server answers they arrive there, each once.
TEST_F(HistoryPostgres, SpooledRecordsWaitForTheirOwnStore) {
    QTemporaryDir home;
    auto kimbx = [&](const std::string& history) {
        QProcess p;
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

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}