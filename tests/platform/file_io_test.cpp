// Reading and rewriting outside files: only regular files of a sane size are read, a rewrite
// keeps the old file's mode and gives a new one the mode the umask leaves.
#include "platform/file_io.h"

#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
