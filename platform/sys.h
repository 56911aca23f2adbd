// The program's waits and beeps: Sleep on the clock in use and MessageBeep, both traced.
#pragma once

#include "platform/clock.h"
#include "platform/trace.h"

#include <functional>
#include <vector>

namespace kimbx {

constexpr unsigned MB_ICONEXCLAMATION = 0x30;
constexpr unsigned MB_ICONHAND = 0x10;

class Sys {
public:
    explicit Sys(Clock& clock, Trace* trace = nullptr) : clock_(clock), trace_(trace) {}

    void Sleep(unsigned ms);
    // The clock in use, for time stamps.
    Clock& clock() { return clock_; }
    void MessageBeep(unsigned type);

    // What actually sounds (the toolkit's beep in the program; nothing in tests).
    void setBeepSound(std::function<void(unsigned)> sound) { sound_ = std::move(sound); }
    // Every beep of this run, in order, for tests.
    const std::vector<unsigned>& beeps() const { return beeps_; }
    void clearBeeps() { beeps_.clear(); }

private:
    Clock& clock_;
    Trace* trace_;
    std::function<void(unsigned)> sound_;
    std::vector<unsigned> beeps_;
};

} // namespace kimbx
