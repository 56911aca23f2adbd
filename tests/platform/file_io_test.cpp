// Reading and rewriting outside files: only regular files of a sane size are read, a rewrite
// keeps the old file's mode and gives a new one the mode the umask leaves.
#include "platform/file_io.h"

#include "history/history.h"
#include "platform/clock.h"
#include "platform/trace.h"
#include "sim/sim_memory.h"

#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kimbx;

namespace {

struct FileIo : ::testing::Test {
    QTemporaryDir dir;
    std::string path(const char* name) const { return dir.filePath(name).toStdString(); }
};

TEST_F(FileIo, AFileBeyondTheSizeLimitIsNotRead) {
    const std::string big = path("big.ini");
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{4} << 40), 0); // 4 TiB, sparse
    ::close(fd);
    std::string content = "old";
    EXPECT_EQ(ReadRegularFile(big, content), FileRead::Unreadable);
    EXPECT_TRUE(content.empty());
    EXPECT_EQ(ReadRegularFile(path("missing"), content), FileRead::Missing);
}

TEST_F(FileIo, ARewriteKeepsTheModeAndANewFileFollowsTheUmask) {
    const mode_t old = ::umask(022);
    const std::string fresh = path("new.ini");
    ASSERT_TRUE(WriteFileAtomically(fresh, "a"));
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::chmod(fresh.c_str(), 0600), 0);
    ASSERT_TRUE(WriteFileAtomically(fresh, "b"));
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::umask(old);
    std::string content;
    ASSERT_EQ(ReadRegularFile(fresh, content), FileRead::Ok);
    EXPECT_EQ(content, "b");
}

} // namespace

// A disk that fills while a record is appended (here: the file size limit of the process): the
// append fails, the part of the record already written is taken back, and every record written
// before stays whole; once there is room again, the next record follows them cleanly.
TEST_F(FileIo, AnAppendThatDoesNotFitLeavesOnlyWholeRecords) {
    const std::string path = dir.filePath("log.csv").toStdString();
    const std::string record = "23;1234;1250;612;1;\n";
    ASSERT_TRUE(AppendToRegularFile(path, record));
    ASSERT_TRUE(AppendToRegularFile(path, record));

    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit full = old;
    full.rlim_cur = 2 * record.size() + 7; // room for 7 more bytes, not a whole record
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    const bool appended = AppendToRegularFile(path, record);
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &before, nullptr);

    EXPECT_FALSE(appended);
    std::string content;
    ASSERT_EQ(ReadRegularFile(path, content), FileRead::Ok);
    EXPECT_EQ(content, record + record);
    ASSERT_TRUE(AppendToRegularFile(path, "24;1;2;3;0;\n"));
    ASSERT_EQ(ReadRegularFile(path, content), FileRead::Ok);
    EXPECT_EQ(content, record + record + "24;1;2;3;0;\n");
}

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The history, its WAL, its spool and the simulated sensor's memory are the user's alone, in
// folders made for them that only the user may enter.
// In a sticky folder anyone may write to (/tmp), a link that another user put there is never
// written through: it could name any file of ours. Our own links, and links in other folders,
// are followed as editors do.
TEST_F(FileIo, AnotherUsersLinkInASharedFolderIsNeverWrittenThrough) {
    constexpr uid_t other = 65534; // nobody
    const std::string shared = path("shared"), mine = path("mine"), victim = path("victim.ini");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(mine.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(mine.c_str(), 0777), 0); // open to all, but not sticky
    const auto link = [&](const std::string& at, const std::string& to, uid_t owner) {
        EXPECT_EQ(::symlink(to.c_str(), at.c_str()), 0);
        return ::lchown(at.c_str(), owner, static_cast<gid_t>(-1)) == 0;
    };
    if (!link(shared + "/planted.ini", victim, other))
        GTEST_SKIP() << "giving a link to another user needs root";
    link(shared + "/own.ini", victim, ::geteuid());
    link(shared + "/folder", mine, other);
    link(mine + "/planted.ini", victim, other);
    const struct {
        std::string path;
        bool refused, reachesVictim;
    } cases[] = {
        {shared + "/planted.ini", true, true},
        {shared + "/folder/new.ini", true, false}, // a planted link to a folder on the way
        {shared + "/own.ini", false, true},
        {mine + "/planted.ini", false, true}, // no shared folder
        {shared + "/plain.ini", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::ofstream(victim) << "victim";
        EXPECT_EQ(FollowsOthersLink(c.path), c.refused);
        EXPECT_EQ(WriteFileAtomically(c.path, "written"), !c.refused);
        EXPECT_EQ(AppendToRegularFile(c.path, "+"), !c.refused);
        std::string content;
        ASSERT_EQ(ReadRegularFile(victim, content), FileRead::Ok);
        EXPECT_EQ(content, c.reachesVictim && !c.refused ? "written+" : "victim");
    }
    std::string content;
    ASSERT_EQ(ReadRegularFile(mine + "/new.ini", content), FileRead::Missing);
}

// Another user flips a name in a shared folder between a plain file of theirs and a link to a
// file of ours, as fast as they can, while we write that name again and again (a report or a
// saved readout into /tmp): no write ever reaches our file, whenever the link appears. The same
// with a link to our folder that takes the place of a folder on the way. The flipper's pauses
// come from a seeded generator, so that a failure can be run again as it was. (A writer that
// looked at the name and then wrote to it by name wrote through the link within these tries.)
TEST_F(FileIo, ALinkFlippedInDuringTheWriteIsNeverWrittenThrough) {
    constexpr uid_t other = 65534; // nobody
    constexpr int kTries = 2000;
    const std::string shared = path("shared"), ours = path("ours"), victim = ours + "/out.pdf";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(ours.c_str(), 0700), 0);
    {
        const std::string probe = shared + "/probe";
        ASSERT_EQ(::symlink(victim.c_str(), probe.c_str()), 0);
        if (::lchown(probe.c_str(), other, static_cast<gid_t>(-1)) != 0)
            GTEST_SKIP() << "giving a link to another user needs root";
        ::unlink(probe.c_str());
    }
    const struct {
        const char* name;
        std::string written;  // the path we write
        std::string flipped;  // the name the other user flips
        std::string linkedTo; // where their link points
        bool folder;          // the flipped name is a folder on the way
    } cases[] = {
        {"the file", shared + "/out.pdf", shared + "/out.pdf", victim, false},
        {"a folder on the way", shared + "/sub/out.pdf", shared + "/sub", ours, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(victim) << "ours"; }
        std::atomic<bool> stop = false;
        std::thread flipper([&] {
            std::mt19937 random(1788);
            // Their plain file (or folder) under the name and their link under another: each
            // flip exchanges the two names at once, after a pause of a few microseconds.
            const std::string link = c.flipped + ".link";
            if (c.folder) {
                ::mkdir(c.flipped.c_str(), 0777);
                ::chmod(c.flipped.c_str(), 0777);
            } else {
                std::ofstream(c.flipped) << "theirs";
            }
            ::lchown(c.flipped.c_str(), other, static_cast<gid_t>(-1));
            ::symlink(c.linkedTo.c_str(), link.c_str());
            ::lchown(link.c_str(), other, static_cast<gid_t>(-1));
            while (!stop) {
                ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, c.flipped.c_str(), RENAME_EXCHANGE);
                for (unsigned spin = random() % 2000; spin > 0; --spin)
                    std::atomic_signal_fence(std::memory_order_seq_cst);
            }
        });
        int written = 0;
        for (int i = 0; i < kTries; ++i)
            if (WriteFileAtomically(c.written, "report " + std::to_string(i))) ++written;
        stop = true;
        flipper.join();
        std::string content;
        ASSERT_EQ(ReadRegularFile(victim, content), FileRead::Ok);
        EXPECT_EQ(content, "ours") << "after " << written << " writes";
        EXPECT_GT(written, 0) << "the writes to their plain file or folder went through";
        std::error_code ignored;
        std::filesystem::remove_all(c.flipped, ignored);
        std::filesystem::remove_all(c.flipped + ".link", ignored);
    }
}

// The trace is appended to a regular file only, never through a link, and is not inherited by
// a program the process starts.
TEST_F(FileIo, TheTraceFollowsNoLinkAndStaysInTheProcess) {
    VirtualClock clock;
    const std::string target = path("target.log"), linked = path("trace.log");
    std::ofstream(target) << "kept\n";
    ASSERT_EQ(::symlink(target.c_str(), linked.c_str()), 0);
    {
        Trace trace(clock, linked);
        EXPECT_FALSE(trace.isOpen());
        trace.line("FT_Close");
    }
    std::string content;
    ASSERT_EQ(ReadRegularFile(target, content), FileRead::Ok);
    EXPECT_EQ(content, "kept\n");

    const std::string plain = path("plain.log");
    Trace trace(clock, plain);
    ASSERT_TRUE(trace.isOpen());
    trace.line("FT_Close");
    bool closeOnExec = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) != plain) continue;
        const int fd = std::stoi(entry.path().filename().string());
        closeOnExec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
    EXPECT_TRUE(closeOnExec);
}

TEST(PrivateFiles, TheHistoryItsSpoolAndTheSensorsMemoryAreTheOwnersAlone) {
    const mode_t umask = ::umask(022); // as a desktop session leaves it
    QTemporaryDir dir;
    const std::string base = dir.path().toStdString();
    {
        kimbx::History history(base + "/new/history.sqlite", {},
                               kimbx::HistoryOptions{base + "/spool/s.sqlite"});
        kimbx::HistoryRecord r = kimbx::NewRecord(kimbx::op::kReadout);
        EXPECT_EQ(history.record(r), kimbx::Recorded::Stored);
        for (const char* file : {"/new/history.sqlite", "/new/history.sqlite-wal"})
            EXPECT_EQ(ModeOf(base + file), 0600u) << file;
        EXPECT_EQ(ModeOf(base + "/new"), 0700u);
    }
    {
        // A spool, as an outage leaves it: the store's folder is a file.
        std::ofstream(base + "/blocked") << "x";
        kimbx::History history(base + "/blocked/history.sqlite", {},
                               kimbx::HistoryOptions{base + "/spool/s.sqlite"});
        EXPECT_EQ(history.record(kimbx::NewRecord(kimbx::op::kReadout)), kimbx::Recorded::Spooled);
        EXPECT_EQ(ModeOf(base + "/spool/s.sqlite"), 0600u);
        EXPECT_EQ(ModeOf(base + "/spool"), 0700u);
    }
    kimbx::sim::EepromBytes bytes{};
    ASSERT_TRUE(kimbx::sim::SaveEeprom(base + "/sim/a/b/sensor.eeprom", bytes));
    EXPECT_EQ(ModeOf(base + "/sim/a/b/sensor.eeprom"), 0600u);
    for (const char* folder : {"/sim", "/sim/a", "/sim/a/b"})
        EXPECT_EQ(ModeOf(base + folder), 0700u) << folder;
    ::umask(umask);
}

} // namespace
