#include "history/history.h"

#include "platform/file_io.h"
#include "platform/i18n.h"
#include "platform/registry.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace kimbx {

namespace {

// Spooled records go to the primary store this many at a time, each batch in one transaction.
constexpr int kPushBatch = 200;
// Records kept in memory when even the spool cannot be written; beyond this they are lost.
constexpr std::size_t kHeldMax = 10000;

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool SamePath(const std::string& a, const std::string& b) {
    const QFileInfo fa(QString::fromStdString(a)), fb(QString::fromStdString(b));
    if (fa.exists() && fb.exists()) return fa.canonicalFilePath() == fb.canonicalFilePath();
    return fa.absoluteFilePath() == fb.absoluteFilePath();
}

// "history-spool.sqlite" beside the file: "<folder>/<name>-spool.<suffix>".
std::string BesideAsSpool(const std::string& path) {
    const QFileInfo f(QString::fromStdString(path));
    const QString suffix = f.suffix().isEmpty() ? "sqlite" : f.suffix();
    return (f.absolutePath() + "/" + f.completeBaseName() + "-spool." + suffix).toStdString();
}

// A file that exists but does not begin as every SQLite database does: nothing can be read
// from it, and nothing written to it.
bool IsDamagedDatabase(const std::string& path) {
    if (!IsRegularFile(path)) return false;
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return false; // unreadable is not damaged
    if (f.size() == 0) return false;                // SQLite makes an empty file a database
    static const QByteArray kHeader("SQLite format 3\0", 16);
    return f.read(16) != kHeader;
}

// Whether a spool file that did not open or migrate failed on what it holds rather than on
// getting at it. Damage behind a sound header surfaces wherever a page is first read (the
// schema's version, a table's root), in words of SQLite's that vary with the page; so every
// failure counts, but a lock another program holds, missing rights, a read-only or full file
// system, an I/O error, too little memory, and a newer program's schema: those leave the file
// as sound as it was, and setting it aside would only scatter its records.
bool FailedOnItsContent(const std::string& path, const std::string& error) {
    if (!IsRegularFile(path) || ::access(path.c_str(), R_OK | W_OK) != 0) return false;
    static const char* const kNotTheFile[] = {"database is locked",
                                              "database table is locked",
                                              "readonly database",
                                              "unable to open database file",
                                              "access permission denied",
                                              "authorization denied",
                                              "database or disk is full",
                                              "disk I/O error",
                                              "out of memory",
                                              "cannot create the history",
                                              "is not installed",
                                              "which needs a program of schema version"};
    return std::none_of(std::begin(kNotTheFile), std::end(kNotTheFile),
                        [&](const char* text) { return error.find(text) != std::string::npos; });
}

// The clock offset's file beside the spool: "<folder>/<spool's name>.clock".
std::string ClockPathBeside(const std::string& spool) {
    const QFileInfo f(QString::fromStdString(spool));
    return (f.absolutePath() + "/" + f.completeBaseName() + ".clock").toStdString();
}

// The offset in milliseconds as the clock file holds it: one whole number and a line end.
std::optional<std::chrono::milliseconds> OffsetFromText(const std::string& text) {
    const std::string number =
        !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
    long long value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return std::chrono::milliseconds(value);
}

} // namespace

namespace {

std::string SpoolNamed(const std::string& key) {
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(key), QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    return HistoryDataFolder() + "/history-spool-" + digest.toStdString() + ".sqlite";
}

} // namespace

std::string SpoolPathFor(const std::string& location) {
    // A file store by its absolute path, a server by the target it reaches: each store has its
    // own spool, so that a record only ever goes to the store it was recorded for.
    if (IsPostgresUrl(location)) {
        const std::string target = PostgresTargetKey(location);
        return SpoolNamed(target.empty() ? location : "postgresql://" + target);
    }
    return SpoolNamed(QFileInfo(QString::fromStdString(location)).absoluteFilePath().toStdString());
}

std::vector<std::string> EarlierSpoolPathsFor(const std::string& location) {
    std::vector<std::string> paths;
    if (!IsPostgresUrl(location)) return paths;
    const std::string rest = location.substr(location.find("://") + 3);
    std::vector<std::string> spellings;
    for (const char* scheme : {"postgresql://", "postgres://"}) {
        spellings.push_back(scheme + rest);
        // The port 5432 written out in the authority, or left to its default.
        const std::size_t end = rest.find_first_of("/?");
        const std::string authority = rest.substr(0, end),
                          after = end == std::string::npos ? "" : rest.substr(end);
        const bool bracketed = authority.find(']') != std::string::npos;
        const std::size_t colon = authority.rfind(':');
        const bool hasPort =
            colon != std::string::npos && (!bracketed || colon > authority.rfind(']'));
        const std::size_t at = authority.rfind('@');
        if (hasPort && (at == std::string::npos || colon > at)) {
            if (authority.substr(colon + 1) == "5432")
                spellings.push_back(scheme + authority.substr(0, colon) + after);
        } else if (!authority.empty() && authority.back() != '@') {
            spellings.push_back(scheme + authority + ":5432" + after);
        }
    }
    const std::string own = SpoolPathFor(location);
    for (const std::string& spelling : spellings) {
        const std::string path = SpoolNamed(spelling);
        if (path != own && std::find(paths.begin(), paths.end(), path) == paths.end())
            paths.push_back(path);
    }
    return paths;
}

History::History(std::string location, LogSink warn, HistoryOptions options)
    : primary_(MakeHistoryStore(location, options.readOnly)), warn_(std::move(warn)),
      options_(std::move(options)) {
    spoolPath_ = options_.spoolPath.empty() ? SpoolPathFor(location) : options_.spoolPath;
    if (!IsPostgresUrl(location) && SamePath(spoolPath_, location))
        spoolPath_ = BesideAsSpool(location);
    spoolMayHold_ = IsRegularFile(spoolPath_);
    if (options_.spoolPath.empty()) earlierSpools_ = EarlierSpoolPathsFor(location);
    primary_->setClockSkewForTests(options_.clockSkewForTests);
    if (IsPostgresUrl(location)) {
        clockPath_ = ClockPathBeside(spoolPath_);
        std::string text;
        const FileRead read = ReadRegularFile(clockPath_, text);
        if (read == FileRead::Ok) offset_ = OffsetFromText(text);
        if (read == FileRead::Unreadable || (read == FileRead::Ok && !offset_)) {
            error_ = "the clock offset in " + clockPath_ + " cannot be read";
            if (warn_)
                warn_(Fmt("Abstand der Uhr zum Server in %s ist nicht lesbar, Einträge behalten "
                          "ihre eigene Zeit",
                          clockPath_.c_str()));
        } else if (offset_ && std::chrono::abs(*offset_) > kMaxKeptClockOffset) {
            // No station's clock that was ever set is that far off: the file is wrong, and would
            // put the records of this outage out of their order.
            offset_.reset();
            error_ = "the clock offset in " + clockPath_ + " is beyond its bound";
            if (warn_)
                warn_(Fmt("Abstand der Uhr zum Server in %s ist größer als %d Stunden und wird "
                          "nicht genutzt, Einträge behalten ihre eigene Zeit",
                          clockPath_.c_str(),
                          static_cast<int>(
                              std::chrono::duration_cast<std::chrono::hours>(kMaxKeptClockOffset)
                                  .count())));
        }
    }
}

History::~History() = default;

bool History::primaryReady(bool force) {
    if (givenUp_) return false;
    if (primary_->isOpen()) return true;
    if (down_ && !force && Clock::now() < retryAt_) return false;
    if (openPrimary()) {
        down_ = false;
        return true;
    }
    primaryFailed();
    return false;
}

bool History::openPrimary() {
    if (!primary_->open()) return false;
    noteOffset();
    return true;
}

void History::noteOffset() {
    if (clockPath_.empty()) return;
    const std::optional<std::chrono::milliseconds> measured = primary_->clockOffset();
    if (!measured || measured == offset_) return;
    offset_ = measured;
    const std::string folder =
        QFileInfo(QString::fromStdString(clockPath_)).absolutePath().toStdString();
    if (MakePrivateFolder(folder) &&
        WriteFileAtomically(clockPath_, std::to_string(measured->count()) + "\n", 0600))
        return;
    // This run still stamps its records by it; a run after it that starts without the server
    // may go by an older one.
    error_ = "cannot keep the clock offset in " + clockPath_;
    if (warn_)
        warn_(Fmt("Abstand der Uhr zum Server konnte nicht in %s gespeichert werden",
                  clockPath_.c_str()));
}

void History::stamp(HistoryRecord& record) const {
    if (!record.made.empty() || !offset_ || offset_->count() == 0) return;
    record.made = ShiftedRecordTime(record.time, *offset_);
}

void History::primaryFailed() {
    error_ = primary_->lastError();
    primary_->close();
    down_ = true;
    retryAt_ = Clock::now() + options_.retryAfter;
}

bool History::spoolOpen() {
    if (!spool_) spool_ = std::make_unique<SqliteHistoryStore>(spoolPath_);
    if (spool_->isOpen()) return true;
    if (IsDamagedDatabase(spoolPath_)) setDamagedSpoolAside(false);
    // A file whose header is sound may still be damaged further in: checked whenever it is
    // opened (also after a read or write of it failed), before it is trusted with a record.
    if (spool_->open() && spool_->intact()) return true;
    if (spool_->damaged() || FailedOnItsContent(spoolPath_, spool_->lastError())) {
        setDamagedSpoolAside(true);
        if (spool_->open()) {
            if (!salvaged_.empty()) {
                // What could be read from the damaged file waits in the new spool for its store.
                if (spool_->append(salvaged_)) {
                    spoolMayHold_ = true;
                } else {
                    for (HistoryRecord& r : salvaged_)
                        if (held_.size() < kHeldMax) held_.push_back(std::move(r));
                }
                salvaged_.clear();
            }
            return true;
        }
    }
    error_ = spool_->lastError();
    spool_->close();
    return false;
}

void History::setDamagedSpoolAside(bool salvage) {
    spool_->close();
    // What can still be read from it is taken before it goes aside.
    int unreadable = -1;
    if (salvage) {
        SqliteHistoryStore damaged(spoolPath_);
        salvaged_ = damaged.salvage(unreadable);
    }
    // Kept, not deleted: whoever looks into it later may still find something in it.
    const std::string stamp =
        QDateTime::currentDateTimeUtc().toString("yyyyMMddTHHmmsszzz").toStdString();
    const std::string aside = spoolPath_ + ".damaged-" + stamp;
    if (std::rename(spoolPath_.c_str(), aside.c_str()) != 0) { // open() then says why
        salvaged_.clear();                                     // they are still in the spool
        return;
    }
    for (const char* companion : {"-wal", "-shm"})
        std::rename((spoolPath_ + companion).c_str(), (aside + companion).c_str());
    spoolMayHold_ = false;
    if (!warn_) return;
    warn_(Fmt("Spool %s war beschädigt und wurde als %s beiseitegelegt", spoolPath_.c_str(),
              aside.c_str()));
    if (!salvage) return;
    if (unreadable >= 0)
        warn_(Fmt("Aus dem beschädigten Spool wurden %d Einträge übernommen, %d konnten nicht "
                  "gelesen werden",
                  static_cast<int>(salvaged_.size()), unreadable));
    else
        warn_(Fmt("Aus dem beschädigten Spool wurden %d Einträge übernommen, wie viele nicht "
                  "gelesen werden konnten, ist nicht bekannt",
                  static_cast<int>(salvaged_.size())));
}

template <typename Write> bool History::write(Write write) {
    if (write()) return true;
    // A server that restarted drops its connections: one fresh connection before giving up.
    primary_->close();
    if (!givenUp_ && openPrimary() && write()) return true;
    primaryFailed();
    return false;
}

template <typename Result, typename Read> Result History::read(Read read, Result none) {
    readFailed_ = true;
    if (!primaryReady(false)) return none;
    Result result = read();
    if (primary_->lastError().empty()) {
        readFailed_ = false;
        return result;
    }
    primary_->close();
    if (!givenUp_ && openPrimary()) {
        result = read();
        if (primary_->lastError().empty()) {
            readFailed_ = false;
            return result;
        }
    }
    primaryFailed();
    return none;
}

bool History::push(int batches) {
    bool whole = true;
    if (spoolMayHold_) {
        if (!spoolOpen()) {
            whole = false;
        } else {
            std::string previousFirst;
            HistoryFilter oldest;
            oldest.oldestFirst = true;
            oldest.limit = kPushBatch;
            for (int pushed = 0; pushed < batches; ++pushed) {
                const std::vector<HistoryRecord> batch = spool_->query(oldest);
                if (!spool_->lastError().empty() ||
                    (!batch.empty() && batch.front().id == previousFirst)) {
                    error_ = spool_->lastError().empty() ? "the spool keeps records it removed"
                                                         : spool_->lastError();
                    spool_->close();
                    whole = false;
                    break;
                }
                if (batch.empty()) {
                    spoolMayHold_ = false;
                    break;
                }
                if (!write([&] { return primary_->append(batch); })) return false;
                // Only now that the primary store holds them do they leave the spool. Should
                // the removal fail, they are pushed again later, which stores nothing twice.
                std::vector<std::string> ids;
                for (const HistoryRecord& r : batch) ids.push_back(r.id);
                if (!spool_->remove(ids)) {
                    error_ = spool_->lastError();
                    spool_->close();
                    whole = false;
                    break;
                }
                previousFirst = batch.front().id;
            }
        }
    }
    if (!held_.empty()) {
        if (!write([&] { return primary_->append(held_); })) return false;
        held_.clear();
    }
    return whole;
}

bool History::pushEarlierSpools() {
    bool whole = true;
    for (const std::string& path : earlierSpools_) {
        if (!IsRegularFile(path)) continue;
        SqliteHistoryStore earlier(path);
        if (!earlier.open()) {
            error_ = earlier.lastError();
            whole = false;
            continue;
        }
        HistoryFilter oldest;
        oldest.oldestFirst = true;
        oldest.limit = kPushBatch;
        for (;;) {
            const std::vector<HistoryRecord> batch = earlier.query(oldest);
            if (!earlier.lastError().empty()) {
                error_ = earlier.lastError();
                whole = false;
                break;
            }
            if (batch.empty()) break;
            if (!write([&] { return primary_->append(batch); })) return false;
            std::vector<std::string> ids;
            for (const HistoryRecord& r : batch) ids.push_back(r.id);
            if (!earlier.remove(ids)) {
                error_ = earlier.lastError();
                whole = false;
                break;
            }
        }
    }
    return whole;
}

Recorded History::spool(const HistoryRecord& record) {
    const std::string primaryError = error_;
    Recorded where = Recorded::Lost;
    if (spoolOpen() && spool_->append(record)) {
        spoolMayHold_ = true;
        where = Recorded::Spooled;
    } else {
        error_ = primaryError + (primaryError.empty() ? "" : "; ") + spool_->lastError();
        spool_->close();
        if (held_.size() < kHeldMax) {
            held_.push_back(record);
            where = Recorded::Held;
        } else {
            ++lost_;
        }
    }
    // Said once for each place the records go to during an outage, once they are there.
    if (where != warnedWhere_) {
        warnedWhere_ = where;
        if (!warn_) return where;
        if (where == Recorded::Spooled)
            warn_(Fmt("Verlauf konnte nicht geschrieben werden, Eintrag wartet im Spool %s",
                      spoolPath_.c_str()));
        else if (where == Recorded::Held)
            warn_(_("Verlauf und Spool konnten nicht geschrieben werden, Eintrag wartet nur im "
                    "Arbeitsspeicher und geht beim Beenden verloren"));
        else
            warn_(_("Verlauf, Spool und Arbeitsspeicher voll: Eintrag verloren"));
        // A schema that does not fit waits for someone to act: the log says why and what to do.
        if (where == Recorded::Spooled && primary_->schemaMismatch())
            warn_(Fmt("Verlauf %s nicht nutzbar: %s", primary_->location().c_str(),
                      primaryError.c_str()));
    }
    return where;
}

Recorded History::record(HistoryRecord record) noexcept {
    try {
        if (!IsRecordId(record.id)) record.id = NewRecordId();
        if (NormalRecordTime(record.time).empty())
            record.time = options_.clockSkewForTests.count() == 0
                              ? RecordTimeNow()
                              : ShiftedRecordTime(RecordTimeNow(), options_.clockSkewForTests);
        // A new connection learns the offset first; without one, the last known counts.
        const bool ready = primaryReady(false);
        stamp(record);
        if (ready) {
            // Spools that earlier spellings of the store's URL named, once per run.
            if (!earlierPushed_ && !earlierSpools_.empty()) {
                earlierPushed_ = true;
                pushEarlierSpools();
            }
            // Whatever waits goes first, a batch at a time so that a long outage's spool does
            // not hold the operation up; a spool that cannot be read does not keep the new
            // record from the primary store.
            if (spoolMayHold_ || !held_.empty()) push(1);
            if (!down_ && write([&] { return primary_->append(record); })) {
                warnedWhere_ = Recorded::Stored;
                return Recorded::Stored;
            }
        }
        return spool(record);
    } catch (...) {
        ++lost_;
        return Recorded::Lost;
    }
}

Recorded History::recordUnlessUnchanged(HistoryRecord record) noexcept {
    try {
        ParameterBlock now{}, held{};
        if (BlockFromFields(record.after, now))
            if (const std::optional<HistoryRecord> last = lastSettings(record.sensor))
                if (const HistoryFields* fields = HasSettings(*last);
                    fields && BlockFromFields(*fields, held)) {
                    if (held == now) return Recorded::Stored; // the store holds it already
                    record.before = SettingsFields(held);
                }
        return this->record(std::move(record));
    } catch (...) {
        ++lost_;
        return Recorded::Lost;
    }
}

bool History::open() noexcept {
    try {
        if (!primaryReady(false)) return false;
        if (IsRegularFile(spoolPath_)) spoolMayHold_ = true;
        if (spoolMayHold_ || !held_.empty()) push(std::numeric_limits<int>::max());
        if (!down_) pushEarlierSpools();
        return true;
    } catch (...) {
        return false;
    }
}

bool History::flushSpool() noexcept {
    try {
        // Another program of the station may have spooled since.
        if (IsRegularFile(spoolPath_)) spoolMayHold_ = true;
        const bool earlier = std::any_of(earlierSpools_.begin(), earlierSpools_.end(),
                                         [](const std::string& p) { return IsRegularFile(p); });
        if (!spoolMayHold_ && held_.empty() && !earlier) return true;
        if (!primaryReady(true)) return false;
        bool whole = push(std::numeric_limits<int>::max());
        if (earlier && !down_) whole = pushEarlierSpools() && whole;
        if (!down_) warnedWhere_ = Recorded::Stored;
        return whole && !spoolMayHold_ && held_.empty();
    } catch (...) {
        return false;
    }
}

std::size_t History::spooled() noexcept {
    try {
        if (!IsRegularFile(spoolPath_) || !spoolOpen()) return 0;
        const long long n = spool_->count();
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    } catch (...) {
        return 0;
    }
}

void History::setPrimaryGivenUp(bool givenUp) noexcept {
    givenUp_ = givenUp;
    if (givenUp) primary_->interrupt();
}

std::vector<HistoryRecord> History::query(const HistoryFilter& filter) {
    return read([&] { return primary_->query(filter); }, std::vector<HistoryRecord>{});
}

bool History::forEach(const HistoryFilter& filter,
                      const std::function<bool(HistoryRecord&&)>& take) {
    readFailed_ = true;
    if (!primaryReady(false)) return false;
    // No second try: records already handed over would be handed over again.
    if (!primary_->forEach(filter, take)) {
        primaryFailed();
        return false;
    }
    readFailed_ = false;
    return true;
}

std::optional<HistoryRecord> History::find(const std::string& id) {
    return read([&] { return primary_->find(id); }, std::optional<HistoryRecord>{});
}

std::optional<HistoryRecord> History::lastSettings(int sensor) {
    return read([&] { return primary_->lastSettings(sensor); }, std::optional<HistoryRecord>{});
}

IdReservation History::reserveId(int first, int last, const IdClaim& claim, int& id) noexcept {
    if (first < kLowestSensorId || last > kHighestSensorId || first > last) {
        const IdReservation refused = primary_->reserveId(first, last, claim, id);
        error_ = primary_->lastError();
        return refused;
    }
    return reserve([&] { return primary_->reserveId(first, last, claim, id); });
}

IdReservation History::reserveThisId(int id, const IdClaim& claim, IdState& holder) noexcept {
    return reserve([&] { return primary_->reserveThisId(id, claim, holder); });
}

template <typename Reserve> IdReservation History::reserve(Reserve reserveOnce) noexcept {
    try {
        if (givenUp_) {
            error_ = "the history's store is given up (the program is ending)";
            return IdReservation::Failed;
        }
        if (!primaryReady(true)) return IdReservation::Failed;
        IdReservation reserved = reserveOnce();
        if (reserved != IdReservation::Failed) return reserved;
        // A server that restarted dropped the connection: one fresh connection before giving
        // up. Should the first try have reserved an ID and only its answer been lost, that ID
        // stays reserved and unused: never handed out twice.
        primary_->close();
        if (givenUp_ || !openPrimary()) {
            primaryFailed();
            return IdReservation::Failed;
        }
        // A store that answers and still refuses (a role without the right to reserve) stays
        // up for the records.
        reserved = reserveOnce();
        if (reserved == IdReservation::Failed) error_ = primary_->lastError();
        return reserved;
    } catch (...) {
        error_ = "the ID could not be reserved: out of memory";
        return IdReservation::Failed;
    }
}

std::vector<int> History::reservedIds(int first, int last) {
    return read([&] { return primary_->reservedIds(first, last); }, std::vector<int>{});
}

bool History::idStates(int first, int last, std::vector<IdState>& states) {
    states.clear();
    return read([&] { return primary_->idStates(first, last, states); }, false);
}

std::string ChosenHistoryLocation() {
    if (const char* set = std::getenv("KIMBX_HISTORY"); set && *set) return set;
    if (const auto chosen = Registry(false).readString("History"); chosen && !chosen->isEmpty())
        return chosen->toStdString();
    return DefaultHistoryLocation();
}

} // namespace kimbx
