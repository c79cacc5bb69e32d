#include "ap/common/file_change_monitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"

namespace quorvane {
namespace ap {
namespace {

// inotify queues its events when the file operation returns, so running the
// loop until idle right after it delivers them without waiting.
class FileChangeMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    file_ = (temp_dir_.GetPath() / "watched").string();
  }

  void StartMonitor() {
    monitor_ = std::make_unique<FileChangeMonitor>(file_, [this] { ++calls_; });
  }

  // Number of callbacks the pending events give.
  int RunAndCount() {
    calls_ = 0;
    loop_.RunUntilIdle();
    return calls_;
  }

  base::MessageLoop loop_;
  base::ScopedTempDir temp_dir_;
  std::string file_;
  std::unique_ptr<FileChangeMonitor> monitor_;
  int calls_ = 0;
};

TEST_F(FileChangeMonitorTest, ModificationsOfAnExistingFile) {
  ASSERT_TRUE(base::WriteFile(file_, "one"));
  StartMonitor();
  EXPECT_EQ(0, RunAndCount());

  ASSERT_TRUE(base::AppendToFile(file_, " two"));
  EXPECT_EQ(1, RunAndCount());

  // Several changes read at once give one callback.
  ASSERT_TRUE(base::WriteFile(file_, "three"));
  ASSERT_TRUE(base::AppendToFile(file_, " four"));
  ASSERT_TRUE(base::AppendToFile(file_, " five"));
  EXPECT_EQ(1, RunAndCount());
}

TEST_F(FileChangeMonitorTest, FileCreatedAfterStartIsFollowed) {
  StartMonitor();
  ASSERT_TRUE(base::WriteFile(file_, "created"));
  EXPECT_EQ(1, RunAndCount());

  ASSERT_TRUE(base::AppendToFile(file_, " modified"));
  EXPECT_EQ(1, RunAndCount());
}

TEST_F(FileChangeMonitorTest, DeletedAndWrittenAgain) {
  ASSERT_TRUE(base::WriteFile(file_, "one"));
  StartMonitor();

  ASSERT_TRUE(base::DeleteFile(file_));
  EXPECT_EQ(1, RunAndCount());

  ASSERT_TRUE(base::WriteFile(file_, "two"));
  EXPECT_EQ(1, RunAndCount());
  ASSERT_TRUE(base::AppendToFile(file_, " three"));
  EXPECT_EQ(1, RunAndCount());
}

// Files that hold state are replaced atomically (temporary file renamed over
// the name); every replacement must be seen, not only the first one.
TEST_F(FileChangeMonitorTest, AtomicReplacementsAreFollowed) {
  ASSERT_TRUE(base::WriteFile(file_, "one"));
  StartMonitor();

  for (const char* contents : {"two", "three", "four"}) {
    ASSERT_TRUE(base::WriteFileAtomically(file_, contents));
    EXPECT_GE(RunAndCount(), 1) << contents;
  }
  ASSERT_TRUE(base::AppendToFile(file_, " five"));
  EXPECT_EQ(1, RunAndCount());
}

TEST_F(FileChangeMonitorTest, OtherFilesOfTheDirectoryAreIgnored) {
  ASSERT_TRUE(base::WriteFile(file_, "one"));
  StartMonitor();
  const base::FilePath other = temp_dir_.GetPath() / "watched.other";
  ASSERT_TRUE(base::WriteFile(other, "x"));
  ASSERT_TRUE(base::AppendToFile(other, "y"));
  ASSERT_TRUE(base::WriteFileAtomically(temp_dir_.GetPath() / "watche", "z"));
  ASSERT_TRUE(base::DeleteFile(other));
  EXPECT_EQ(0, RunAndCount());
}

TEST_F(FileChangeMonitorTest, MissingDirectoryIsHarmless) {
  file_ = (temp_dir_.GetPath() / "missing" / "watched").string();
  StartMonitor();
  ASSERT_TRUE(base::CreateDirectory(temp_dir_.GetPath() / "missing"));
  ASSERT_TRUE(base::WriteFile(file_, "x"));
  EXPECT_EQ(0, RunAndCount());
}

TEST_F(FileChangeMonitorTest, CallbackMayDestroyTheMonitor) {
  ASSERT_TRUE(base::WriteFile(file_, "one"));
  monitor_ = std::make_unique<FileChangeMonitor>(file_, [this] {
    ++calls_;
    monitor_.reset();
  });
  ASSERT_TRUE(base::AppendToFile(file_, " two"));
  EXPECT_EQ(1, RunAndCount());
  EXPECT_EQ(nullptr, monitor_);
  ASSERT_TRUE(base::AppendToFile(file_, " three"));
  EXPECT_EQ(0, RunAndCount());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
