#include "history/history_worker.h"

#include <algorithm>
#include <future>

namespace kimbx {

// ---- a read handed over ----

bool HistoryRead::take(const std::function<bool(HistoryRecord&&)>& take) {
    std::deque<HistoryRecord> batch;
    bool stopped = false;
    {
        std::lock_guard lock(mutex_);
        stopped = stopped_;
        if (!stopped) batch.swap(records_);
    }
    taken_.notify_all();
    if (!stopped)
        for (HistoryRecord& r : batch)
            if (!take(std::move(r))) {
                stop();
                break;
            }
    std::lock_guard lock(mutex_);
    return !(ended_ && (stopped_ || records_.empty()));
}

void HistoryRead::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    taken_.notify_all();
}

bool HistoryRead::ok() const {
    std::lock_guard lock(mutex_);
    return ok_;
}

std::string HistoryRead::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

bool HistoryRead::put(HistoryRecord&& record) {
    std::unique_lock lock(mutex_);
    taken_.wait(lock, [this] { return stopped_ || records_.size() < kBatch; });
    if (stopped_) return false;
    records_.push_back(std::move(record));
    return true;
}

void HistoryRead::end(bool ok, std::string error) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    ok_ = ok || stopped_;
    error_ = std::move(error);
}

// ---- the worker ----

HistoryWorker::HistoryWorker(std::string location, LogSink warn, std::function<void()> changed,
                             HistoryOptions options)
    : warn_(std::move(warn)), changed_(std::move(changed)), options_(std::move(options)),
      location_(location) {
    thread_ = std::thread([this] { run(); });
    post([this, location] { adopt(std::make_unique<History>(location, warn_, options_)); });
}

void HistoryWorker::adopt(std::unique_ptr<History> next) {
    if (givenUp_) next->setPrimaryGivenUp(true);
    std::lock_guard lock(storesMutex_);
    if (history_ && history_->held() > 0) retired_.push_back(std::move(history_));
    history_ = std::move(next);
}

HistoryWorker::~HistoryWorker() {
    std::vector<std::weak_ptr<HistoryRead>> reads;
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        reads.swap(reads_);
    }
    // A read whose reader takes nothing more would keep the thread from the records behind it.
    for (const std::weak_ptr<HistoryRead>& r : reads)
        if (const std::shared_ptr<HistoryRead> read = r.lock()) read->stop();
    wake_.notify_all();
    thread_.join();
}

void HistoryWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

void HistoryWorker::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            // Records that wait in a spool are pushed on their own once per retry interval.
            const bool idle = !wake_.wait_for(lock, options_.retryAfter,
                                              [this] { return ending_ || !jobs_.empty(); });
            if (idle) {
                if (spooledCount_ == 0 && held_ == 0) continue;
                job = [this] {
                    if (history_) history_->flushSpool();
                };
            } else {
                if (jobs_.empty()) break; // ending, and nothing left to do
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
        }
        try {
            job();
            afterJob();
        } catch (...) {
            // A job that failed leaves its records where History put them; nothing else to do.
        }
    }
    // The stores are closed on the thread that opened them.
    std::lock_guard lock(storesMutex_);
    retired_.clear();
    history_.reset();
}

void HistoryWorker::afterJob() {
    // Tried again under their retry interval, so that a store that is down does not hold up
    // every record of the store in use.
    // Only this thread changes the list: it reads it without the lock, which it takes to
    // change it, so that giveUpStores() never waits for a store.
    std::vector<History*> done;
    for (const auto& h : retired_)
        if (h->held() == 0 || (h->open() && h->held() == 0)) done.push_back(h.get());
    std::vector<std::unique_ptr<History>> gone;
    if (!done.empty()) {
        std::lock_guard lock(storesMutex_);
        for (auto h = retired_.begin(); h != retired_.end();)
            if (std::find(done.begin(), done.end(), h->get()) != done.end()) {
                gone.push_back(std::move(*h));
                h = retired_.erase(h);
            } else {
                ++h;
            }
    }
    std::size_t held = history_ ? history_->held() : 0;
    for (const auto& h : retired_) held += h->held();
    held_ = held;
    spooledCount_ = history_ && !givenUp_ ? history_->spooled() : 0;
    if (changed_) changed_();
}

void HistoryWorker::record(HistoryRecord record, SensorHistory::Write rule) {
    ++queued_;
    post([this, record = std::move(record), rule]() mutable {
        struct Done {
            std::atomic<std::size_t>& queued;
            ~Done() { --queued; }
        } done{queued_};
        const Recorded where = rule == SensorHistory::Write::UnlessUnchanged
                                   ? history_->recordUnlessUnchanged(std::move(record))
                                   : history_->record(std::move(record));
        if (givenUp_ && where == Recorded::Spooled) {
            std::lock_guard lock(storesMutex_);
            ++spooled_.records;
            if (std::find(spooled_.spools.begin(), spooled_.spools.end(), history_->spoolPath()) ==
                spooled_.spools.end())
                spooled_.spools.push_back(history_->spoolPath());
        }
    });
}

void HistoryWorker::open() {
    post([this] { history_->open(); });
}

void HistoryWorker::use(const std::string& location) {
    {
        std::lock_guard lock(mutex_);
        location_ = location;
    }
    post([this, location] { adopt(std::make_unique<History>(location, warn_, options_)); });
}

std::shared_ptr<HistoryRead> HistoryWorker::read(HistoryFilter filter) {
    auto read = std::make_shared<HistoryRead>();
    {
        std::lock_guard lock(mutex_);
        std::erase_if(reads_, [](const std::weak_ptr<HistoryRead>& r) { return r.expired(); });
        reads_.push_back(read);
    }
    post([this, read, filter = std::move(filter)] {
        bool ok = false;
        std::string error = "the history could not be read";
        try {
            ok = history_->forEach(filter,
                                   [&](HistoryRecord&& r) { return read->put(std::move(r)); });
            if (!ok) error = history_->lastError();
        } catch (...) {
            ok = false;
        }
        read->end(ok, ok ? std::string() : error); // the reader waits for this, whatever happened
    });
    // The front end's handle: its last copy dropped stops the read, which the worker's job
    // keeps until it has ended.
    return std::shared_ptr<HistoryRead>(read.get(), [read](HistoryRead*) { read->stop(); });
}

void HistoryWorker::call(const std::function<void(History&)>& job) {
    std::promise<void> done;
    post([&] {
        try {
            job(*history_);
        } catch (...) {
            // the caller goes on all the same
        }
        done.set_value();
    });
    done.get_future().wait();
}

void HistoryWorker::settle() {
    call([](History&) {});
}

bool HistoryWorker::settle(std::chrono::milliseconds within) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> settled = done->get_future();
    post([done] { done->set_value(); });
    return settled.wait_for(within) == std::future_status::ready;
}

void HistoryWorker::giveUpStores(bool givenUp) {
    givenUp_ = givenUp;
    std::lock_guard lock(storesMutex_);
    if (givenUp) spooled_ = {};
    if (history_) history_->setPrimaryGivenUp(givenUp);
    for (const auto& h : retired_) h->setPrimaryGivenUp(givenUp);
}

HistoryWorker::Spooled HistoryWorker::spooledWhileGivenUp() const {
    std::lock_guard lock(storesMutex_);
    return spooled_;
}

std::string HistoryWorker::location() const {
    std::lock_guard lock(mutex_);
    return location_;
}

} // namespace kimbx
