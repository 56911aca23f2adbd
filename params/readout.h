// The readout on the wire: ED FF EC, echo, the 75-byte answer (parameter block, live values,
// identity, 8-bit sum of bytes 0-73). Up to three attempts; after each one both queues are
// purged. Plain functions on a Link: the window and the command line run the same attempts,
// each taking a valid answer over in its own way.
#pragma once

#include "link/link.h"
#include "params/parameter_block.h"

#include <cstdint>
#include <functional>

namespace kimbx {

constexpr int kReadoutAttempts = 3;

// One attempt: when the adapter is open, the command and its echo; then a read of 75 bytes into
// answer (up to the read time-out). With byte traces on, bytes 0-73 are traced
// ("Adr:%d -> 0x%02X (%d)"). True when all 75 arrived and their sum is right. No purge.
bool ReadoutAttempt(Link& link, std::uint8_t* answer);

// What a front end does during the readout; each may be empty.
struct ReadoutSteps {
    std::function<void()> valid;       // a valid answer is in the buffer, before the purge
    std::function<void()> attemptDone; // after every attempt's purge
};

enum class ReadoutResult { Valid, Failed, Stopped };
// The attempts on the open adapter (the caller runs EnsureAdapterOpen first, and an adapter
// that is not open makes each attempt fail at once). After three failed attempts: the standard
// report of a missing answer, "Möglicherweise falsche Version" and the exclamation beep. Stopped
// when the link's stop request came after a failed attempt (nothing is reported then).
ReadoutResult ReadOut(Link& link, std::uint8_t* answer, const ReadoutSteps& steps = {});

} // namespace kimbx
