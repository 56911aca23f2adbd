// A TCP proxy on 127.0.0.1 for tests: it forwards every connection to a port on 127.0.0.1 until
// it is told to swallow, and from then on reads and drops whatever either side sends, closing
// nothing, as a network that lost its way does; the peers' kernels still take the bytes, so
// neither side hears of it. Connections that lost bytes are closed when it forwards again.
// Told to refuse, it is a proxy that stopped: it closes every connection it holds and each new
// one at once, until it forwards again on the same port.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kimbx::test {

class TcpProxy {
public:
    explicit TcpProxy(int upstreamPort) : upstream_(upstreamPort) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(0);
        socklen_t n = sizeof a;
        if (listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(listen_, 16) == 0 &&
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;
    ~TcpProxy() {
        ending_ = true;
        thread_.join();
        for (const Pair& p : pairs_) {
            ::close(p.client);
            ::close(p.server);
        }
        if (listen_ >= 0) ::close(listen_);
    }

    // The port it listens on (-1: none).
    int port() const { return port_; }
    void swallow(bool on) { swallowing_ = on; }
    void refuse(bool on) { refusing_ = on; }
    // Bytes dropped so far.
    long dropped() const { return dropped_; }

private:
    struct Pair {
        int client, server;
        bool lost; // bytes were dropped on this connection
    };
    static sockaddr_in Loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        return a;
    }
    static bool SendAll(int fd, const char* data, ssize_t n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            if (w <= 0) return false;
            data += w;
            n -= w;
        }
        return true;
    }

    void run() {
        char buffer[65536];
        while (!ending_) {
            if (refusing_) {
                for (const Pair& p : pairs_) {
                    ::close(p.client);
                    ::close(p.server);
                }
                pairs_.clear();
            }
            if (!swallowing_)
                std::erase_if(pairs_, [](const Pair& p) {
                    if (!p.lost) return false;
                    ::close(p.client);
                    ::close(p.server);
                    return true;
                });
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (const Pair& p : pairs_) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int client = ::accept(listen_, nullptr, nullptr);
                if (refusing_) {
                    if (client >= 0) ::close(client);
                    continue;
                }
                const int server = ::socket(AF_INET, SOCK_STREAM, 0);
                const sockaddr_in a = Loopback(upstream_);
                if (client >= 0 && server >= 0 &&
                    ::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
                    pairs_.push_back({client, server, swallowing_.load()});
                } else {
                    if (client >= 0) ::close(client);
                    if (server >= 0) ::close(server);
                }
            }
            std::vector<std::size_t> closed;
            for (std::size_t i = 0; i < pairs_.size() && 1 + 2 * i + 1 < fds.size(); ++i) {
                Pair& p = pairs_[i];
                for (int side = 0; side < 2; ++side) {
                    const pollfd& f = fds[1 + 2 * i + static_cast<std::size_t>(side)];
                    if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const ssize_t n = ::recv(f.fd, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        closed.push_back(i);
                        break;
                    }
                    if (swallowing_ || p.lost) {
                        p.lost = true;
                        dropped_ += n;
                    } else if (!SendAll(side == 0 ? p.server : p.client, buffer, n)) {
                        closed.push_back(i);
                        break;
                    }
                }
            }
            for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
                ::close(pairs_[*it].client);
                ::close(pairs_[*it].server);
                pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
            }
        }
    }

    int upstream_;
    int listen_ = -1;
    int port_ = -1;
    std::atomic<bool> swallowing_{false}, refusing_{false}, ending_{false};
    std::atomic<long> dropped_{0};
    std::vector<Pair> pairs_; // the proxy's thread alone
    std::thread thread_;
};

} // namespace kimbx::test
