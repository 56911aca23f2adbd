// The sensor history as the front ends use it: the window and the command line record every
// operation through here, and neither knows how or where it is kept.
//
// Recording never stands in the device's way. The operation's result never depends on the
// store: record() does not throw, and a store that cannot be written (it does not open, the
// disk is full, the file is read-only, the server is down) gets the record queued in a local
// SQLite spool of that store's own instead. The log says where the records of an outage wait
// (the spool, or memory only), once they are there and again whenever that place changes; a
// spool file that is no database is moved aside, kept and named in the log, for a new one; so is
// one whose header is sound but whose pages are not, once the records that still read from it
// were taken into the new one (the log says how many did not). While
// the primary store is down it is tried again at most once per retry interval, so a device
// operation is never slowed by repeated attempts; flushSpool() tries at once. Whenever the primary
// takes records again, the spool is pushed oldest first (by record() a batch at a time, by
// flushSpool() whole) and each spooled record removed only after the primary took it; as every
// record keeps its UUID, each one is stored exactly once, even when two programs push the same
// spool. Should the spool fail too, the record waits in memory until the next push.
//
// A record is stamped with when it was made on the server's clock (HistoryRecord::made) as it is
// recorded, not when it reaches the store: its time moved by the offset the station last
// measured to the server (see HistoryStore::clockOffset). That offset is kept beside the spool
// (<spool's name>.clock, rewritten whole), so that a run which starts during an outage stamps
// its records with the offset the runs before it knew; a station that never knew one stamps
// none (offset 0). A file store has one clock: its records are not stamped. A kept offset beyond
// kMaxKeptClockOffset either way, or a clock file that does not read, is not used: the log says
// so once, and the records of that outage keep their station's own time.
//
// Reading (query, find, lastSettings) asks the primary store alone, under the same retry rule.
// Reserving a sensor ID (reserveId) asks it at once, whatever the retry rule, and never the
// spool: an ID is handed out only when the store said it is this caller's.
// One thread uses a History: the one that made it.
#pragma once

#include "history/store.h"
#include "link/frames.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kimbx {

// The largest offset to the server's clock that a run starting during an outage takes from the
// clock file.
inline constexpr std::chrono::milliseconds kMaxKeptClockOffset{std::chrono::hours(24)};

struct HistoryOptions {
    // The spool's SQLite file; empty: SpoolPathFor(location). When it is the primary store's
    // own file, the spool is kept beside it under another name.
    std::string spoolPath;
    // After a failure the primary store is left alone this long.
    std::chrono::milliseconds retryAfter{std::chrono::seconds(10)};
    // The history is only read: a SQLite file is opened without being written (see
    // SqliteHistoryStore).
    bool readOnly = false;
    // For tests only: the station's clock is taken to run this much ahead (negative: behind)
    // of the real one, for the offset to the server and for records recorded without a time.
    std::chrono::milliseconds clockSkewForTests{0};
};

enum class Recorded {
    Stored,  // in the primary store
    Spooled, // in the spool, waiting for the primary store
    Held,    // in memory only: the spool could not be written either
    Lost,    // not even that: too many records wait in memory already
};

// The spool of the store at this location: <HistoryDataFolder>/history-spool-<16 hex
// digits of the SHA-256 of the store's key>.sqlite, the key being a file's absolute path or a
// server's target (PostgresTargetKey), however its URL is spelled. One for each store: a
// record waits only for the store it was recorded for.
std::string SpoolPathFor(const std::string& location);
// The spools that programs before named for the same server after the URL's text: the URL
// as given and its usual other spellings (either scheme, the port 5432 written out or not).
std::vector<std::string> EarlierSpoolPathsFor(const std::string& location);

// The history a front end records to when nothing else is named: KIMBX_HISTORY, else the
// window's choice (the setting History), else the station's own file.
std::string ChosenHistoryLocation();

class History {
public:
    // location: a SQLite path or a postgresql:// URL (see OpenHistoryStore). warn: the log
    // that hears of an outage, once per outage.
    History(std::string location, LogSink warn, HistoryOptions options = {});
    History(const History&) = delete;
    History& operator=(const History&) = delete;
    ~History();

    // Writes the record: into the primary store when it answers (after pushing whatever
    // waits), else into the spool. A record without a UUID id or a valid time is given a fresh
    // id or the current time first.
    Recorded record(HistoryRecord record) noexcept;
    // A readout of a sensor whose last recorded settings the caller does not know: written only
    // when its settings differ from the sensor's last ones in the store, which become its
    // before. A store that cannot be read gets it written (or spooled) as it is.
    Recorded recordUnlessUnchanged(HistoryRecord record) noexcept;
    // Opens the primary store ahead of the first record (and pushes what waits), so that the
    // first device operation does not wait for the file or the server. True when it answers.
    bool open() noexcept;
    // Pushes whatever waits into the primary store, trying it even within the retry interval.
    // True when nothing waits any more.
    bool flushSpool() noexcept;
    // From any thread: while set, the primary store is left alone and every record goes to
    // the spool at once; setting it cuts a statement that waits for a server now (the window
    // closes and waits for no server). Cleared, the primary is tried again.
    void setPrimaryGivenUp(bool givenUp) noexcept;

    std::vector<HistoryRecord> query(const HistoryFilter& filter);
    // The records one at a time as they are read (see HistoryStore::forEach); false when the
    // store could not be read, also when it failed halfway (lastReadFailed() then too).
    bool forEach(const HistoryFilter& filter, const std::function<bool(HistoryRecord&&)>& take);
    std::optional<HistoryRecord> find(const std::string& id);
    std::optional<HistoryRecord> lastSettings(int sensor);

    // Reserves a sensor ID in the primary store (see HistoryStore::reserveId), on this thread:
    // the store is tried even within the retry interval after a failure, once more on a fresh
    // connection when the first try fails, and never the spool. Failed with lastError() when
    // the store cannot be reached, refuses or the range is none; the caller then writes no ID.
    IdReservation reserveId(int first, int last, const IdClaim& claim, int& id) noexcept;
    // Reserves this very ID (a scanned one) in the primary store, as reserveId does.
    IdReservation reserveThisId(int id, const IdClaim& claim, IdState& holder) noexcept;
    // The IDs of the range reserved in the primary store; empty with lastReadFailed() when it
    // could not be read.
    std::vector<int> reservedIds(int first, int last);
    // The reservations of the range with their states; false (and lastReadFailed()) when the
    // primary store could not be read.
    bool idStates(int first, int last, std::vector<IdState>& states);
    // The offset to the server's clock that records are stamped with now: the last one measured
    // by this run or one before it; none while none is known (or for a file store).
    std::optional<std::chrono::milliseconds> clockOffset() const { return offset_; }

    // The last failure of the primary store or the spool (never a password).
    std::string lastError() const { return error_; }
    // Whether the last query, find or lastSettings failed (its empty answer says nothing then).
    bool lastReadFailed() const { return readFailed_; }
    // Records that neither the primary store nor the spool took: they wait in memory for the
    // next push and are gone when the program ends.
    std::size_t held() const { return held_.size(); }
    // Records that wait in the spool for the primary store (0 when there is no spool file).
    std::size_t spooled() noexcept;
    // Records this History could not even keep in memory (Recorded::Lost): gone already.
    std::size_t lost() const { return lost_; }
    std::string location() const { return primary_->location(); }
    std::string spoolPath() const { return spoolPath_; }

private:
    using Clock = std::chrono::steady_clock;
    // The primary store open; false while it is left alone or when it does not open.
    bool primaryReady(bool force);
    void primaryFailed();
    // Opens the primary store and takes the clock offset it measured.
    bool openPrimary();
    // Keeps the primary store's offset, in memory and in the clock file, when it is new.
    void noteOffset();
    // Gives the record the server's time it was made at, by the offset known now.
    void stamp(HistoryRecord& record) const;
    // Runs a write on the primary store, reconnecting once when it fails; a second failure
    // puts the store down.
    template <typename Write> bool write(Write write);
    // Reserves on the primary store: at once, and once more on a fresh connection.
    template <typename Reserve> IdReservation reserve(Reserve reserveOnce) noexcept;
    // Runs a read on the primary store, reconnecting once when the connection broke.
    template <typename Result, typename Read> Result read(Read read, Result none);
    // Pushes up to this many batches of the spool, then whatever waits in memory; true when
    // none of it failed.
    bool push(int batches);
    bool spoolOpen();
    // Pushes the records of spools of earlier spellings of the store's URL; false when some
    // of them could not be.
    bool pushEarlierSpools();
    // Moves a damaged spool file aside (kept, named in the log) for a new one; salvage: its
    // header is sound, and the records that still read are taken into salvaged_ first (the log
    // says how many did not).
    void setDamagedSpoolAside(bool salvage);
    Recorded spool(const HistoryRecord& record);

    std::unique_ptr<HistoryStore> primary_;
    std::unique_ptr<SqliteHistoryStore> spool_;
    std::string spoolPath_;
    std::vector<std::string> earlierSpools_;
    bool earlierPushed_ = false;
    LogSink warn_;
    HistoryOptions options_;
    std::string error_;
    Clock::time_point retryAt_{};
    bool down_ = false;
    std::atomic<bool> givenUp_{false};
    Recorded warnedWhere_ = Recorded::Stored; // where the log last said records go
    bool readFailed_ = false;
    bool spoolMayHold_ = false;       // the spool file exists and was not emptied since
    std::vector<HistoryRecord> held_; // neither the primary nor the spool took these
    std::size_t lost_ = 0;
    std::vector<HistoryRecord> salvaged_; // read from a damaged spool, for the new one
    std::string clockPath_;               // where the offset is kept; empty for a file store
    std::optional<std::chrono::milliseconds> offset_;
};

} // namespace kimbx
