#include "ap/common/dbus_pipe.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "platform/base/file_util.h"

namespace quorvane {
namespace ap {
namespace {

TEST(DBusPipeTest, CarriesBytesFromWriteEndToReadEnd) {
  stavro::ErrorPtr error;
  std::unique_ptr<DBusPipe> pipe = DBusPipe::Create(&error);
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(error);
  dbus::FileDescriptor read_fd = pipe->TakeReadFd();
  {
    dbus::FileDescriptor write_fd = pipe->TakeWriteFd();
    ASSERT_TRUE(base::WriteFileDescriptor(write_fd.get(), "report"));
  }  // Closing the write end ends the stream.
  EXPECT_FALSE(pipe->read_fd().is_valid());
  EXPECT_FALSE(pipe->write_fd().is_valid());
  std::string contents;
  ASSERT_TRUE(base::ReadFromFileDescriptor(read_fd.get(), &contents));
  EXPECT_EQ(contents, "report");
}

TEST(DBusPipeTest, DestroyingThePipeClosesTheEndsItStillHolds) {
  std::unique_ptr<DBusPipe> pipe = DBusPipe::Create(nullptr);
  ASSERT_TRUE(pipe);
  dbus::FileDescriptor read_fd = pipe->TakeReadFd();
  pipe.reset();
  std::string contents;
  // End of file at once: no write end is left open.
  ASSERT_TRUE(base::ReadFromFileDescriptor(read_fd.get(), &contents));
  EXPECT_EQ(contents, "");
}

TEST(DBusPipeTest, FailureToCreateIsAnIoError) {
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  // Fill the descriptor table so that pipe() fails with EMFILE.
  struct rlimit low = old_limit;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fds;
  for (int fd; (fd = dup(0)) >= 0;) fds.push_back(fd);
  stavro::ErrorPtr error;
  std::unique_ptr<DBusPipe> pipe = DBusPipe::Create(&error);
  for (int fd : fds) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  EXPECT_FALSE(pipe);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetDomain(), "ap");
  EXPECT_EQ(error->GetCode(), "io_error");
  EXPECT_EQ(error->GetMessage(), "Failed to create pipe: Too many open files");
}

TEST(DBusPipeDeathTest, TakingAnEndTwiceIsFatal) {
  std::unique_ptr<DBusPipe> pipe = DBusPipe::Create(nullptr);
  ASSERT_TRUE(pipe);
  pipe->TakeWriteFd();
  EXPECT_DEATH(pipe->TakeWriteFd(), "write_fd_.is_valid\\(\\)");
  pipe->TakeReadFd();
  EXPECT_DEATH(pipe->TakeReadFd(), "read_fd_.is_valid\\(\\)");
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
