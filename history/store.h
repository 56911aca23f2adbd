// Where the sensor history is kept: a SQLite file (the station's own record, the default) or a
// PostgreSQL database (a plant's shared record), both through Qt SQL, behind one interface.
//
// Records are written once and never changed; writing a record whose id is already stored
// leaves the stored one and counts as written, so a record may travel twice (a spool pushed
// again after a failure) and still be kept once. Every value reaches SQL as a bound value.
//
// The schema carries its version in schema_version. A SQLite file is the station's own: open()
// applies the missing migrations in order, in one transaction, so that an older file is brought
// up to date and a newer one is used as it is. SQLite runs in WAL mode with a busy timeout, so
// that the window and the command line can write at the same time.
//
// A PostgreSQL database is shared: its tables live in a schema of their own, kimbx, beside
// whatever other programs keep there. Only the owner role migrates it (migrateSchema(), which
// kimbx history --migrate runs); the stations work with a role that may only add and read
// records, and their open() never changes the schema. schema_version(version, min_reader) also
// keeps the oldest program schema version that may still read and write it: an older schema,
// or a newer one that this program may not use, fails open() with the reason and what to do.
//
// PostgreSQL is named by a URL postgresql://[user@]host[:port]/dbname[?host=/socket/dir]
// (postgres:// too; the host may be empty, then the query's host or libpq's default socket
// counts; sslmode may be given as well). A URL that carries a password is refused: the
// password comes from libpq's own means (~/.pgpass or PGPASSFILE, a service file, PGPASSWORD),
// never from the program's settings, its logs or its history. A connection attempt gives up
// after two seconds.
//
// The history is listed in the order the records were made on the server's clock (made, see
// HistoryRecord), ties in the order they were written (SQLite's rowid, the server's seq): a
// record that arrives late from a spool still takes its place. A server keeps each record's time
// of arrival too (its column arrived), which nothing orders by any more. A PostgreSQL store
// learns its station's clock offset to the server at each connection (clockOffset()). The
// server's trigger keeps each record's made time within what the server can vouch for (from
// schema version 6: not after its arrival plus a few minutes, not long before it; see the
// migrations), so no station decides where its records sort.
//
// A store also hands out sensor IDs (reserveId): the lowest ID of a range that no one reserved
// before, reserved in the table id_reservations with who took it where, before it is written to
// a sensor; an ID scanned at a slot is reserved the same way (reserveThisId). An ID is reserved
// once for good, so two stations on one server, or two programs on one file, never get the same
// one. A reservation names the record its test will be stored under; that record, once stored,
// tells what became of the ID (idStates): written to the unit, or released because the unit
// ended before it. A released ID is never handed out again either: a write that broke off may
// have left it in the unit.
//
// A store belongs to the thread that opened it (a Qt SQL connection does).
#pragma once

#include "history/record.h"
#include "history/stall_guard.h"

#include <QDateTime>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSqlQuery;

namespace kimbx {

struct HistoryFilter {
    std::optional<int> sensor = std::nullopt;
    std::optional<QDateTime> since = std::nullopt; // at or after
    std::optional<QDateTime> until = std::nullopt; // before
    std::optional<std::string> operation = std::nullopt;
    std::optional<std::string> notOperation = std::nullopt; // every operation but this one
    std::optional<std::string> lot = std::nullopt;          // the records of this lot only
    std::optional<int> limit = std::nullopt;
    bool oldestFirst = false; // newest first unless set
};

// Who takes a sensor ID, and where: the station's host and user (empty: this host's name and
// the login name), the lot and the test plan, the slot (the adapter's USB location) and the
// adapter's serial number.
// record: the id of the record the test will be stored under; source: "range" or "scan".
struct IdClaim {
    std::string station = {}, user = {}, lot = {}, plan = {}, slot = {}, serial = {};
    std::string record = {}, source = {};
};

enum class IdReservation {
    Reserved,  // the ID is this caller's for good
    RangeUsed, // every ID of the range is reserved already
    Held,      // reserveThisId: someone reserved the ID before (the holder says who)
    Failed,    // the store could not be asked or refused: lastError() says why
};

// A reserved ID, who took it where and when, and what became of it.
struct IdState {
    int sensor = -1;
    IdClaim claim;        // as stored (station and user filled in)
    std::string reserved; // when, on the store's clock: ISO 8601 in UTC
    // "reserved": the record of its test is not in the store (the test runs, its record waits in
    // a spool, or it ended without one); "written": the record holds the ID, the unit got it;
    // "released": the test ended before the ID was written. A reservation made before records
    // were named is "written" once a test record holds the ID.
    std::string state;
};

// The IDs a sensor can hold.
inline constexpr int kLowestSensorId = 0, kHighestSensorId = 65535;

class HistoryStore {
public:
    virtual ~HistoryStore() = default;

    // Connects (creating a SQLite file and its folders) and checks the schema, bringing a
    // SQLite file's up to date. False with lastError() when the store cannot be used; may be
    // called again later.
    virtual bool open() = 0;
    // Connects and brings the schema up to date: on a server, as its owner role. version is
    // then the schema's. False with lastError() when it cannot.
    virtual bool migrateSchema(int& version) = 0;
    // Whether the last open() failed on the schema (older than this program, or newer and not
    // to be used by it) rather than on the connection.
    virtual bool schemaMismatch() const = 0;
    virtual bool isOpen() const = 0;
    // Drops the connection; open() makes a new one.
    virtual void close() = 0;
    // From any thread: a statement that waits for a server now fails at once, as one on a
    // broken connection does. A local file has nothing to cut.
    virtual void interrupt() {}
    // What went wrong last, for the log: never a password.
    virtual std::string lastError() const = 0;
    // The store as the log may name it: the SQLite path, or the URL with any password masked.
    virtual std::string location() const = 0;

    // Writes the record unless one with its id is stored already. The record's time is stored
    // in its UTC form; a record without a UUID id or an ISO 8601 time is refused.
    virtual bool append(const HistoryRecord& record) = 0;
    // Writes the records in one transaction: all of them, or none.
    virtual bool append(const std::vector<HistoryRecord>& records) = 0;
    // The records the filter admits, newest first (or oldest first); empty with lastError()
    // on a failure.
    virtual std::vector<HistoryRecord> query(const HistoryFilter& filter) = 0;
    // The same records handed over one at a time as they are read, never all held at once;
    // take returns false to stop. False with lastError() on a failure, also one halfway.
    virtual bool forEach(const HistoryFilter& filter,
                         const std::function<bool(HistoryRecord&&)>& take) = 0;
    virtual std::optional<HistoryRecord> find(const std::string& id) = 0;
    // The sensor's newest record that holds settings (see HasSettings) and ended ok: a failed
    // or refused change says nothing sure about what the sensor holds.
    virtual std::optional<HistoryRecord> lastSettings(int sensor) = 0;

    // Reserves the lowest ID from first to last (both within 0..65535, first <= last) that no
    // one reserved before, for the claim; id is then that ID. Two callers never get the same ID,
    // also at the same time from two stations or programs. An ID once reserved is never handed
    // out again.
    virtual IdReservation reserveId(int first, int last, const IdClaim& claim, int& id) = 0;
    // Reserves this very ID (a scanned one) for the claim: Reserved, or Held with holder
    // telling who has it, or Failed.
    virtual IdReservation reserveThisId(int id, const IdClaim& claim, IdState& holder) = 0;
    // The reserved IDs from first to last, in order; empty with lastError() on a failure.
    virtual std::vector<int> reservedIds(int first, int last) = 0;
    // The reservations from first to last with their states, in order; false with lastError()
    // on a failure.
    virtual bool idStates(int first, int last, std::vector<IdState>& states) = 0;

    // The server's clock minus the station's, as measured when the store last connected (the
    // server's clock read between two readings of the station's, half the round trip each way);
    // none for a store without a clock of its own (a file) or before a connection.
    virtual std::optional<std::chrono::milliseconds> clockOffset() const { return std::nullopt; }
    // For tests only: the station's clock is taken to run this much ahead (negative: behind) of
    // the real one when the offset is measured. A file has nothing to measure.
    virtual void setClockSkewForTests(std::chrono::milliseconds) {}
};

// The parts of a PostgreSQL URL.
struct PostgresTarget {
    std::string host; // a name, an address or a socket folder; empty: libpq's default
    int port = -1;    // -1: libpq's default
    std::string user; // empty: libpq's default (the login name)
    std::string database;
    std::string sslmode; // empty: libpq's default
    // libpq's other connection parameters the URL gives (certificates, application name, ...),
    // in its order, passed on as they are.
    std::vector<std::pair<std::string, std::string>> parameters;
};

// A record's field list or details as a store keeps them (FieldsJson, DetailsJson), read back;
// text another program wrote is read as FieldsFromJson and DetailsFromJson read it. One that
// does not read leaves fields or details as they were.
void ReadFields(const std::string& json, HistoryFields& fields);
void ReadDetails(const std::string& json, HistoryDetails& details);

// True for a postgresql:// or postgres:// URL.
bool IsPostgresUrl(const std::string& location);
// The URL taken apart (percent escapes decoded). False with error when it is no such URL, holds
// a password or names an unknown parameter; the error never repeats a password.
bool ParsePostgresUrl(const std::string& url, PostgresTarget& target, std::string& error);
// The server a URL reaches, however it is spelled: "user@host:port/database" with libpq's
// defaults filled in (PGUSER or the login name, PGHOST or its socket folder, PGPORT or 5432,
// PGDATABASE or the user), and a service or host address the URL names. Empty when it is no
// URL the program takes.
std::string PostgresTargetKey(const std::string& url);
// The location as it may be shown or logged: a URL's password (in its user info, whatever it
// holds, or as a parameter) replaced by "***".
std::string MaskedLocation(const std::string& location);

class SqlHistoryStore : public HistoryStore {
public:
    SqlHistoryStore(const SqlHistoryStore&) = delete;
    SqlHistoryStore& operator=(const SqlHistoryStore&) = delete;
    ~SqlHistoryStore() override;

    bool open() override;
    bool migrateSchema(int& version) override;
    bool schemaMismatch() const override { return schemaMismatch_; }
    bool isOpen() const override;
    void close() override;
    std::string lastError() const override { return error_; }
    std::string location() const override { return location_; }
    bool append(const HistoryRecord& record) override;
    bool append(const std::vector<HistoryRecord>& records) override;
    std::vector<HistoryRecord> query(const HistoryFilter& filter) override;
    bool forEach(const HistoryFilter& filter,
                 const std::function<bool(HistoryRecord&&)>& take) override;
    std::optional<HistoryRecord> find(const std::string& id) override;
    std::optional<HistoryRecord> lastSettings(int sensor) override;
    IdReservation reserveId(int first, int last, const IdClaim& claim, int& id) override;
    IdReservation reserveThisId(int id, const IdClaim& claim, IdState& holder) override;
    std::vector<int> reservedIds(int first, int last) override;
    bool idStates(int first, int last, std::vector<IdState>& states) override;

protected:
    enum class Dialect { Sqlite, Postgres };
    SqlHistoryStore(Dialect dialect, std::string location);
    // Sets up the connection's driver, names and options; false with error_ when it cannot.
    virtual bool configure() = 0;
    // Runs after the connection opened, before the migrations.
    virtual bool prepareConnection() { return true; }

    QString connection_; // this store's own Qt SQL connection name
    std::string error_;
    std::string location_;
    // Texts are read as their bytes: a SQLite file in UTF-8 (see prepareConnection).
    bool textAsBytes_ = false;
    // The file is opened read-only: nothing is written, migrated or switched.
    bool openedReadOnly_ = false;

    bool fail(const std::string& what, const QString& reason);
    bool exec(const QString& sql);
    // Ends the transaction without its changes, keeping the error that made it fail; false.
    bool rollBack();
    // Connects; false with error_.
    bool connect();
    // The records of the rows the condition selects (see select).
    bool visit(const QString& where, const QVariantList& values, const QString& order, int limit,
               const std::function<bool(HistoryRecord&&)>& take);
    // The last failure came from a damaged file (SQLite found its pages malformed).
    bool damaged_ = false;

private:
    // Brings the schema up to date, in one transaction; version is then the schema's.
    bool migrate(int& version);
    // The server's schema as a station may use it, without changing it.
    bool checkSchema();
    // Moves the tables that a program before the kimbx schema made in public into it.
    bool moveFromPublic();
    // The insert statement prepared on this connection, once per append: preparing it anew for
    // every record took about half the time of a batch.
    bool prepareInsert(QSqlQuery& query);
    bool insert(QSqlQuery& query, const HistoryRecord& record);
    // Inserts the reservation of id unless it is reserved already (taken says which); false
    // with error_ when the store refused. source: the claim's, when it names none.
    bool insertReservation(int id, const IdClaim& claim, const char* source, bool& taken);
    // The store is open and may be written: IDs may be reserved; false with error_ else.
    bool reservable();
    std::vector<HistoryRecord> select(const QString& where, const QVariantList& values,
                                      const QString& order, int limit);

    Dialect dialect_;
    bool schemaMismatch_ = false;
};

// The station's record in a SQLite file.
class SqliteHistoryStore : public SqlHistoryStore {
public:
    // readOnly: the file is only read, never created, changed or switched to WAL (a history
    // that is only listed). A file that this user may not write is opened so as well.
    explicit SqliteHistoryStore(std::string path, bool readOnly = false);
    // Removes the records of these ids, in one transaction (the spool, once its records are in
    // the primary store; the history itself never deletes).
    bool remove(const std::vector<std::string>& ids);
    // Whether the last failure, or intact(), found the file damaged: its header is a
    // database's, but pages of it are not.
    bool damaged() const { return damaged_; }
    // Once open: whether SQLite's quick check finds every page of the file sound.
    bool intact();
    // How many records it holds; -1 when that cannot be read.
    long long count();
    // What can still be read from a damaged file, row by row, without changing it: the
    // records whose rows read whole; unreadable is how many rows did not (-1 when not even
    // that can be told).
    std::vector<HistoryRecord> salvage(int& unreadable);

protected:
    bool configure() override;
    bool prepareConnection() override;

private:
    bool readOnly_ = false;
};

// A plant's shared record in a PostgreSQL database. Every statement is watched: one that waits
// kStalledAfter for the server without progress has its connection cut, and fails as a broken
// connection does (see StallGuard).
class PostgresHistoryStore : public SqlHistoryStore {
public:
    static constexpr std::chrono::milliseconds kStalledAfter{8000};

    explicit PostgresHistoryStore(std::string url);

    bool open() override;
    void close() override;
    bool migrateSchema(int& version) override;
    bool append(const HistoryRecord& record) override;
    bool append(const std::vector<HistoryRecord>& records) override;
    std::vector<HistoryRecord> query(const HistoryFilter& filter) override;
    bool forEach(const HistoryFilter& filter,
                 const std::function<bool(HistoryRecord&&)>& take) override;
    std::optional<HistoryRecord> find(const std::string& id) override;
    std::optional<HistoryRecord> lastSettings(int sensor) override;
    IdReservation reserveId(int first, int last, const IdClaim& claim, int& id) override;
    IdReservation reserveThisId(int id, const IdClaim& claim, IdState& holder) override;
    std::vector<int> reservedIds(int first, int last) override;
    bool idStates(int first, int last, std::vector<IdState>& states) override;
    std::optional<std::chrono::milliseconds> clockOffset() const override { return offset_; }
    void setClockSkewForTests(std::chrono::milliseconds skew) override { skew_ = skew; }
    void interrupt() override { guard_.cut(); }
    // Connections cut because the server did not answer (or on interrupt()).
    int stalls() const { return guard_.cuts(); }

protected:
    bool configure() override;
    bool prepareConnection() override;

private:
    // The connection's socket, or -1.
    int socket() const;
    // Runs a store operation under the watch.
    template <typename Operation> auto watched(Operation operation);
    // Reads the server's clock against the station's; false with error_ when it cannot.
    bool measureClockOffset();
    // The server's notices stay off standard error.
    void quietNotices();

    StallGuard guard_{kStalledAfter};
    std::optional<std::chrono::milliseconds> offset_;
    std::chrono::milliseconds skew_{0};
};

// The schema version this program writes and reads.
int HistorySchemaVersion();

// The store the location names: a postgresql:// or postgres:// URL is a PostgreSQL database,
// anything else the path of a SQLite file (readOnly: see SqliteHistoryStore). Not opened yet.
std::unique_ptr<HistoryStore> MakeHistoryStore(const std::string& location, bool readOnly = false);
// MakeHistoryStore and open(): the store, which may have failed to open (see lastError()).
std::unique_ptr<HistoryStore> OpenHistoryStore(const std::string& location);

// The folder of the station's own history and spool: <GenericDataLocation, i.e. $XDG_DATA_HOME
// or ~/.local/share>/quendel-electronic/KIMBX.
std::string HistoryDataFolder();
// KIMBX_HISTORY from the environment when it is set, else <HistoryDataFolder>/history.sqlite.
std::string DefaultHistoryLocation();

} // namespace kimbx
