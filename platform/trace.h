// One line per driver or platform call, "<seconds> <call> <fields>", appended to a file
// named by KIMBX_TRACE. The time is the program's clock (virtual in tests).
#pragma once

#include "platform/clock.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace kimbx {

class Trace {
public:
    Trace(Clock& clock, const std::string& path);
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // The file could be opened for appending.
    bool isOpen() const { return file_ != nullptr; }
    // Writes "<time> <text>" as one line; "<time> [<tag>] <text>" from a thread that has a tag.
    void line(const std::string& text);
    // The tag of the calling thread's lines from now on (a station's port names its own; empty:
    // none).
    static void setThreadTag(std::string tag);

    // Upper-case hex bytes separated by blanks: "F0 FF EF".
    static std::string hexBytes(const std::uint8_t* bytes, std::size_t n);

private:
    Clock& clock_;
    std::FILE* file_ = nullptr;
    std::mutex mutex_; // the ports of a station write their lines from threads of their own
};

} // namespace kimbx
