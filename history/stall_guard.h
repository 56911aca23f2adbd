// A watch on a connection's socket: once a statement has waited this long for its peer without
// a sign of progress, the socket is shut down, so that the waiting read returns as it would for
// a connection that broke. TCP's keepalives and user timeout notice a peer that is gone; they do
// not notice one that takes the bytes and never answers (a hung server, a proxy or a firewall
// that keeps the connection open), and libpq would wait for that one forever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kimbx {

class StallGuard {
public:
    explicit StallGuard(std::chrono::milliseconds after);
    StallGuard(const StallGuard&) = delete;
    StallGuard& operator=(const StallGuard&) = delete;
    ~StallGuard();

    // Watches socket fd from now on (again from now on when it was watched); fd < 0: nothing.
    // The guard watches a duplicate of fd of its own, so that it never shuts down another
    // socket that took fd's number after its owner closed it. Called from the socket owner's
    // thread only; the watch's thread starts with the first.
    void arm(int fd);
    // No statement waits any more.
    void disarm();
    // From any thread: the watched socket, if any, is shut down now.
    void cut();
    // How many sockets were shut down.
    int cuts() const;

private:
    void run();

    const std::chrono::milliseconds after_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int fd_ = -1; // the guard's duplicate of the watched socket
    std::chrono::steady_clock::time_point deadline_{};
    int cuts_ = 0;
    bool ending_ = false;
    std::thread thread_;
};

} // namespace kimbx
