// What the libFuzzer targets share: a check that stops the run, and the input as a file
// without a file per input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace kimbx::fuzz {

// A broken result: says which check failed, and libFuzzer keeps the input as a crash.
[[noreturn]] inline void Failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

#define FUZZ_CHECK(condition)                                                                      \
    ((condition) ? (void)0 : ::kimbx::fuzz::Failed(#condition, __FILE__, __LINE__))

inline std::string Bytes(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The bytes as an anonymous in-memory file, named by its /proc path while it lives: the file
// readers take it as a regular file, and no file is made per input.
class MemFile {
public:
    explicit MemFile(const std::string& bytes) : fd_(memfd_create("kimbx-fuzz", MFD_CLOEXEC)) {
        if (fd_ >= 0 &&
            write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
            path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemFile() {
        if (fd_ >= 0) close(fd_);
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

// A folder of this process for files that must be real (a save renames a temporary file over
// the old one): in /dev/shm where there is one, so that syncing a file costs nothing.
inline const std::string& ScratchFolder() {
    static const std::string folder = [] {
        char shm[] = "/dev/shm/kimbx-fuzz-XXXXXX";
        if (const char* made = mkdtemp(shm)) return std::string(made);
        char tmp[] = "/tmp/kimbx-fuzz-XXXXXX";
        const char* made = mkdtemp(tmp);
        return std::string(made ? made : "/tmp");
    }();
    return folder;
}

} // namespace kimbx::fuzz
