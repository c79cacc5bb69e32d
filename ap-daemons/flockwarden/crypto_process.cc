#include "ap-daemons/flockwarden/crypto_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "ap-daemons/flockwarden/crypto_library.h"
#include "ap-daemons/flockwarden/encryption.h"
#include "platform/base/eintr_wrapper.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

// The child's answer: one byte, then the result (kSucceeded) or the error
// messages from the innermost outwards, each ended by a newline (kFailed).
constexpr uint8_t kSucceeded = 'R';
constexpr uint8_t kFailed = 'E';

std::atomic<bool> in_this_process{false};
std::atomic<bool> fail_starts{false};
std::atomic<size_t> processes_started{0};
std::atomic<int64_t> deadline_milliseconds{
    kCryptoWorkDeadline.InMilliseconds()};
std::atomic<int> child_signal{0};

// The end of the outermost ScopedCryptoDeadline of this thread, while one
// is open.
thread_local int scope_depth = 0;
thread_local base::TimeTicks scope_end;

base::TimeDelta Deadline() {
  return base::TimeDelta::Milliseconds(
      deadline_milliseconds.load(std::memory_order_relaxed));
}

// The threads of this process; 0 when /proc cannot tell.
size_t CountThreads() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return 0;
  size_t count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// Closes the descriptors from |first| to |last|.
void CloseRange(unsigned first, unsigned last) {
  if (first > last) return;
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  // A kernel before 5.9: one by one, up to the descriptor limit.
  const long limit = sysconf(_SC_OPEN_MAX);
  const unsigned long end =
      limit > 0 ? static_cast<unsigned long>(limit) : 65536;
  for (unsigned long fd = first; fd < end && fd <= last; ++fd)
    close(static_cast<int>(fd));
}

// In the child, first: nothing of the daemon's but the standard streams
// and the answer pipe |fd|, no blocked signal (the daemon blocks those its
// signalfd takes), and an end with the daemon's. A child that kept the
// daemon's bus connection would keep its name past a kill -9 of the
// daemon, and one that blocked SIGTERM would outlast a stop.
void IsolateChild(int fd, pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const unsigned answer = static_cast<unsigned>(fd);
  if (answer > 3) CloseRange(3, answer - 1);
  CloseRange(std::max(answer + 1, 3u), UINT_MAX);
}

// In the child: does the work, writes the answer and ends without running
// the parent's exit handlers or flushing its buffers.
[[noreturn]] void RunChild(const CryptoWork& work, int fd) {
  base::SecureBytes answer(1, kSucceeded);
  stavro::ErrorPtr error;
  base::SecureBytes result;
  if (work(&result, &error)) {
    answer.insert(answer.end(), result.begin(), result.end());
  } else {
    answer[0] = kFailed;
    std::vector<const stavro::Error*> chain;
    for (const stavro::Error* e = error.get(); e; e = e->GetInnerError())
      chain.push_back(e);
    if (chain.empty()) {
      const std::string message = "Cryptographic operation failed\n";
      answer.insert(answer.end(), message.begin(), message.end());
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      std::string message = (*it)->GetMessage();
      for (char& c : message) {
        if (c == '\n') c = ' ';
      }
      message += '\n';
      answer.insert(answer.end(), message.begin(), message.end());
    }
  }
  _exit(base::WriteFileDescriptor(
            fd, std::string_view(reinterpret_cast<const char*>(answer.data()),
                                 answer.size()))
            ? 0
            : 1);
}

// Adds the child's error messages, innermost first, so the chain reads as
// it did in the child.
void AddChildErrors(const base::SecureBytes& answer, stavro::ErrorPtr* error) {
  size_t start = 1;
  while (start < answer.size()) {
    size_t end = start;
    while (end < answer.size() && answer[end] != '\n') ++end;
    AddGenericError(error,
                    std::string(answer.begin() + start, answer.begin() + end));
    start = end + 1;
  }
}

}  // namespace

bool RunCryptoWork(const CryptoWork& work, base::SecureBytes* result,
                   stavro::ErrorPtr* error) {
  result->clear();
  if (fail_starts.load(std::memory_order_relaxed)) {
    stavro::Error::AddSystemError(error, EAGAIN,
                                  "Cannot start the cryptography process");
    return false;
  }
  if (in_this_process.load(std::memory_order_relaxed)) {
    stavro::ErrorPtr local;
    return work(result, error ? error : &local);
  }
  // fork copies only the calling thread: another one holding a lock (of
  // the allocator, of the library) would leave it held in the child for
  // good. A process with threads runs the work itself, at a cost the
  // warning names.
  if (const size_t threads = CountThreads(); threads != 1) {
    LOG_LIMITED(WARNING)
        << (threads == 0 ? "Cannot count this process' threads"
                         : "More than one thread")
        << ": the cryptography runs in this process, without a deadline, and "
           "leaves the library (about 700 KiB) loaded here for good";
    stavro::ErrorPtr local;
    return work(result, error ? error : &local);
  }
  // The child is waited for only so long: one that is stopped, or blocks
  // (in the library's seeding early at a first boot), must not hold the
  // daemon's loop, its bus and its stop with it. Within a request's scope
  // the request's deadline holds for all its operations together.
  const base::TimeTicks start = base::TimeTicks::Now();
  base::TimeTicks end = start + Deadline();
  if (scope_depth > 0) end = std::min(end, scope_end);
  const int64_t limit = (end - start).InMilliseconds();
  if (limit <= 0) {
    AddGenericError(error,
                    "No time left for the cryptography process: the request "
                    "spent its deadline");
    return false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    stavro::Error::AddSystemError(error, errno,
                                  "Cannot make the cryptography process' pipe");
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int saved = errno;
    close(fds[0]);
    close(fds[1]);
    stavro::Error::AddSystemError(error, saved,
                                  "Cannot start the cryptography process");
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    IsolateChild(fds[1], parent);
    if (const int signal = child_signal.load(std::memory_order_relaxed))
      raise(signal);
    RunChild(work, fds[1]);
  }
  close(fds[1]);
  processes_started.fetch_add(1, std::memory_order_relaxed);
  base::SecureBytes answer;
  uint8_t buffer[4096];
  bool late = false;
  while (true) {
    const int64_t left = (end - base::TimeTicks::Now()).InMilliseconds();
    pollfd readable = {fds[0], POLLIN, 0};
    const int ready = left > 0 ? poll(&readable, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      late = true;
      break;
    }
    const ssize_t n =
        ready < 0 ? -1 : HANDLE_EINTR(read(fds[0], buffer, sizeof(buffer)));
    if (n < 0) {
      // The pipe cannot be read: the answer is lost, and the child must
      // not be waited for past the deadline.
      kill(pid, SIGKILL);
      break;
    }
    if (n == 0) break;
    answer.insert(answer.end(), buffer, buffer + n);
  }
  WipeBytes(buffer, sizeof(buffer));
  close(fds[0]);
  if (late) {
    // SIGKILL ends a stopped child too; then it is reaped at once.
    kill(pid, SIGKILL);
    HANDLE_EINTR(waitpid(pid, nullptr, 0));
    // The deadline as a whole, which a request's operations share.
    stavro::Error::AddToPrintf(
        error, kApErrorDomain, kGenericErrorCode,
        "The cryptography process did not answer within %d ms",
        static_cast<int>(Deadline().InMilliseconds()));
    return false;
  }
  int status = 0;
  const pid_t reaped = HANDLE_EINTR(waitpid(pid, &status, 0));
  // A process that reaps every child may have taken it first; then the
  // answer alone tells how it went.
  const bool exited_well = reaped == pid
                               ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                               : reaped < 0 && errno == ECHILD;
  if (!exited_well || answer.empty() ||
      (answer[0] != kSucceeded && answer[0] != kFailed)) {
    AddGenericError(error, "The cryptography process ended without an answer");
    return false;
  }
  if (answer[0] == kFailed) {
    AddChildErrors(answer, error);
    return false;
  }
  result->assign(answer.begin() + 1, answer.end());
  return true;
}

void RunCryptoWorkInThisProcess() {
  in_this_process.store(true, std::memory_order_relaxed);
}

void FailCryptoProcessStartsForTesting(bool fail) {
  fail_starts.store(fail, std::memory_order_relaxed);
}

size_t CryptoProcessesStarted() {
  return processes_started.load(std::memory_order_relaxed);
}

void SetCryptoWorkDeadlineForTesting(base::TimeDelta deadline) {
  deadline_milliseconds.store(deadline.InMilliseconds(),
                              std::memory_order_relaxed);
}

void SignalCryptoChildrenForTesting(int signal) {
  child_signal.store(signal, std::memory_order_relaxed);
}

ScopedCryptoDeadline::ScopedCryptoDeadline() {
  if (scope_depth++ == 0) scope_end = base::TimeTicks::Now() + Deadline();
}

ScopedCryptoDeadline::~ScopedCryptoDeadline() { --scope_depth; }

}  // namespace ap
}  // namespace quorvane
