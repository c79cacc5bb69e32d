#include "ap/syslog/syslog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ap/syslog/log.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace syslog {
namespace {

// A syslog daemon's socket at /dev/log under the test's filesystem root.
class FakeSyslog {
 public:
  explicit FakeSyslog(const aptest::TempFilesystemRoot& root) {
    root.CreateDirectory("/dev");
    std::string path = root.Resolve("/dev/log");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  ~FakeSyslog() { close(fd_); }

  std::string Receive() {
    char buffer[4096];
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
};

TEST(SyslogTest, LinesGoToSyslogWithTagPriorityAndSourceLine) {
  aptest::TempFilesystemRoot root;
  FakeSyslog daemon(root);
  StartSyslog("/usr/bin/nameward");
  LogCapture capture;
  int line = __LINE__ + 1;
  SLOG() << "Failed to unmarshal configuration: " << vix::Error("bad");

  std::string expected_text = "syslog_test.cc:" + std::to_string(line) +
                              ": Failed to unmarshal configuration: bad";
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{expected_text});
  std::string packet = daemon.Receive();
  EXPECT_EQ(packet.rfind("<6>", 0), 0u) << packet;
  std::string tail =
      " nameward[" + std::to_string(getpid()) + "]: " + expected_text + "\n";
  ASSERT_GE(packet.size(), tail.size());
  EXPECT_EQ(packet.substr(packet.size() - tail.size()), tail);
  SetLogSink(nullptr);
}

TEST(SyslogTest, OutsideTextStaysInItsLineAndFloodsAreHeldBack) {
  LogCapture capture;
  testing::internal::CaptureStderr();
  SLOG() << "Refused query for \"a\nsyslog_test.cc:1: forged\"";
  for (int i = 0; i < 50000; ++i) SLOG_LIMITED() << "Dropped packet " << i;
  std::string err = testing::internal::GetCapturedStderr();

  std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u + logging::LogRateLimit::kBurst);
  EXPECT_NE(lines[0].find("a\\nsyslog_test.cc:1: forged"), std::string::npos)
      << lines[0];
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'),
            1 + logging::LogRateLimit::kBurst);
  EXPECT_LT(err.size(), 4096u);
}

// A syslog daemon that stops reading must not stop the program that logs:
// its queue holds ten datagrams, the rest of the lines are lost.
TEST(SyslogTest, ASyslogThatDoesNotReadNeverBlocksTheLogger) {
  aptest::TempFilesystemRoot root;
  FakeSyslog daemon(root);
  StartSyslog("/usr/bin/nameward");
  for (int i = 0; i < 200; ++i) SLOG() << "line " << i;
  EXPECT_NE(daemon.Receive().find("line 0"), std::string::npos);
  SetLogSink(nullptr);
}

TEST(SyslogDeathTest, NoSyslogStopsTheProgram) {
  aptest::TempFilesystemRoot root;  // No /dev/log below it.
  EXPECT_EXIT(StartSyslog("nameward"), testing::ExitedWithCode(1),
              "syslog_test.cc|syslog.cc:[0-9]+: Failed to open syslog: Unix "
              "syslog delivery error");
}

TEST(SyslogTest, FatalLinesAreWrittenBeforeTheExit) {
  EXPECT_EXIT(SLOG_FATAL() << "Watching for update status signal: "
                           << vix::Error("no bus"),
              testing::ExitedWithCode(1),
              "syslog_test.cc:[0-9]+: Watching for update status signal: "
              "no bus");
}

}  // namespace
}  // namespace syslog
}  // namespace ap
}  // namespace quorvane
