// What the safe open takes and refuses, in a directory of our own and in
// one anyone can write.

#include "ap/common/safe_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/base/file_util.h"
#include "testing/privileged.h"

namespace quorvane {
namespace ap {
namespace {

class SafeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    own_ = temp_.GetPath() / "own";
    shared_ = temp_.GetPath() / "shared";
    ASSERT_TRUE(base::CreateDirectory(own_));
    ASSERT_TRUE(base::CreateDirectory(shared_));
    // As /tmp is.
    ASSERT_EQ(0, chmod(shared_.c_str(), 01777));
    secret_ = temp_.GetPath() / "secret";
    ASSERT_TRUE(base::WriteFile(secret_, "refresh-token\n", 0600));
  }

  base::ScopedTempDir temp_;
  base::FilePath own_, shared_, secret_;
};

TEST_F(SafeFileTest, TakesRegularFilesAndLinksOnlyWhereOthersCannotWrite) {
  for (const base::FilePath& directory : {own_, shared_}) {
    SCOPED_TRACE(directory.string());
    const base::FilePath file = directory / "file";
    ASSERT_TRUE(base::WriteFile(file, "fwid=1\n"));
    std::string contents;
    EXPECT_TRUE(ReadFileSafely(file, 64, &contents));
    EXPECT_EQ("fwid=1\n", contents);
    // Larger than the caller expects.
    EXPECT_FALSE(ReadFileSafely(file, 6, &contents));

    const base::FilePath link = directory / "link";
    ASSERT_EQ(0, symlink(secret_.c_str(), link.c_str()));
    const bool followed = ReadFileSafely(link, 64, &contents);
    EXPECT_EQ(directory == own_, followed);
    if (directory == shared_) EXPECT_EQ(ELOOP, errno);
    // A file that belongs in /tmp is taken as there wherever it lies.
    EXPECT_FALSE(OpenFileInSharedDirectory(link));
    EXPECT_TRUE(OpenFileInSharedDirectory(file));

    // Nobody writes to it: opening it for reading would wait forever.
    const base::FilePath fifo = directory / "fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
    EXPECT_FALSE(OpenFileSafely(fifo));
    EXPECT_FALSE(OpenFileSafely(directory));
    EXPECT_FALSE(OpenFileSafely(directory / "missing"));
  }
}

TEST_F(SafeFileTest, TakesOnlyFilesOfRootOrOursWhereOthersCanWrite) {
  if (!aptest::CanChangeOwners()) {
    AP_SKIP_WITHOUT_PRIVILEGE("needs root to give a file to another user");
  }
  for (const base::FilePath& directory : {own_, shared_}) {
    SCOPED_TRACE(directory.string());
    const base::FilePath file = directory / "planted";
    ASSERT_TRUE(base::WriteFile(file, "fwid=planted\n", 0644));
    ASSERT_EQ(0, chown(file.c_str(), 65534, 65534));
    std::string contents;
    EXPECT_EQ(directory == own_, ReadFileSafely(file, 64, &contents));
  }
  // A directory another user owns is theirs to change, whatever its mode.
  const base::FilePath theirs = temp_.GetPath() / "theirs";
  ASSERT_TRUE(base::CreateDirectory(theirs));
  ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
  ASSERT_EQ(0, symlink(secret_.c_str(), (theirs / "link").c_str()));
  EXPECT_FALSE(OpenFileSafely(theirs / "link"));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
