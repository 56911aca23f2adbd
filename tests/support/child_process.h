// A program that a test starts and waits for, with the part of QProcess's interface the tests
// use. It is started with fork() and exec: QProcess (and posix_spawn, and so system()) start
// a child in the parent's memory (clone with CLONE_VM|CLONE_VFORK), and what the child does
// there before its exec corrupts ThreadSanitizer's state in the parent. ThreadSanitizer follows
// a fork.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kimbx::test {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        kill();
        for (int& fd : fds_) closeFd(fd);
    }

    void setProcessEnvironment(const QProcessEnvironment& env) { env_ = env; }
    void setWorkingDirectory(const QString& dir) { dir_ = dir; }
    // QProcess::MergedChannels puts the child's stderr into its stdout.
    void setProcessChannelMode(QProcess::ProcessChannelMode mode) {
        merged_ = mode == QProcess::MergedChannels;
    }

    // Starts the program (looked up in PATH when it names no folder). False when it could not
    // be started; a program that cannot be run exits 127.
    bool start(const QString& program, const QStringList& args) {
        std::vector<std::string> argv{program.toStdString()};
        for (const QString& a : args) argv.push_back(a.toStdString());
        std::vector<std::string> envp;
        for (const QString& e : env_.toStringList()) envp.push_back(e.toStdString());
        std::vector<char*> argp, envpp;
        for (std::string& a : argv) argp.push_back(a.data());
        argp.push_back(nullptr);
        for (std::string& e : envp) envpp.push_back(e.data());
        envpp.push_back(nullptr);
        const std::string dir = dir_.toStdString();

        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        if (::pipe2(err, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return false;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only what is safe between fork and exec.
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(merged_ ? out[1] : err[1], STDERR_FILENO);
            if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
            ::execvpe(argp[0], argp.data(), env_.isEmpty() ? environ : envpp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        fds_[0] = out[0];
        fds_[1] = err[0];
        if (pid_ < 0) {
            for (int& fd : fds_) closeFd(fd);
            return false;
        }
        for (int fd : fds_) ::fcntl(fd, F_SETFL, O_NONBLOCK);
        return true;
    }

    qint64 processId() const { return pid_; }

    // Waits up to `ms` for the program to end, taking its output meanwhile. False when it has
    // not ended by then (it goes on running).
    bool waitForFinished(int ms = 30000) {
        if (pid_ <= 0) return pid_ == 0 && finished_;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            drain(20);
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                drain(0); // what it wrote before it ended; a grandchild may keep the pipe open
                finished_ = true;
                normal_ = done == pid_ && WIFEXITED(status);
                code_ = normal_ ? WEXITSTATUS(status) : -1;
                pid_ = 0;
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
        }
    }

    // Waits up to `ms` for more output; false when none came (the program ended, or the time
    // is up).
    bool waitForReadyRead(int ms = 30000) {
        const auto before = output_[0].size() + output_[1].size();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (fds_[0] >= 0 || fds_[1] >= 0) {
            drain(20);
            if (output_[0].size() + output_[1].size() > before) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
        }
        return false;
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitForFinished(10000);
    }

    QProcess::ExitStatus exitStatus() const {
        return normal_ ? QProcess::NormalExit : QProcess::CrashExit;
    }
    int exitCode() const { return code_; }

    QByteArray readAllStandardOutput() { return take(0); }
    QByteArray readAllStandardError() { return take(1); }
    QByteArray readAll() { return take(0); }

private:
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Reads what the pipes hold, waiting up to `ms` for the first bytes.
    void drain(int ms) {
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (::poll(p, 2, ms) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if (fds_[i] < 0) continue;
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(fds_[i], buffer, sizeof buffer);
                if (n > 0) {
                    output_[i].append(buffer, static_cast<qsizetype>(n));
                    continue;
                }
                if (n == 0) closeFd(fds_[i]); // the end of the output
                break;
            }
        }
    }
    QByteArray take(int i) {
        drain(0);
        QByteArray taken;
        taken.swap(output_[i]);
        return taken;
    }

    QProcessEnvironment env_;
    QString dir_;
    bool merged_ = false;
    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    QByteArray output_[2];
    bool finished_ = false, normal_ = false;
    int code_ = -1;
};

} // namespace kimbx::test

namespace kimbx::test {

// Runs a shell command line (redirections and all) as system() does, and gives its exit code,
// or -1 when it did not end normally within ten minutes.
inline int Shell(const std::string& command) {
    ChildProcess p;
    if (!p.start("/bin/sh", {"-c", QString::fromStdString(command)})) return -1;
    if (!p.waitForFinished(600000)) return -1;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

} // namespace kimbx::test
