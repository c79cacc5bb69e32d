// The main function of every test binary.
//
// Every test process runs in a network namespace of its own, made here
// before anything else: it has only loopback, so nothing a test or a
// program it starts sends can reach this machine's network or a host
// beyond it. As root the namespace is made directly; without root inside a
// user namespace in which the test is root, so that the tests that make
// namespaces, bridges and veths of their own run too. Where neither is
// allowed, AP_TEST_NETWORK=host tells ChildProcess to start nothing.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/base/log_rate_limit.h"

namespace {

// Every test starts with the log's rate limits fresh, as it would alone:
// a test that floods a call site must not mute the line a later one in the
// same process waits for.
class FreshLogRateLimits : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    logging::ResetLogRateLimitsForTesting();
  }
};

bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

bool BringUpLoopback() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request = {};
  strcpy(request.ifr_name, "lo");
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

// Returns what failed, empty on success.
std::string IsolateNetwork() {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNET) != 0) {
      return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    }
  } else {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // Needs a single-threaded process, which main() still is. The mount
    // namespace is the user namespace's too, so that a test can come back
    // to it from one of its own.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
      return std::string(
                 "unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS): ") +
             strerror(errno);
    }
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map",
                       "0 " + std::to_string(uid) + " 1\n") ||
        !WriteProcFile("/proc/self/gid_map",
                       "0 " + std::to_string(gid) + " 1\n")) {
      return std::string("cannot map root in the user namespace: ") +
             strerror(errno);
    }
  }
  if (!BringUpLoopback()) {
    return std::string("cannot bring up loopback: ") + strerror(errno);
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string failure = IsolateNetwork();
  if (failure.empty()) {
    setenv("AP_TEST_NETWORK", "isolated", 1);
  } else {
    fprintf(stderr,
            "No network namespace for the tests (%s): they run on this "
            "machine's network, and no test may start a program.\n",
            failure.c_str());
    setenv("AP_TEST_NETWORK", "host", 1);
  }
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(
      new FreshLogRateLimits);
  return RUN_ALL_TESTS();
}
