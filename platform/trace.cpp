#include "platform/trace.h"

#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kimbx {

Trace::Trace(Clock& clock, const std::string& path) : clock_(clock) {
    if (path.empty()) return;
    // Appended to a regular file only, never through a link (in a shared folder it could be
    // another user's, naming any file of ours), and not handed on to a program we start.
    const int fd = OpenForAppend(path, false);
    if (fd < 0) return;
    if (!(file_ = ::fdopen(fd, "a"))) ::close(fd);
}

Trace::~Trace() {
    if (file_) std::fclose(file_);
}

namespace {
thread_local std::string t_tag; // the calling thread's, see setThreadTag
} // namespace

void Trace::setThreadTag(std::string tag) {
    t_tag = std::move(tag);
}

void Trace::line(const std::string& text) {
    if (!file_) return;
    const std::lock_guard lock(mutex_);
    const double seconds = static_cast<double>(clock_.nowUs()) / 1e6;
    if (t_tag.empty())
        std::fprintf(file_, "%7.3f %s\n", seconds, text.c_str());
    else
        std::fprintf(file_, "%7.3f [%s] %s\n", seconds, t_tag.c_str(), text.c_str());
    std::fflush(file_);
}

std::string Trace::hexBytes(const std::uint8_t* bytes, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0x0F];
    }
    return s;
}

} // namespace kimbx
