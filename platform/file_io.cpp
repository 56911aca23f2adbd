#include "platform/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kimbx {

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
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

namespace {

// A link met on the way is followed at most this many times, as the kernel does.
constexpr int kMaxLinks = 40;

// The parts of a path between its slashes, without empty ones and ".".
std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        std::string part =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Whether the link st (as lstat tells it) in the opened folder may be followed: not when the
// folder is a sticky one anyone may write to (/tmp) and the link belongs neither to this user nor
// to the folder's owner. There nobody else can remove or replace a link of ours or of the
// folder's owner, so what was looked at is what is followed.
bool MayFollow(int folder, const struct stat& link) {
    struct stat st {};
    if (::fstat(folder, &st) != 0) return false;
    const bool shared = (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
    return !shared || link.st_uid == ::geteuid() || link.st_uid == st.st_uid;
}

// The target of the link `name` in the folder, when it may be followed (errno EACCES when not).
bool LinkTarget(int folder, const std::string& name, std::string& target, int& links) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if (++links > kMaxLinks) {
        errno = ELOOP;
        return false;
    }
    if (!MayFollow(folder, st)) {
        errno = EACCES;
        return false;
    }
    char buffer[PATH_MAX];
    const ssize_t n = ::readlinkat(folder, name.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return false;
    target.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

Fd OpenRoot(bool absolute) {
    return Fd(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Walks from the folder `from` along the folders of `path` (all of its parts), each one opened
// relative to the one before it with O_NOFOLLOW, so that no name is looked up twice. A link on
// the way is followed by walking its target the same way (see MayFollow); create: a missing
// folder is made 0700. The folder reached, or -1 with errno.
Fd WalkFolders(Fd from, const std::string& path, bool create, int& links) {
    if (!path.empty() && path[0] == '/') from = OpenRoot(true);
    if (from.fd < 0) return from;
    std::vector<std::string> todo = Components(path); // the next one last
    std::reverse(todo.begin(), todo.end());
    while (!todo.empty()) {
        const std::string part = todo.back();
        todo.pop_back();
        Fd next(::openat(from.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(from.fd, part.c_str(), 0700) != 0 && errno != EEXIST) return Fd();
            next =
                Fd(::openat(from.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (next.fd >= 0) {
            from = std::move(next);
            continue;
        }
        if (errno != ENOTDIR && errno != ELOOP) return Fd();
        std::string target;
        if (!LinkTarget(from.fd, part, target, links)) return Fd();
        if (target[0] == '/') from = OpenRoot(true);
        if (from.fd < 0) return from;
        std::vector<std::string> parts = Components(target);
        todo.insert(todo.end(), parts.rbegin(), parts.rend());
    }
    return from;
}

// The folder that holds the path's last part, opened (see WalkFolders), and that part's name.
Fd OpenFolderOf(const std::string& path, std::string& name, bool create, int& links) {
    const auto slash = path.find_last_of('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        errno = EISDIR;
        return Fd();
    }
    const std::string folder =
        slash == std::string::npos ? "" : (slash == 0 ? "/" : path.substr(0, slash));
    return WalkFolders(OpenRoot(!path.empty() && path[0] == '/'), folder, create, links);
}

// The folder and name of the file that the path names, its last part's links followed (see
// MayFollow); st is then what lies at the name now (st_mode 0 when nothing).
Fd ResolveFile(const std::string& path, std::string& name, struct stat& st) {
    int links = 0;
    Fd folder = OpenFolderOf(path, name, false, links);
    while (folder.fd >= 0) {
        st = {};
        if (::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return Fd();
            st.st_mode = 0;
            return folder;
        }
        if (!S_ISLNK(st.st_mode)) return folder;
        std::string target;
        if (!LinkTarget(folder.fd, name, target, links)) return Fd();
        // The target, relative to the link's folder unless it is absolute.
        const auto slash = target.find_last_of('/');
        name = slash == std::string::npos ? target : target.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") {
            errno = EISDIR;
            return Fd();
        }
        const std::string up =
            slash == std::string::npos ? "" : (slash == 0 ? "/" : target.substr(0, slash));
        folder = WalkFolders(std::move(folder), up, false, links);
    }
    return folder;
}

} // namespace

struct AtomicFile::Open {
    Fd folder;
    Fd file;
    std::string name, temp;
};

AtomicFile::AtomicFile(const std::string& path, unsigned newMode) {
    auto open = std::make_unique<Open>();
    struct stat st {};
    open->folder = ResolveFile(path, open->name, st);
    if (open->folder.fd < 0) return;
    if (st.st_mode != 0 && !S_ISREG(st.st_mode)) return;
    // A fresh name in that folder, created there exclusively (never an existing file, never
    // through a link) with the new file's mode, so that the kernel applies the umask; an
    // existing file's mode is kept.
    static std::atomic<unsigned> counter = 0;
    for (int attempt = 0; attempt < 100 && open->file.fd < 0; ++attempt) {
        open->temp = ".kimbx-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        open->file = Fd(::openat(open->folder.fd, open->temp.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                 static_cast<mode_t>(newMode & 0666)));
        if (open->file.fd < 0 && errno != EEXIST) return;
    }
    if (open->file.fd < 0) return;
    if (st.st_mode != 0 && ::fchmod(open->file.fd, st.st_mode & 07777) != 0) {
        ::unlinkat(open->folder.fd, open->temp.c_str(), 0);
        return;
    }
    open_ = std::move(open);
}

AtomicFile::~AtomicFile() {
    cancel();
}

bool AtomicFile::write(const std::string& data) {
    if (!open_ || failed_) return false;
    if (!writeAll(open_->file.fd, data.data(), data.size())) failed_ = true;
    return !failed_;
}

void AtomicFile::cancel() {
    if (!open_) return;
    ::unlinkat(open_->folder.fd, open_->temp.c_str(), 0);
    open_.reset();
}

bool AtomicFile::commit() {
    if (!open_) return false;
    const bool written = !failed_ && ::fsync(open_->file.fd) == 0;
    const int fd = open_->file.fd;
    open_->file.fd = -1;
    const bool closed = ::close(fd) == 0;
    // Within the folder opened at the start: whatever took the name meanwhile (a link too) is
    // replaced, never followed.
    if (!written || !closed ||
        ::renameat(open_->folder.fd, open_->temp.c_str(), open_->folder.fd, open_->name.c_str()) !=
            0) {
        cancel();
        return false;
    }
    // Make the rename itself durable.
    Fd dir(::openat(open_->folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
    open_.reset();
    return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& data, unsigned newMode) {
    if (path.empty()) return false;
    AtomicFile file(path, newMode);
    return file.write(data) && file.commit();
}

bool MakePrivateFolder(const std::string& path) {
    if (path.empty()) return false;
    int links = 0;
    return WalkFolders(OpenRoot(path[0] == '/'), path, true, links).fd >= 0;
}

bool MakePrivateFile(const std::string& path) {
    int links = 0;
    std::string name;
    const Fd folder = OpenFolderOf(path, name, false, links);
    if (folder.fd < 0) return false;
    const int fd = ::openat(folder.fd, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return ::close(fd) == 0;
    return errno == EEXIST;
}

int OpenForAppend(const std::string& path, bool followLinks) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::string name;
    struct stat st {};
    int links = 0;
    Fd folder = followLinks ? ResolveFile(path, name, st) : OpenFolderOf(path, name, false, links);
    if (folder.fd < 0) return -1;
    // Something that exists and is no regular file is not even opened (a device could act on
    // it).
    if (::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISLNK(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // O_NOFOLLOW: a link that took the name since it was looked at is not followed. O_NONBLOCK:
    // a FIFO without a reader fails to open instead of waiting for one; it is refused below.
    Fd f(::openat(folder.fd, name.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                  0666));
    if (f.fd < 0) return -1;
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = f.fd;
    f.fd = -1;
    return fd;
}

bool AppendToRegularFile(const std::string& path, const std::string& data) {
    Fd f(OpenForAppend(path, true));
    if (f.fd < 0) return false;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return false;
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
