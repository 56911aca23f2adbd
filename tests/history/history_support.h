// What the history tests of both stores share: records to write, and a look into a store from
// outside through a connection of the test's own.
#pragma once

#include "history/record.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <ostream>
#include <string>

namespace kimbx {
// Records in test failures as their JSON.
inline void PrintTo(const HistoryRecord& r, std::ostream* os) {
    *os << RecordJson(r);
}
} // namespace kimbx

namespace kimbx::test {

// A readout of the sensor at the time with the block's settings after it.
inline HistoryRecord SampleRecord(int sensor, const std::string& time,
                                  const std::string& operation = op::kReadout) {
    HistoryRecord r = NewRecord(operation);
    r.time = time;
    r.program = "kimbx 2.50.1";
    r.port = "1001";
    r.serial = "FT5XK2QA";
    r.sensor = sensor;
    r.firmware = "V2.5";
    r.result = result::kOk;
    return r;
}

// A Qt SQL connection of the test's own, removed when it goes.
class Peek {
public:
    // driver "QSQLITE" with a path, or "QPSQL" with a socket folder, user and database (and
    // the driver's connect options).
    Peek(const QString& driver, const QString& database, const QString& host = {},
         const QString& user = {}, const QString& options = {})
        : name_(QStringLiteral("peek-%1").arg(++count())) {
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, name_);
        db.setDatabaseName(database);
        db.setHostName(host);
        db.setUserName(user);
        db.setConnectOptions(options);
        db.open();
    }
    Peek(const Peek&) = delete;
    Peek& operator=(const Peek&) = delete;
    ~Peek() {
        {
            QSqlDatabase db = QSqlDatabase::database(name_, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(name_);
    }
    const QString& name() const { return name_; }
    bool open() const { return QSqlDatabase::database(name_, false).isOpen(); }
    // The first column of the query's first row (its values bound in order), or an invalid
    // value when the query fails.
    QVariant value(const QString& sql, const QVariantList& values = {}) const {
        QSqlQuery q(QSqlDatabase::database(name_, false));
        q.prepare(sql);
        for (int i = 0; i < values.size(); ++i) q.bindValue(i, values[i]);
        if (!q.exec() || !q.next()) return {};
        return q.value(0);
    }
    bool run(const QString& sql) const {
        QSqlQuery q(QSqlDatabase::database(name_, false));
        return q.exec(sql);
    }
    // How many rows the records table holds with this id.
    int copies(const std::string& id) const {
        return value("SELECT COUNT(*) FROM records WHERE id = ?", {QString::fromStdString(id)})
            .toInt();
    }
    int rows() const { return value("SELECT COUNT(*) FROM records").toInt(); }

private:
    static int& count() {
        static int n = 0;
        return n;
    }
    QString name_;
};

// A record's columns from its id to its result, in their order, as the statements of the
// programs before the lot bound them.
inline QVariantList ColumnsUpToResult(const HistoryRecord& r) {
    auto text = [](const std::string& t) { return QString::fromStdString(t); };
    return {text(r.id),       text(r.time),      text(r.station), text(r.user),
            text(r.program),  text(r.port),      text(r.serial),  r.sensor,
            text(r.firmware), text(r.operation), text(r.result)};
}

} // namespace kimbx::test
