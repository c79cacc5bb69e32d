#include "platform/kestro/io_handler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/test_message_loop.h"

namespace kestro {
namespace {

TEST(IOHandlerTest, InputHandlerDeliversEachDatagramUntilStopped) {
  base::TestMessageLoop loop;
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds));
  std::vector<std::string> received;
  std::vector<std::string> errors;
  auto handler =
      IOHandlerFactoryContainer::GetInstance()
          ->GetIOHandlerFactory()
          ->CreateIOInputHandler(
              fds[0],
              [&](InputData* data) {
                received.emplace_back(reinterpret_cast<char*>(data->buf),
                                      data->len);
              },
              [&](const std::string& error) { errors.push_back(error); });
  ASSERT_EQ(5, write(fds[1], "hello", 5));
  ASSERT_EQ(3, write(fds[1], "abc", 3));
  loop.RunUntilIdle();
  EXPECT_EQ((std::vector<std::string>{"hello", "abc"}), received);

  handler->Stop();
  ASSERT_EQ(1, write(fds[1], "x", 1));
  loop.RunUntilIdle();
  EXPECT_EQ(2u, received.size());
  EXPECT_TRUE(errors.empty());
  handler.reset();
  close(fds[0]);
  close(fds[1]);
}

TEST(IOHandlerTest, ReadyHandlerReportsTheDescriptor) {
  base::TestMessageLoop loop;
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds));
  int ready_fd = -1;
  auto handler =
      IOHandlerFactoryContainer::GetInstance()
          ->GetIOHandlerFactory()
          ->CreateIOReadyHandler(fds[0], IOHandler::kModeInput, [&](int fd) {
            ready_fd = fd;
            char byte;
            ASSERT_EQ(1, read(fd, &byte, 1));
          });
  loop.RunUntilIdle();
  EXPECT_EQ(-1, ready_fd);
  ASSERT_EQ(1, write(fds[1], "x", 1));
  loop.RunUntilIdle();
  EXPECT_EQ(fds[0], ready_fd);
  handler.reset();
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace kestro
