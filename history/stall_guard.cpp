#include "history/stall_guard.h"

#include <sys/socket.h>

namespace kimbx {

StallGuard::StallGuard(std::chrono::milliseconds after) : after_(after) {}

StallGuard::~StallGuard() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void StallGuard::arm(int fd) {
    if (fd < 0) {
        disarm();
        return;
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); }); // on the first watch
    {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        deadline_ = std::chrono::steady_clock::now() + after_;
    }
    changed_.notify_all();
}

void StallGuard::disarm() {
    {
        std::lock_guard lock(mutex_);
        fd_ = -1;
    }
    changed_.notify_all();
}

void StallGuard::cut() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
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
            // The statement's read returns now; the socket stays open until its owner closes
            // it, so the number cannot be taken by another file meanwhile.
            ::shutdown(fd_, SHUT_RDWR);
            fd_ = -1;
            ++cuts_;
        }
    }
}

} // namespace kimbx
