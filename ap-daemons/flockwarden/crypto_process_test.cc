#include "ap-daemons/flockwarden/crypto_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "ap-daemons/flockwarden/encryption.h"
#include "platform/base/file_util.h"
#include "platform/base/log_rate_limit.h"
#include "platform/base/logging.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

// More than a pipe holds, so the child blocks until the parent reads.
constexpr size_t kLength = 300 * 1024;

TEST(CryptoProcessTest, HandsBackTheChildsResultAndKeepsItsStateThere) {
  int touched = 0;
  base::SecureBytes result;
  stavro::ErrorPtr error;
  ASSERT_TRUE(RunCryptoWork(
      [&touched](base::SecureBytes* out, stavro::ErrorPtr*) {
        touched = 1;
        out->resize(kLength);
        for (size_t i = 0; i < kLength; ++i) out->at(i) = i % 251;
        return true;
      },
      &result, &error));
  EXPECT_FALSE(error);
  ASSERT_EQ(kLength, result.size());
  for (size_t i = 0; i < kLength; i += 4099) EXPECT_EQ(i % 251, result[i]);
  // What the work changed stayed in the child.
  EXPECT_EQ(0, touched);
}

TEST(CryptoProcessTest, CarriesTheChildsErrorsAndItsEnd) {
  struct Case {
    const char* name;
    CryptoWork work;
    std::string outer;
    std::string inner;
  } cases[] = {
      {"two errors",
       [](base::SecureBytes*, stavro::ErrorPtr* error) {
         AddGenericError(error, "inner\nline");
         AddGenericError(error, "outer");
         return false;
       },
       "outer", "inner line"},
      {"failure without an error",
       [](base::SecureBytes*, stavro::ErrorPtr*) { return false; },
       "Cryptographic operation failed", ""},
      {"killed",
       [](base::SecureBytes*, stavro::ErrorPtr*) {
         raise(SIGKILL);
         return true;
       },
       "The cryptography process ended without an answer", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::SecureBytes result(3, 7);
    stavro::ErrorPtr error;
    EXPECT_FALSE(RunCryptoWork(c.work, &result, &error));
    EXPECT_TRUE(result.empty());
    ASSERT_TRUE(error);
    EXPECT_EQ(kApErrorDomain, error->GetDomain());
    EXPECT_EQ(c.outer, error->GetMessage());
    if (c.inner.empty()) {
      EXPECT_FALSE(error->GetInnerError());
    } else {
      ASSERT_TRUE(error->GetInnerError());
      EXPECT_EQ(c.inner, error->GetInnerError()->GetMessage());
    }
  }
}

base::SecureBytes ToSecure(const std::string& text) {
  return base::SecureBytes(text.begin(), text.end());
}

std::string FromSecure(const base::SecureBytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(CryptoProcessTest, KillsAndReapsAChildThatDoesNotAnswerInTime) {
  aptest::ScopedTempDir dir;
  const base::FilePath pid_file = base::FilePath(dir.path()) / "child";
  SetCryptoWorkDeadlineForTesting(base::TimeDelta::Milliseconds(200));
  base::SecureBytes result;
  stavro::ErrorPtr error;
  const bool done = RunCryptoWork(
      [&pid_file](base::SecureBytes*, stavro::ErrorPtr*) {
        base::WriteFile(pid_file, std::to_string(getpid()));
        // As a stopped child, or one blocked in the library's seeding.
        raise(SIGSTOP);
        return true;
      },
      &result, &error);
  SetCryptoWorkDeadlineForTesting(kCryptoWorkDeadline);
  EXPECT_FALSE(done);
  ASSERT_TRUE(error);
  EXPECT_EQ("The cryptography process did not answer within 200 ms",
            error->GetMessage());
  // Reaped: no child, not even a zombie, is left. (A loaded machine may
  // not have run the child before the deadline; a late child is killed
  // all the same.)
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
  std::string pid;
  if (base::ReadFileToString(pid_file, &pid)) {
    EXPECT_EQ(-1, kill(std::atoi(pid.c_str()), 0));
    EXPECT_EQ(ESRCH, errno);
  }
}

// A request that runs several operations waits one deadline in all: once a
// stopped child has spent it, the next operation of the same request fails
// without a process, and the next request has a deadline of its own.
TEST(CryptoProcessTest, OneDeadlineCoversARequest) {
  SetCryptoWorkDeadlineForTesting(base::TimeDelta::Milliseconds(200));
  auto answer = [](base::SecureBytes* out, stavro::ErrorPtr*) {
    *out = ToSecure("done");
    return true;
  };
  base::SecureBytes result;
  stavro::ErrorPtr late, spent;
  size_t forks = 0;
  bool first = true, second = true;
  {
    const ScopedCryptoDeadline request;
    SignalCryptoChildrenForTesting(SIGSTOP);
    first = RunCryptoWork(answer, &result, &late);
    SignalCryptoChildrenForTesting(0);
    forks = CryptoProcessesStarted();
    {
      const ScopedCryptoDeadline nested;
      second = RunCryptoWork(answer, &result, &spent);
    }
  }
  const size_t forks_after = CryptoProcessesStarted();
  stavro::ErrorPtr error;
  const ScopedCryptoDeadline next;
  const bool third = RunCryptoWork(answer, &result, &error);
  SetCryptoWorkDeadlineForTesting(kCryptoWorkDeadline);
  EXPECT_FALSE(first);
  ASSERT_TRUE(late);
  EXPECT_EQ("The cryptography process did not answer within 200 ms",
            late->GetMessage());
  EXPECT_FALSE(second);
  ASSERT_TRUE(spent);
  EXPECT_EQ(
      "No time left for the cryptography process: the request spent its "
      "deadline",
      spent->GetMessage());
  EXPECT_EQ(forks, forks_after) << "a process started with no time left";
  ASSERT_TRUE(third) << (error ? error->GetMessage() : "");
  EXPECT_EQ("done", FromSecure(result));
}

// A child the kernel kills (its out-of-memory killer) fails its operation
// alone.
TEST(CryptoProcessTest, AKilledChildFailsOnlyItsOperation) {
  auto answer = [](base::SecureBytes* out, stavro::ErrorPtr*) {
    *out = ToSecure("done");
    return true;
  };
  base::SecureBytes result;
  stavro::ErrorPtr killed;
  SignalCryptoChildrenForTesting(SIGKILL);
  const bool first = RunCryptoWork(answer, &result, &killed);
  SignalCryptoChildrenForTesting(0);
  EXPECT_FALSE(first);
  ASSERT_TRUE(killed);
  EXPECT_EQ("The cryptography process ended without an answer",
            killed->GetMessage());
  stavro::ErrorPtr error;
  ASSERT_TRUE(RunCryptoWork(answer, &result, &error))
      << (error ? error->GetMessage() : "");
  EXPECT_EQ("done", FromSecure(result));
}

TEST(CryptoProcessTest, TheChildHasOnlyItsPipeNoBlockedSignalAndEndsWithUs) {
  // What the daemon has when it forks: signals blocked for its signalfd and
  // descriptors (its bus connection, a caller's pipe) without close-on-exec.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  ASSERT_EQ(0, sigprocmask(SIG_BLOCK, &blocked, &previous));
  int stray[2];
  ASSERT_EQ(0, pipe(stray));
  base::SecureBytes result;
  stavro::ErrorPtr error;
  const bool done = RunCryptoWork(
      [](base::SecureBytes* out, stavro::ErrorPtr*) {
        // Its descriptors, blocked signals and parent-death signal.
        std::string seen;
        DIR* fds = opendir("/proc/self/fd");
        const int listing = dirfd(fds);
        int count = 0;
        while (const dirent* entry = readdir(fds)) {
          if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == listing)
            continue;
          ++count;
          seen += std::string(" ") + entry->d_name;
        }
        closedir(fds);
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        int death = 0;
        prctl(PR_GET_PDEATHSIG, &death);
        *out = ToSecure(std::to_string(count) + seen + " |" +
                        std::to_string(sigismember(&mask, SIGTERM)) +
                        std::to_string(sigismember(&mask, SIGHUP)) + " " +
                        std::to_string(death));
        return true;
      },
      &result, &error);
  close(stray[0]);
  close(stray[1]);
  ASSERT_EQ(0, sigprocmask(SIG_SETMASK, &previous, nullptr));
  ASSERT_TRUE(done);
  const std::string seen = FromSecure(result);
  const std::string listed = seen.substr(0, seen.find('|'));
  // The standard streams and the answer pipe only.
  EXPECT_EQ(0u, listed.find("4 0 1 2 ")) << seen;
  EXPECT_EQ(std::string::npos,
            listed.find(" " + std::to_string(stray[0]) + " "))
      << seen;
  EXPECT_EQ(std::string::npos,
            listed.find(" " + std::to_string(stray[1]) + " "))
      << seen;
  EXPECT_EQ("00 " + std::to_string(SIGKILL), seen.substr(seen.find('|') + 1));
}

// At a cost the log names: no deadline, and the library stays.
TEST(CryptoProcessTest, RunsTheWorkItselfWhileAnotherThreadRuns) {
  logging::ResetLogRateLimitsForTesting();
  logging::ScopedLogCapture log;
  std::mutex lock;
  std::condition_variable changed;
  bool started = false;
  bool done = false;
  std::thread other([&] {
    std::unique_lock<std::mutex> hold(lock);
    started = true;
    changed.notify_all();
    changed.wait(hold, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return started; });
  }
  base::SecureBytes result;
  stavro::ErrorPtr error;
  const bool ran = RunCryptoWork(
      [](base::SecureBytes* out, stavro::ErrorPtr*) {
        *out = ToSecure(std::to_string(getpid()));
        return true;
      },
      &result, &error);
  {
    std::lock_guard<std::mutex> hold(lock);
    done = true;
  }
  changed.notify_all();
  other.join();
  ASSERT_TRUE(ran);
  EXPECT_EQ(std::to_string(getpid()), FromSecure(result));
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "runs in this process, without a deadline, and "
                           "leaves the library (about 700 KiB) loaded"));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
