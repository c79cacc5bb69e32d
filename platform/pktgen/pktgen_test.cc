// The wait for the end of a run, in a child process as the throughput
// probe runs it, over a plain device file as the stand-in keeps it.

#include "platform/pktgen/pktgen.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/base/file_util.h"
#include "testing/temp_dir.h"

namespace pktgen {
namespace {

TEST(PktgenTest, OnlyAWholeResultLineAfterTheStartEndsTheRun) {
  const struct {
    const char* text;
    bool ends;
  } kCases[] = {
      {"", false},
      {"Result: Starting\n", false},
      {"count 10\npkt_size 60\n", false},
      {"Result: Starting\nResult: OK: 13(c13+d0) usec, 10 (60byte,0frags)\n",
       true},
      {"Result: Starting\nResult: OK: 13(c13+d0) usec, 10 (60byte", false},
      {"Result: Starting\nResult: No such netdevice: \"wlan-5000mhz\"\n", true},
      {"Result: Starting\nResult: Starting and more\n", true},
      {"Result: Starting\n Result: OK\n", false},
      // An earlier run's end, before this run started.
      {"Result: OK: 5(c5+d0) usec, 3 (60byte,0frags)\nResult: Starting\n",
       false},
      {"Result: OK: 5(c5+d0) usec, 3 (60byte,0frags)\n", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(HoldsRunEnd(c.text), c.ends) << '"' << c.text << '"';
  }
}

class PktgenWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = directory_.path() + "/wlan-5000mhz";
    ASSERT_TRUE(base::WriteFile(base::FilePath(device_),
                                "count 10\nResult: OK: 1(c1+d0) usec\n"));
  }
  void Append(const std::string& text) {
    ASSERT_TRUE(base::AppendToFile(base::FilePath(device_), text));
  }
  // The waiting child, forked as the probe forks it.
  pid_t StartWaiting(int64_t mark) {
    const pid_t pid = fork();
    if (pid == 0) {
      WaitForRunEnd(device_, mark);
      _exit(0);
    }
    return pid;
  }
  // Waits until the child sits in a read (of its watch: it has looked at
  // the file once), polling with a bound; false when it ended instead.
  static bool BlocksInRead(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    for (int i = 0; i < 6000; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) return false;
      std::string syscall;
      if (base::ReadFileToString(base::FilePath(path), &syscall) &&
          syscall.rfind(std::to_string(SYS_read) + " ", 0) == 0) {
        return true;
      }
      usleep(10000);
    }
    return false;
  }
  // Blocks until the child ends: a wait that never ends fails the test by
  // its time limit.
  static bool Ended(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  aptest::ScopedTempDir directory_;
  std::string device_;
};

// The result of an earlier run ends nothing, before the mark or after it
// (written late, for the reset before this start); the run's own start
// line neither: its result line does.
TEST_F(PktgenWaitTest, EndsAtTheResultLineOfTheRun) {
  const int64_t mark = RunMark(device_);
  ASSERT_GT(mark, 0);
  Append("Result: OK: 5(c5+d0) usec, 3 (60byte,0frags)\n");
  Append("Result: Starting\n");
  const pid_t child = StartWaiting(mark);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(BlocksInRead(child)) << "the wait ended before the result";
  Append("Result: OK: 8000(c8000+d0) usec, 10 (60byte,0frags)\n");
  EXPECT_TRUE(Ended(child));
}

// Removed while the child holds it open (as when the node's root goes).
TEST_F(PktgenWaitTest, EndsWhenTheDeviceFileGoes) {
  Append("Result: Starting\n");
  const pid_t child = StartWaiting(RunMark(device_));
  ASSERT_GT(child, 0);
  ASSERT_TRUE(BlocksInRead(child));
  ASSERT_EQ(unlink(device_.c_str()), 0);
  EXPECT_TRUE(Ended(child));
}

// The kernel's own files: its write already waited.
TEST_F(PktgenWaitTest, ReturnsAtOnceOnTheKernelsFiles) {
  const pid_t pid = fork();
  if (pid == 0) {
    WaitForRunEnd("/proc/self/status", 1 << 20);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Ended(pid));
}

}  // namespace
}  // namespace pktgen
