// Time for the program and for the simulated line: a real clock that sleeps, and a
// virtual clock for tests that advances at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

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

class VirtualClock : public Clock {
public:
    std::int64_t nowUs() override { return now_; }
    void sleepUntilUs(std::int64_t t) override {
        if (t > now_) now_ = t;
        if (advanced) advanced();
    }
    // Called at every wait (wire time, time-outs, sleeps): a test's hook into the moments of an
    // exchange with the simulated sensor.
    std::function<void()> advanced;

private:
    std::int64_t now_ = 0;
};

} // namespace kimbx
