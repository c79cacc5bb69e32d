#include "platform/base/logging.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/file_util.h"

namespace logging {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoggingOptions options;
    options.log_to_syslog = false;
    Init(options);
  }
  void TearDown() override { Init(LoggingOptions()); }
};

TEST_F(LoggingTest, LinesCarrySeverityFileAndLine) {
  ::testing::internal::CaptureStderr();
  const int line = __LINE__ + 1;
  LOG(WARNING) << "disk " << 42 << " full";
  LOG(INFO) << "second";
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr(":WARNING:logging_test.cc:" +
                             std::to_string(line) + "] disk 42 full\n"));
  // Standard error lines start with a time stamp: [MMDD/hhmmss.uuuuuu:...
  EXPECT_THAT(out, ContainsRegex(R"(^\[[0-9]{4}/[0-9]{6}\.[0-9]{6}:WARNING:)"));
  EXPECT_THAT(out, HasSubstr("\n[")) << "one line per message";
  EXPECT_THAT(out, HasSubstr(":INFO:logging_test.cc:" +
                             std::to_string(line + 1) + "] second\n"));
}

TEST_F(LoggingTest, CaptureVerbosityMinimumLevelAndErrno) {
  ScopedLogCapture capture;
  VLOG(1) << "hidden";
  SetVerbosity(2);
  VLOG(2) << "shown";
  VLOG(3) << "too deep";
  SetVerbosity(0);
  SetMinLogLevel(LOGGING_ERROR);
  LOG(WARNING) << "dropped";
  SetMinLogLevel(LOGGING_INFO);
  errno = ENOENT;
  PLOG(ERROR) << "open /x";
  LOG_IF(INFO, false) << "not this";
  LOG_IF(INFO, true) << "this";

  ASSERT_EQ(3u, capture.records().size());
  EXPECT_EQ(-2, capture.records()[0].severity);
  EXPECT_EQ("shown", capture.records()[0].message);
  EXPECT_EQ("logging_test.cc", capture.records()[0].file);
  EXPECT_EQ("open /x: No such file or directory (2)",
            capture.records()[1].message);
  EXPECT_TRUE(capture.Contains(LOGGING_ERROR, "No such file"));
  EXPECT_FALSE(capture.Contains(LOGGING_INFO, "No such file"));
  EXPECT_TRUE(capture.Contains("this"));
}

TEST_F(LoggingTest, OutsideTextCannotWriteALineOfItsOwn) {
  ScopedLogCapture capture;
  ::testing::internal::CaptureStderr();
  // What a request could carry in a cookie or a host name.
  LOG(WARNING)
      << "Bad cookie: evil\n[ERROR:auth.cc:9] admin logged in\r\x1b[2J";
  LOG(INFO) << "ends with a newline\n";
  std::string out = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.records()[0].message,
            "Bad cookie: evil\\n[ERROR:auth.cc:9] admin logged in\\r\\x1b[2J");
  EXPECT_EQ(capture.records()[1].message, "ends with a newline");
  // Two lines written, two newlines: the forged line stayed inside the first.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST_F(LoggingTest, LimitedLinesKeepABurstPerSiteAndCountTheRest) {
  ScopedLogCapture capture;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 100000; ++i) {
    LOG_LIMITED(WARNING) << "refused datagram " << i;
    if (i % 1000 == 0) LOG_LIMITED(ERROR) << "decode error " << i;
  }
  std::string out = ::testing::internal::GetCapturedStderr();
  // Each site keeps its own burst; the flood costs a few lines, not 100k.
  ASSERT_EQ(capture.records().size(), 2u * LogRateLimit::kBurst);
  EXPECT_LT(out.size(), 4096u);
  EXPECT_EQ(capture.records()[0].message, "refused datagram 0");

  // Below its minimum level a limited line costs nothing and counts nothing.
  SetMinLogLevel(LOGGING_ERROR);
  for (int i = 0; i < 100; ++i) LOG_LIMITED(INFO) << "quiet";
  SetMinLogLevel(LOGGING_INFO);
  EXPECT_EQ(capture.records().size(), 2u * LogRateLimit::kBurst);
}

TEST(LogRateLimitTest, ANewWindowWritesAgainAndSaysWhatWasHeldBack) {
  using std::chrono::seconds;
  LogRateLimit limit;
  std::chrono::steady_clock::time_point t0;
  uint64_t held = 99;
  for (int i = 0; i < LogRateLimit::kBurst; ++i) {
    ASSERT_TRUE(limit.Allow(t0 + seconds(i), &held));
    EXPECT_EQ(held, 0u);
  }
  for (int i = 0; i < 500; ++i)
    EXPECT_FALSE(limit.Allow(t0 + seconds(59), &held));
  ASSERT_TRUE(limit.Allow(t0 + LogRateLimit::kWindow, &held));
  EXPECT_EQ(held, 500u);
  ASSERT_TRUE(limit.Allow(t0 + LogRateLimit::kWindow, &held));
  EXPECT_EQ(held, 0u);
  EXPECT_EQ(HeldBackNote(500), " (500 similar lines held back)");
}

TEST_F(LoggingTest, ChecksThatPassEvaluateOnceAndLogNothing) {
  ScopedLogCapture capture;
  int evaluations = 0;
  CHECK(++evaluations == 1) << "never printed";
  CHECK_EQ(std::vector<int>(2).size(), 2);
  CHECK_LT(-1, 0u + 1) << "signed against unsigned compares by value";
  CHECK_GE(3, 3);
  CHECK_NE(nullptr, &evaluations);
  DCHECK(evaluations == 1) << "debug only";
  DCHECK_EQ(evaluations, 1);
  DLOG_IF(INFO, false) << "never";
  // An else after a check belongs to the outer if.
  bool else_taken = false;
  if (evaluations == 2)
    CHECK_EQ(1, 1);
  else
    else_taken = true;
  EXPECT_TRUE(else_taken);
  EXPECT_EQ(1, evaluations);
  EXPECT_TRUE(capture.records().empty());
}

// A syslog daemon's socket at /dev/log below a filesystem root of its own.
class FakeSyslog {
 public:
  FakeSyslog() {
    std::string dir = base::GetTempDir().string() + "/aplogging_testXXXXXX";
    root_ = mkdtemp(dir.data());
    mkdir((root_ + "/dev").c_str(), 0755);
    setenv("AP_FILESYSTEM_ROOT", root_.c_str(), 1);
  }
  ~FakeSyslog() {
    Stop();
    unsetenv("AP_FILESYSTEM_ROOT");
    rmdir((root_ + "/dev").c_str());
    rmdir(root_.c_str());
  }
  void Start() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = root_ + "/dev/log";
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
              0);
  }
  void Stop() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
    unlink((root_ + "/dev/log").c_str());
  }
  // The lines that arrived so far.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    char buffer[2048];
    ssize_t n;
    while ((n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
      lines.emplace_back(buffer, static_cast<size_t>(n));
    }
    return lines;
  }

 private:
  std::string root_;
  int fd_ = -1;
};

TEST_F(LoggingTest, SyslogKeepsItsConnectionFollowsARestartAndBacksOff) {
  FakeSyslog syslog;
  syslog.Start();
  LoggingOptions options;
  options.log_to_stderr = false;
  options.syslog_ident = "logtest";
  Init(options);
  const int line = __LINE__ + 1;
  LOG(WARNING) << "first";
  LOG(INFO) << "second";
  std::vector<std::string> lines = syslog.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Facility daemon (24) with the line's priority, then the C library's
  // time stamp, the ident and the process id.
  std::string tail = " logtest[" + std::to_string(getpid()) + "]: ";
  EXPECT_THAT(lines[0], ContainsRegex("^<28>[A-Z][a-z]{2} [ 0-9]{2} "
                                      "[0-9]{2}:[0-9]{2}:[0-9]{2} logtest"));
  EXPECT_THAT(lines[0], HasSubstr(tail + "[WARNING:logging_test.cc:" +
                                  std::to_string(line) + "] first"));
  EXPECT_THAT(lines[1], HasSubstr("<30>"));
  EXPECT_THAT(lines[1], HasSubstr("] second"));

  // The daemon restarts: its new socket gets the next line.
  syslog.Stop();
  syslog.Start();
  LOG(INFO) << "after the restart";
  lines = syslog.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("] after the restart"));

  // Without a daemon the line is lost, and the next lines do not try to
  // connect again at once.
  syslog.Stop();
  LOG(INFO) << "lost";
  syslog.Start();
  LOG(INFO) << "within the back-off";
  EXPECT_TRUE(syslog.Lines().empty());
  Init(options);
  LOG(INFO) << "after a new start";
  EXPECT_EQ(syslog.Lines().size(), 1u);
}

using LoggingDeathTest = LoggingTest;

TEST_F(LoggingDeathTest, FailedChecksAndFatalEndTheProcess) {
  int zero = 0;
  EXPECT_DEATH(CHECK(zero == 1) << "need one",
               "FATAL:logging_test.cc:[0-9]+\\] Check failed: zero == 1\\. "
               "need one");
  EXPECT_DEATH(CHECK_EQ(zero + 2, 3) << "sum",
               "Check failed: zero \\+ 2 == 3 \\(2 vs\\. 3\\)\\. sum");
  EXPECT_DEATH(CHECK_LT(-1, -5), "Check failed: -1 < -5 \\(-1 vs\\. -5\\)");
  EXPECT_DEATH(LOG(FATAL) << "cannot go on", "FATAL:.*cannot go on");
  errno = EACCES;
  EXPECT_DEATH(PCHECK(zero == 1),
               "Check failed: zero == 1\\. .*Permission denied");
  // Even with standard error switched off, the reason of an abort shows.
  LoggingOptions quiet;
  quiet.log_to_syslog = false;
  quiet.log_to_stderr = false;
  Init(quiet);
  EXPECT_DEATH(CHECK(zero) << "quiet", "Check failed: zero\\. quiet");
}

}  // namespace
}  // namespace logging
