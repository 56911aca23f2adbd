// A PostgreSQL server that a test starts itself: initdb and pg_ctl from the installed server
// (Debian's postgresql package), a data folder and a Unix socket folder in a temporary folder,
// trust authentication, and on request a TCP port on 127.0.0.1 as well. PostgreSQL refuses to
// run as root, so a root test runs the server's programs as the postgres user.
//
// Its databases are set up as a plant's are: an owner role owns them and migrates the schema,
// the stations' role may only add and read records.
#pragma once

#include "history/history_support.h"
#include "history/store.h"
#include "support/child_process.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>
#include <netinet/in.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace kimbx::test {

namespace pg {

const char* const kDatabase = "kimbx_history";
const char* const kOwner = "kimbx_owner";
const char* const kStation = "kimbx_station";
// What the plant's owner gives the stations' role: adding and reading records and reserved
// IDs, nothing more.
const char* const kStationGrants[] = {
    "GRANT USAGE ON SCHEMA kimbx TO kimbx_station",
    "GRANT SELECT, INSERT ON kimbx.records TO kimbx_station",
    "GRANT SELECT ON kimbx.schema_version TO kimbx_station",
    "GRANT USAGE ON SEQUENCE kimbx.records_seq_seq TO kimbx_station",
    "GRANT SELECT, INSERT ON kimbx.id_reservations TO kimbx_station"};

// The bin folder of the newest installed server version, or empty.
// A TCP port on 127.0.0.1 that nobody listens on now, or -1.
inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

inline QString ServerBinFolder() {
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

} // namespace pg

using namespace pg;

class Server {
public:
    // Makes the cluster and starts it (listening on 127.0.0.1 too when tcp); false with error()
    // when it cannot.
    bool create(bool tcp = false) {
        tcp_ = tcp;
        if (tcp) {
            port_ = FreePort();
            if (port_ <= 0) return failed("no free TCP port");
        }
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
               start() && run("createuser", {"-h", socketFolder(), "-U", "postgres", kOwner}) &&
               run("createuser", {"-h", socketFolder(), "-U", "postgres", kStation}) &&
               createDatabase(kDatabase) && migrate(kDatabase) && grant(kDatabase);
    }
    // A database that the owner role owns, without the history's schema.
    bool createDatabase(const QString& database) {
        return run("createdb", {"-h", socketFolder(), "-U", "postgres", "-O", kOwner, database});
    }
    // The owner's migration.
    bool migrate(const QString& database) {
        PostgresHistoryStore owner(url(kOwner, database));
        int version = 0;
        if (!owner.migrateSchema(version)) return failed(QString::fromStdString(owner.lastError()));
        return true;
    }
    // The owner's grants to the stations' role.
    bool grant(const QString& database) {
        const auto owner = peek(kOwner, database);
        for (const char* sql : kStationGrants)
            if (!owner->run(sql)) return failed(QString("the owner cannot run ") + sql);
        return true;
    }
    bool start() {
        const QString options = "-p " + QString::number(port_) + " -c listen_addresses='" +
                                (tcp_ ? "127.0.0.1" : "") + "' -c unix_socket_directories='" +
                                socketFolder() + "' -c fsync=off";
        return run("pg_ctl", {"-D", dataFolder(), "-l", base_.filePath("server.log"), "-w", "-t",
                              "30", "-o", options, "start"});
    }
    bool stop() { return run("pg_ctl", {"-D", dataFolder(), "-m", "fast", "-w", "stop"}); }

    // The stations' URL, unless another role is named.
    std::string url(const QString& user = kStation, const QString& database = kDatabase) const {
        return "postgresql://" + user.toStdString() + "@/" + database.toStdString() +
               "?host=" + socketFolder().toStdString() + "&port=" + std::to_string(port_);
    }
    // The same over TCP, to this port on 127.0.0.1 (the server's own unless another is given).
    std::string tcpUrl(int port = 0, const QString& user = kStation,
                       const QString& database = kDatabase) const {
        return "postgresql://" + user.toStdString() +
               "@127.0.0.1:" + std::to_string(port ? port : port_) + "/" + database.toStdString();
    }
    int port() const { return port_; }
    // A look into the database, its tables found in the history's schema (as the superuser
    // unless another role is named).
    std::unique_ptr<Peek> peek(const QString& user = "postgres",
                               const QString& database = kDatabase) const {
        return std::make_unique<Peek>("QPSQL", database, socketFolder(), user,
                                      "port=" + QString::number(port_) +
                                          ";options='-c search_path=kimbx'");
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
        ChildProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PGPORT", QString::number(port_));
        p.setProcessEnvironment(env);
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
    bool tcp_ = false;
    int port_ = 5432;
    std::string error_;
};

} // namespace kimbx::test
