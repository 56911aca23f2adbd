#include "history/stall_guard.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kimbx {

StallGuard::StallGuard(std::chrono::milliseconds after) : after_(after) {}

StallGuard::~StallGuard() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Whether the two descriptors are the same socket.
bool SameSocket(int a, int b) {
    struct stat sa {
    }, sb{};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

} // namespace

void StallGuard::arm(int fd) {
    if (fd < 0) {
        disarm();
        return;
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); }); // on the first watch
    {
        std::lock_guard lock(mutex_);
        // The guard keeps a duplicate of its own: should the owner close the socket meanwhile
        // (libpq does on a broken connection) and its number go to another connection, the
        // duplicate still names the socket that was watched, and only that one is shut down.
        if (fd_ < 0 || !SameSocket(fd_, fd)) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        }
        deadline_ = std::chrono::steady_clock::now() + after_;
    }
    changed_.notify_all();
}

void StallGuard::disarm() {
    {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    changed_.notify_all();
}

void StallGuard::cut() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
    ++cuts_;
}

int StallGuard::cuts() const {
    std::lock_guard lock(mutex_);
    return cuts_;
}

void StallGuard::run() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
        if (fd_ < 0) {
            changed_.wait(lock);
            continue;
        }
        if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && fd_ >= 0 &&
            std::chrono::steady_clock::now() >= deadline_) {
            // The statement's read returns now; the owner's descriptor stays open until it
            // closes it, the guard's own is done with.
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
            fd_ = -1;
            ++cuts_;
        }
    }
}

} // namespace kimbx
