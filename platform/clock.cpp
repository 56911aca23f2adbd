/*
 * RealClock measures steady time from its construction and sleeps against it. VirtualClock keeps
 * one time per thread under a mutex, moves it forward instantly at each wait and then calls the
 * advanced hook.
 */
#include "platform/clock.h"

#include <algorithm>
#include <thread>

namespace kimbx {

RealClock::RealClock() : start_(std::chrono::steady_clock::now()) {}

std::int64_t RealClock::nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start_)
        .count();
}

void RealClock::sleepUntilUs(std::int64_t t) {
    std::this_thread::sleep_until(start_ + std::chrono::microseconds(t));
}

std::int64_t& VirtualClock::mine() {
    const std::thread::id self = std::this_thread::get_id();
    for (auto& [id, time] : times_)
        if (id == self) return time;
    // A thread's first use registers it at latest_; entries are never removed.
    return times_.emplace_back(self, latest_).second;
}

std::int64_t VirtualClock::nowUs() {
    const std::lock_guard lock(mutex_);
    return mine();
}

void VirtualClock::sleepUntilUs(std::int64_t t) {
    {
        const std::lock_guard lock(mutex_);
        std::int64_t& now = mine();
        // An earlier target leaves the time unchanged, so a thread's time never decreases.
        if (t > now) now = t;
        latest_ = std::max(latest_, now);
    }
    // The hook is called after the lock is released, so it can call nowUs without deadlocking on
    // the non-recursive mutex.
    if (advanced) advanced();
}

} // namespace kimbx
