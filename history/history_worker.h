// The sensor history on a thread of its own, for the window. Records and questions are handed
// over and the caller goes on: a store that stops answering (a server behind a pulled cable
// takes up to its connection's timeout to be given up) holds up neither the window nor a device
// operation. The worker makes its History on its own thread and is the only one to use it; the
// jobs handed over run one after the other in the order they came.
#pragma once

#include "history/history.h"
#include "history/sensor_history.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kimbx {

// A read handed over to the worker: the worker puts the records in as it reads them (waiting
// while a batch is not yet taken), the front end takes them on its own thread. The read ends,
// and the worker goes on with its next job, when the front end stops it, drops its last handle
// to it, or when the worker is destroyed.
class HistoryRead {
public:
    // Hands the records read so far to take, which returns false to end the read. Returns false
    // once the worker is done with the read and every record was taken (or the read ended).
    bool take(const std::function<bool(HistoryRecord&&)>& take);
    // Ends the read without taking the rest.
    void stop();
    // Once take() returned false: whether the store was read to the end (or to where take
    // ended it), and else why not.
    bool ok() const;
    std::string error() const;

private:
    friend class HistoryWorker;
    static constexpr std::size_t kBatch = 256;
    // The worker's side: false once the front end ended the read.
    bool put(HistoryRecord&& record);
    void end(bool ok, std::string error);

    mutable std::mutex mutex_;
    std::condition_variable taken_;
    std::deque<HistoryRecord> records_;
    bool ended_ = false, stopped_ = false, ok_ = false;
    std::string error_;
};

class HistoryWorker {
public:
    // warn: the store's outage warnings; changed: the records waiting in memory may have
    // changed. Both are called on the worker's thread.
    HistoryWorker(std::string location, LogSink warn, std::function<void()> changed = {},
                  HistoryOptions options = {});
    HistoryWorker(const HistoryWorker&) = delete;
    HistoryWorker& operator=(const HistoryWorker&) = delete;
    // Writes whatever was handed over (a store that does not answer: into the spool once it
    // is given up), then ends the thread.
    ~HistoryWorker();

    // Writes the record into the store in use.
    void record(HistoryRecord record, SensorHistory::Write rule = SensorHistory::Write::Always);
    // Opens the store ahead of the first record.
    void open();
    // Records handed over from now on go to the store at location. The store before keeps the
    // records it holds in memory and is tried again after each record until they are written.
    void use(const std::string& location);
    // Reads the records the filter selects, handed over as they are read. Dropping the last
    // copy of the handle stops the read.
    std::shared_ptr<HistoryRead> read(HistoryFilter filter);
    // Runs job with the store in use on the worker's thread and waits for its end.
    void call(const std::function<void(History&)>& job);
    // Waits until everything handed over so far is done.
    void settle();
    // The same, for at most this long: true when it is done.
    bool settle(std::chrono::milliseconds within);
    // From any thread, while set: every store is left alone, a statement that waits for a
    // server is cut, and records go to their spools at once (the window closes and waits for
    // no server). Cleared, the stores are tried again.
    void giveUpStores(bool givenUp);
    // Records that went to a spool while the stores were given up, and those spools.
    struct Spooled {
        std::size_t records = 0;
        std::vector<std::string> spools;
    };
    Spooled spooledWhileGivenUp() const;

    // Records handed over and not yet written, with those that neither a store nor its spool
    // took: all of them are gone when the program ends now.
    std::size_t inMemory() const { return queued_ + held_; }
    // Of those, the ones that neither a store nor its spool took.
    std::size_t held() const { return held_; }
    // Records that wait in the spool of the store in use; the worker pushes them on its own
    // once per retry interval while it has nothing else to do.
    std::size_t spooled() const { return spooledCount_; }
    // Where records handed over now go.
    std::string location() const;

private:
    void post(std::function<void()> job);
    void run();
    // After each job: the stores chosen before tried again, the count in memory updated.
    void afterJob();
    // Makes next the store in use; the one before stays while it holds records in memory.
    void adopt(std::unique_ptr<History> next);

    LogSink warn_;
    std::function<void()> changed_;
    HistoryOptions options_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool ending_ = false;
    std::string location_;

    // Guards history_ and retired_ against giveUpStores() from another thread.
    mutable std::mutex storesMutex_;
    std::atomic<bool> givenUp_{false};
    Spooled spooled_; // under storesMutex_

    // The reads handed over and not yet ended: stopped when the worker goes, so that none of
    // them keeps its thread waiting for a reader.
    std::vector<std::weak_ptr<HistoryRead>> reads_;

    std::atomic<std::size_t> queued_{0}, held_{0}, spooledCount_{0};
    // The worker's thread alone uses these.
    std::unique_ptr<History> history_;
    std::vector<std::unique_ptr<History>> retired_;
    std::thread thread_;
};

} // namespace kimbx
