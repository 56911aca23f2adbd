/*
 * Sleep waits on the clock and then traces; MessageBeep records the type, traces it in hex and,
 * when a hook is set, sounds it.
 */
#include "platform/sys.h"

#include <cstdio>

namespace kimbx {

void Sys::Sleep(unsigned ms) {
    clock_.sleepMs(ms);
    if (trace_) trace_->line("Sleep " + std::to_string(ms));
}

void Sys::MessageBeep(unsigned type) {
    beeps_.push_back(type);
    if (trace_) {
        char text[32];
        std::snprintf(text, sizeof text, "MessageBeep %X", type);
        trace_->line(text);
    }
    if (sound_) sound_(type);
}

} // namespace kimbx
