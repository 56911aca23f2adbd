#include "platform/file_io.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <limits.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kimbx {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool FollowsOthersLink(const std::string& path) {
    if (path.empty()) return false;
    // The path is walked one component at a time, each link read and its target walked in its
    // place, so that every link met on the way is seen, in folders and at the end.
    std::vector<std::string> todo; // components still to walk, the next one last
    const auto push = [&todo](const std::string& p) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start <= p.size()) {
            const auto slash = p.find('/', start);
            const std::string part =
                p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (!part.empty() && part != ".") parts.push_back(part);
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        todo.insert(todo.end(), parts.rbegin(), parts.rend());
    };
    std::string walked = path[0] == '/' ? "" : "."; // "" stands for the root
    push(path);
    const uid_t me = ::geteuid();
    for (int links = 0; !todo.empty();) {
        const std::string part = todo.back();
        todo.pop_back();
        const std::string next = walked + "/" + part;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) return false; // nothing further to follow
        if (!S_ISLNK(st.st_mode)) {
            walked = next;
            continue;
        }
        if (++links > 40) return true; // a loop is nothing to write through either
        struct stat folder {};
        if (::stat(walked.empty() ? "/" : walked.c_str(), &folder) != 0) return true;
        // A sticky folder that anyone may write to (/tmp): a link there that neither this user
        // nor the folder's owner made was put there by someone else.
        const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
        if (shared && st.st_uid != me && st.st_uid != folder.st_uid) return true;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
        if (n < 0) return true;
        target[n] = '\0';
        if (target[0] == '/') walked.clear();
        push(target);
    }
    return false;
}

FileRead ReadRegularFile(const std::string& path, std::string& content) {
    content.clear();
    if (path.empty()) return FileRead::Missing;
    // Something that is no regular file is not even opened: opening a serial device node
    // switches its lines, a tape rewinds when closed.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? FileRead::Missing : FileRead::Unreadable;
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxReadSize)
        return FileRead::Unreadable;
    // O_NONBLOCK: should a FIFO have taken the file's place meanwhile, opening it does not wait
    // for a writer; it is refused below.
    Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (f.fd < 0) return errno == ENOENT ? FileRead::Missing : FileRead::Unreadable;
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxReadSize)
        return FileRead::Unreadable;
    try {
        std::string data;
        data.reserve(static_cast<std::size_t>(st.st_size));
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(f.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return FileRead::Unreadable;
            if (n == 0) break;
            if (data.size() + static_cast<std::size_t>(n) > kMaxReadSize) // grew while read
                return FileRead::Unreadable;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        content = std::move(data);
    } catch (const std::bad_alloc&) {
        return FileRead::Unreadable;
    }
    return FileRead::Ok;
}

bool WriteFileAtomically(const std::string& path, const std::string& data) {
    return WriteFileAtomically(path, data, 0666);
}

bool MakePrivateFolder(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const auto slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    if (slash != std::string::npos && slash > 0 && !MakePrivateFolder(path.substr(0, slash)))
        return false;
    return ::mkdir(path.c_str(), 0700) == 0 ||
           (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

bool MakePrivateFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return ::close(fd) == 0;
    return errno == EEXIST;
}

bool WriteFileAtomically(const std::string& path, const std::string& data, unsigned newMode) {
    if (path.empty()) return false;
    // Write through a symbolic link to the file it names, as editors do; but never through a
    // link that another user put into a shared folder, which could name any file of ours.
    if (FollowsOthersLink(path)) {
        errno = EACCES;
        return false;
    }
    std::string target = path;
    struct stat st {};
    bool keepMode = false; // a new file gets the mode the process's umask leaves of 0666
    mode_t mode = 0;
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char resolved[PATH_MAX];
            if (!::realpath(path.c_str(), resolved)) return false;
            target = resolved;
            if (::stat(target.c_str(), &st) != 0) return false;
        }
        if (!S_ISREG(st.st_mode)) return false;
        mode = st.st_mode & 07777;
        keepMode = true;
    } else if (errno != ENOENT) {
        return false;
    }
    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string prefix = (slash == std::string::npos ? std::string() : folder) + ".kimbx-";
    std::string temp;
    Fd f;
    // A fresh name, created exclusively with the new file's mode so that the kernel applies the
    // umask.
    static std::atomic<unsigned> counter = 0;
    for (int attempt = 0; attempt < 100 && f.fd < 0; ++attempt) {
        temp = prefix + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        f.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      static_cast<mode_t>(newMode & 0666));
        if (f.fd < 0 && errno != EEXIST) return false;
    }
    if (f.fd < 0) return false;
    const bool written = (!keepMode || ::fchmod(f.fd, mode) == 0) &&
                         writeAll(f.fd, data.data(), data.size()) && ::fsync(f.fd) == 0;
    const int fd = f.fd;
    f.fd = -1;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) ::fsync(dir.fd);
    return true;
}

bool AppendToRegularFile(const std::string& path, const std::string& data) {
    if (path.empty()) return false;
    if (FollowsOthersLink(path)) {
        errno = EACCES;
        return false;
    }
    // Something that exists and is no regular file is not even opened (a device could act
    // on it).
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
    // O_NONBLOCK: a FIFO without a reader fails to open instead of waiting for one.
    Fd f{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                0666)};
    if (f.fd < 0) return false;
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const bool written = writeAll(f.fd, data.data(), data.size());
    // A write that stopped part way (the disk full) is taken back, so that the file holds only
    // whole records and the next one does not run into a broken one.
    if (!written && ::ftruncate(f.fd, st.st_size) != 0) {
        // Nothing more can be done; the failure is reported all the same.
    }
    const int fd = f.fd;
    f.fd = -1;
    return ::close(fd) == 0 && written;
}

} // namespace kimbx
