// Time for the program and for the simulated line: a real clock that sleeps, and a
// virtual clock for tests that advances at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kimbx {

class Clock {
public:
    virtual ~Clock() = default;
    // Microseconds since the clock was created.
    virtual std::int64_t nowUs() = 0;
    // Blocks until the clock reads at least t (returns at once if it already does).
    virtual void sleepUntilUs(std::int64_t t) = 0;

    void sleepMs(std::int64_t ms) { sleepUntilUs(nowUs() + ms * 1000); }
};

class RealClock : public Clock {
public:
    RealClock();
    std::int64_t nowUs() override;
    void sleepUntilUs(std::int64_t t) override;

private:
    std::chrono::steady_clock::time_point start_;
};

// Time passes at once at every wait. Each thread keeps a time of its own: the threads of a
// station each drive their own line, and one port's waits must not pass time on another's. A
// thread starts at the latest time any thread has reached, so that time read after another
// thread's work (or a test's own thread) never runs backwards.
class VirtualClock : public Clock {
public:
    std::int64_t nowUs() override;
    void sleepUntilUs(std::int64_t t) override;
    // Called at every wait (wire time, time-outs, sleeps): a test's hook into the moments of an
    // exchange with the simulated sensor. It runs on the thread that waits.
    std::function<void()> advanced;

private:
    std::int64_t& mine(); // under mutex_

    std::mutex mutex_;
    std::vector<std::pair<std::thread::id, std::int64_t>> times_;
    std::int64_t latest_ = 0;
};

} // namespace kimbx
