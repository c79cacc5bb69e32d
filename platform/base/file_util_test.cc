#include "platform/base/file_util.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/scoped_fd.h"

namespace base {
namespace {

using ::testing::ElementsAre;

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.CreateUniqueTempDir()); }
  FilePath Path(const std::string& name) { return temp_.GetPath() / name; }
  ScopedTempDir temp_;
};

TEST_F(FileUtilTest, ReadWriteAppendAndLimits) {
  std::string data("binary\0data\n", 12);
  ASSERT_TRUE(WriteFile(Path("f"), data));
  std::string read;
  ASSERT_TRUE(ReadFileToString(Path("f"), &read));
  EXPECT_EQ(data, read);
  ASSERT_TRUE(AppendToFile(Path("f"), "more"));
  ASSERT_TRUE(ReadFileToString(Path("f"), &read));
  EXPECT_EQ(data + "more", read);
  int64_t size = 0;
  ASSERT_TRUE(GetFileSize(Path("f"), &size));
  EXPECT_EQ(16, size);

  EXPECT_FALSE(ReadFileToStringWithMaxSize(Path("f"), &read, 10));
  EXPECT_EQ(10u, read.size());
  EXPECT_TRUE(ReadFileToStringWithMaxSize(Path("f"), &read, 16));
  for (size_t max_size : {size_t{15}, size_t{16}}) {
    const int fd = open(Path("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, fd);
    errno = 0;
    EXPECT_EQ(max_size == 16,
              ReadFromFileDescriptorWithMaxSize(fd, &read, max_size));
    EXPECT_EQ(max_size == 16 ? 0 : EFBIG, errno);
    EXPECT_EQ(max_size, read.size());
    close(fd);
  }

  EXPECT_TRUE(SyncDirectory(temp_.GetPath()));
  EXPECT_FALSE(SyncDirectory(Path("f")));
  EXPECT_FALSE(SyncDirectory(Path("missing")));

  EXPECT_FALSE(ReadFileToString(Path("missing"), &read));
  EXPECT_TRUE(read.empty());
  EXPECT_FALSE(AppendToFile(Path("missing"), "x"));
  EXPECT_FALSE(WriteFile(Path("no/such/dir/f"), "x"));
  EXPECT_TRUE(ReadFileToString(Path("f"), nullptr));
}

TEST_F(FileUtilTest, AtomicWriteReplacesAndHonoursMode) {
  ASSERT_TRUE(WriteFile(Path("state"), "old"));
  ASSERT_TRUE(WriteFileAtomically(Path("state"), "new contents", 0600));
  std::string read;
  ASSERT_TRUE(ReadFileToString(Path("state"), &read));
  EXPECT_EQ("new contents", read);
  mode_t mode = 0;
  ASSERT_TRUE(GetPosixFilePermissions(Path("state"), &mode));
  EXPECT_EQ(0600u, mode);
  // No temporary file stays behind.
  std::vector<FilePath> entries;
  ASSERT_TRUE(ListDirectory(temp_.GetPath(), &entries));
  EXPECT_THAT(entries, ElementsAre(Path("state")));
  EXPECT_FALSE(WriteFileAtomically(Path("missing-dir/state"), "x"));
}

// A writer killed at a random point leaves the old or the new contents, in
// full: never a mix, a truncated or an empty file; flushed or not. What the
// killed write left beside the file is found and deleted, and nothing else.
TEST_F(FileUtilTest, AtomicWriteSurvivesWriterKilledMidway) {
  const std::string a(512 * 1024, 'A');
  const std::string b(384 * 1024, 'B');
  const FilePath path = Path("state");
  ASSERT_TRUE(WriteFile(path, a));
  ASSERT_TRUE(WriteFile(Path(".other.tmp-abcdef"), "not ours"));
  ASSERT_TRUE(WriteFile(Path("state.tmp-abcdef"), "not ours"));
  for (int round = 0; round < 6; ++round) {
    const bool flush = round % 2 == 0;
    int progress[2];
    ASSERT_EQ(0, pipe(progress));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(progress[0]);
      for (int i = 0;; ++i) {
        if (flush) {
          WriteFileAtomically(path, i % 2 ? a : b);
        } else {
          WriteFileAtomicallyUnflushed(path, i % 2 ? a : b);
        }
        if (write(progress[1], "x", 1) != 1) _exit(1);
      }
    }
    close(progress[1]);
    // Let the writer finish a round number of writes (a different one each
    // time), then kill it while it is busy with the next.
    char buf[8];
    for (int done = 0; done < round; ++done)
      ASSERT_EQ(1, read(progress[0], buf, 1));
    kill(pid, SIGKILL);
    int status;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    close(progress[0]);

    std::string read_back;
    ASSERT_TRUE(ReadFileToString(path, &read_back));
    EXPECT_TRUE(read_back == a || read_back == b)
        << "round " << round << ": " << read_back.size() << " bytes";

    // Plant a leftover as a write killed before its rename leaves it.
    ASSERT_TRUE(WriteFile(Path(".state.tmp-zzzzzz"), "cut short"));
    EXPECT_TRUE(DeleteAtomicWriteLeftovers(path));
    std::vector<FilePath> entries;
    ASSERT_TRUE(ListDirectory(temp_.GetPath(), &entries));
    EXPECT_THAT(entries, ElementsAre(Path(".other.tmp-abcdef"), Path("state"),
                                     Path("state.tmp-abcdef")));
  }
  EXPECT_TRUE(DeleteAtomicWriteLeftovers(Path("missing-dir/state")));
}

TEST_F(FileUtilTest, DirectoriesLinksAndListing) {
  const FilePath deep = Path("a/b/c");
  ASSERT_TRUE(CreateDirectory(deep));
  EXPECT_TRUE(CreateDirectory(deep)) << "existing is fine";
  EXPECT_TRUE(DirectoryExists(deep));
  ASSERT_TRUE(WriteFile(Path("a/file"), "x"));
  EXPECT_FALSE(CreateDirectory(Path("a/file/sub")));
  EXPECT_FALSE(DirectoryExists(Path("a/file")));
  EXPECT_TRUE(PathExists(Path("a/file")));

  ASSERT_TRUE(CreateSymbolicLink("configuration.1", Path("a/latest")));
  FilePath target;
  ASSERT_TRUE(ReadSymbolicLink(Path("a/latest"), &target));
  EXPECT_EQ(FilePath("configuration.1"), target);
  EXPECT_TRUE(IsLink(Path("a/latest")));
  EXPECT_FALSE(PathExists(Path("a/latest"))) << "dangling link";
  EXPECT_FALSE(CreateSymbolicLink("other", Path("a/latest")));
  EXPECT_FALSE(ReadSymbolicLink(Path("a/file"), &target));

  std::vector<FilePath> entries;
  ASSERT_TRUE(ListDirectory(Path("a"), &entries));
  EXPECT_THAT(entries,
              ElementsAre(Path("a/b"), Path("a/file"), Path("a/latest")));
  ASSERT_TRUE(ListDirectory(Path("a"), &entries, kFiles));
  EXPECT_THAT(entries, ElementsAre(Path("a/file")));
  ASSERT_TRUE(ListDirectory(Path("a"), &entries, kDirectories | kSymlinks));
  EXPECT_THAT(entries, ElementsAre(Path("a/b"), Path("a/latest")));
  EXPECT_FALSE(ListDirectory(Path("nope"), &entries));

  EXPECT_TRUE(DeleteFile(Path("a/latest")));
  EXPECT_TRUE(DeleteFile(Path("a/latest"))) << "missing is fine";
  EXPECT_FALSE(DeleteFile(Path("a/b"))) << "not empty";
  // A link to a directory goes, not the directory; an empty directory goes.
  ASSERT_TRUE(CreateSymbolicLink(Path("a/b"), Path("a/to-b")));
  ASSERT_TRUE(CreateDirectory(Path("a/empty")));
  EXPECT_TRUE(DeleteFile(Path("a/to-b")));
  EXPECT_FALSE(IsLink(Path("a/to-b")));
  EXPECT_TRUE(DirectoryExists(Path("a/b")));
  EXPECT_TRUE(DeleteFile(Path("a/empty")));
  EXPECT_FALSE(PathExists(Path("a/empty")));
  EXPECT_TRUE(DeletePathRecursively(Path("a")));
  EXPECT_FALSE(PathExists(Path("a")));
  EXPECT_TRUE(DeletePathRecursively(Path("a")));
}

// A removal bounded in entries stops at the bound and leaves the rest,
// whole, for a later one; within the bound it removes the tree.
TEST_F(FileUtilTest, BoundedRemovalStopsAtItsBound) {
  ASSERT_TRUE(CreateDirectory(Path("tree/sub")));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(WriteFile(Path("tree/sub/f" + std::to_string(i)), "x"));
  }
  ScopedFD parent(open(temp_.GetPath().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(parent.is_valid());
  // The tree, sub and 10 files: 12 entries.
  EXPECT_FALSE(DeletePathRecursivelyAt(parent.get(), "tree", 6));
  std::vector<FilePath> left;
  ASSERT_TRUE(ListDirectory(Path("tree/sub"), &left));
  EXPECT_EQ(6u, left.size());
  EXPECT_TRUE(DeletePathRecursivelyAt(parent.get(), "tree", 8));
  EXPECT_FALSE(PathExists(Path("tree")));
}

TEST_F(FileUtilTest, TemporaryDirectories) {
  FilePath one, two;
  ASSERT_TRUE(CreateTemporaryDirInDir(temp_.GetPath(), "configuration.", &one));
  ASSERT_TRUE(CreateTemporaryDirInDir(temp_.GetPath(), "configuration.", &two));
  EXPECT_NE(one, two);
  EXPECT_EQ(temp_.GetPath(), one.parent_path());
  EXPECT_EQ(0u, one.filename().string().find("configuration."));
  EXPECT_EQ(20u, one.filename().string().size());

  FilePath kept;
  {
    ScopedTempDir scoped;
    ASSERT_TRUE(scoped.CreateUniqueTempDirUnderPath(temp_.GetPath()));
    ASSERT_TRUE(WriteFile(scoped.GetPath() / "x", "y"));
    kept = scoped.GetPath();
  }
  EXPECT_FALSE(PathExists(kept));
  {
    ScopedTempDir scoped;
    ASSERT_TRUE(scoped.CreateUniqueTempDirUnderPath(temp_.GetPath()));
    kept = scoped.Take();
  }
  EXPECT_TRUE(DirectoryExists(kept));
}

TEST(FilesystemRootTest, PrefixesRootWhenSet) {
  unsetenv(kFilesystemRootVariable);
  EXPECT_EQ(FilePath("/var/lib/ap/monitor"), RootedPath("/var/lib/ap/monitor"));
  setenv(kFilesystemRootVariable, "/tmp/node1/", 1);
  EXPECT_EQ(FilePath("/tmp/node1/var/lib/ap/monitor"),
            RootedPath("/var/lib/ap/monitor"));
  EXPECT_EQ("/tmp/node1", FilesystemRoot());
  setenv(kFilesystemRootVariable, "", 1);
  EXPECT_EQ(FilePath("/etc/ap"), RootedPath("/etc/ap"));
  unsetenv(kFilesystemRootVariable);
}

}  // namespace
}  // namespace base
