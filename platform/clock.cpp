#include "platform/clock.h"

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

} // namespace kimbx
