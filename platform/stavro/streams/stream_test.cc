#include "platform/stavro/streams/stream.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"

namespace stavro {
namespace {

std::string MakeData(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
  return data;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = base::GetTempDir().string() + "/apstreamtestXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir.data()));
    dir_ = dir;
  }
  void TearDown() override { ASSERT_EQ(0, system(("rm -rf " + dir_).c_str())); }

  base::MessageLoop loop_;
  std::string dir_;
};

TEST_F(StreamTest, CopiesMemoryIntoPipeBiggerThanItsBuffer) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const std::string data = MakeData(300 * 1024);
  ErrorPtr error;
  StreamPtr in = MemoryStream::OpenCopyOf(data, &error);
  StreamPtr out = FileStream::FromFileDescriptor(fds[1], true, &error);
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(out->CanRead());
  EXPECT_TRUE(out->CanWrite());

  uint64_t copied = 0;
  bool done = false;
  stream_utils::CopyData(
      std::move(in), std::move(out),
      [&](StreamPtr, StreamPtr, uint64_t size) {
        copied = size;
        done = true;
      },
      [&](StreamPtr, StreamPtr, const Error* e) {
        ADD_FAILURE() << e->ToString();
        done = true;
      });

  // The reader sees end of file once the copy released the write end.
  std::string received;
  auto watch =
      loop_.WatchFileDescriptor(fds[0], true, base::MessageLoop::kRead, [&] {
        char buffer[8192];
        ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n > 0) {
          received.append(buffer, static_cast<size_t>(n));
        } else {
          loop_.Quit();
        }
      });
  loop_.Run();
  loop_.CancelWatch(watch);
  close(fds[0]);
  EXPECT_TRUE(done);
  EXPECT_EQ(data.size(), copied);
  EXPECT_TRUE(received == data);
}

TEST_F(StreamTest, CopiesIntoFileCreatedOrTruncated) {
  const std::string path = dir_ + "/report.gz";
  std::ofstream(path) << "old content that is longer than the new one";
  ErrorPtr error;
  StreamPtr out =
      FileStream::Open(path, Stream::AccessMode::kWrite,
                       FileStream::Disposition::kCreateAlways, &error);
  ASSERT_TRUE(out);
  bool done = false;
  stream_utils::CopyData(
      MemoryStream::OpenCopyOf(std::string("new"), &error), std::move(out),
      [&](StreamPtr, StreamPtr, uint64_t) {
        done = true;
        loop_.Quit();
      },
      [&](StreamPtr, StreamPtr, const Error*) {
        ADD_FAILURE();
        loop_.Quit();
      });
  loop_.Run();
  EXPECT_TRUE(done);
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ("new", content.str());

  EXPECT_EQ(nullptr,
            FileStream::Open(dir_ + "/missing", Stream::AccessMode::kRead,
                             FileStream::Disposition::kOpenExisting, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ("ENOENT", error->GetCode());
}

TEST_F(StreamTest, ReaderGoingAwayEndsCopyWithError) {
  signal(SIGPIPE, SIG_IGN);  // as the daemon skeleton does
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  close(fds[0]);
  ErrorPtr error;
  const Error* reported = nullptr;
  ErrorPtr copy_error;
  stream_utils::CopyData(
      MemoryStream::OpenCopyOf(MakeData(100000), &error),
      FileStream::FromFileDescriptor(fds[1], true, &error),
      [&](StreamPtr, StreamPtr, uint64_t) {
        ADD_FAILURE();
        loop_.Quit();
      },
      [&](StreamPtr, StreamPtr, const Error* e) {
        copy_error = e->Clone();
        reported = copy_error.get();
        loop_.Quit();
      });
  loop_.Run();
  ASSERT_TRUE(reported);
  EXPECT_EQ("EPIPE", reported->GetCode());
}

TEST_F(StreamTest, NonBlockingReadsOfAnEmptyPipe) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ErrorPtr error;
  StreamPtr in = FileStream::FromFileDescriptor(fds[0], true, &error);
  char buffer[16];
  size_t size = 1;
  bool end = true;
  ASSERT_TRUE(in->ReadNonBlocking(buffer, sizeof(buffer), &size, &end, &error));
  EXPECT_EQ(0u, size);
  EXPECT_FALSE(end);

  bool readable = false;
  ASSERT_TRUE(in->WaitForData(
      Stream::AccessMode::kRead,
      [&](Stream::AccessMode) {
        readable = true;
        loop_.Quit();
      },
      &error));
  ASSERT_EQ(16, write(fds[1], "0123456789abcdef", 16));
  loop_.Run();
  EXPECT_TRUE(readable);
  ASSERT_TRUE(in->ReadNonBlocking(buffer, sizeof(buffer), &size, &end, &error));
  EXPECT_EQ(16u, size);
  close(fds[1]);
  ASSERT_TRUE(in->ReadNonBlocking(buffer, sizeof(buffer), &size, &end, &error));
  EXPECT_EQ(0u, size);
  EXPECT_TRUE(end);
}

}  // namespace
}  // namespace stavro
