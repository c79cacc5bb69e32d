#include "platform/base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/eintr_wrapper.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/scoped_fd.h"

extern char** environ;

namespace base {

namespace {

// Reads |fd| into |result|'s output until end of file, the deadline or the
// output limit. False when a limit ended the reading.
bool ReadWithLimits(int fd, const ProcessLimits& limits,
                    ProcessResult* result) {
  const TimeTicks deadline = TimeTicks::Now() + limits.timeout;
  char buffer[16384];
  for (;;) {
    int wait_ms = -1;
    if (!limits.timeout.is_zero()) {
      const TimeDelta left = deadline - TimeTicks::Now();
      if (left <= TimeDelta()) {
        result->timed_out = true;
        return false;
      }
      wait_ms = static_cast<int>(
          std::min<int64_t>(left.InMillisecondsRoundedUp(), 1 << 30));
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = poll(&pfd, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;
    if (ready == 0) continue;  // The deadline check above ends it.
    ssize_t n = HANDLE_EINTR(read(fd, buffer, sizeof(buffer)));
    if (n <= 0) return true;
    size_t take = static_cast<size_t>(n);
    if (limits.max_output != 0) {
      take = std::min(take, limits.max_output - result->output.size());
    }
    result->output.append(buffer, take);
    if (take < static_cast<size_t>(n)) {
      result->output_truncated = true;
      return false;
    }
  }
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv) {
  return RunProcess(argv, ProcessLimits());
}

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const ProcessLimits& limits) {
  const bool limited = !limits.timeout.is_zero() || limits.max_output != 0;
  ProcessResult result;
  if (argv.empty() || argv[0].empty()) {
    LOG(ERROR) << "Cannot run an empty command";
    return result;
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    PLOG(ERROR) << "pipe2";
    return result;
  }
  ScopedFD read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  // dup2 clears close-on-exec on the child's copy.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  if (limits.discard_stderr) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                     O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty mask,
  // whatever this process blocks (signalfd users block their signals).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A program that may be killed leads a group of its own, so that what it
  // started dies with it and can't keep the output pipe open.
  if (limited) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid;
  int rv = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  write_end.reset();
  if (rv != 0) {
    result.launch_error = rv;
    errno = rv;
    if (rv != ENOENT || !limits.quiet_when_missing) {
      PLOG(ERROR) << "Cannot run " << argv[0];
    }
    return result;
  }

  if (!limited) {
    ReadFromFileDescriptor(read_end.get(), &result.output);
  } else if (!ReadWithLimits(read_end.get(), limits, &result)) {
    kill(-pid, SIGKILL);
  }
  int status = 0;
  if (HANDLE_EINTR(waitpid(pid, &status, 0)) != pid) {
    PLOG(ERROR) << "waitpid for " << argv[0];
    return result;
  }
  result.launched = true;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.killed_by_signal = true;
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

bool GetAppOutput(const std::vector<std::string>& argv, std::string* output) {
  ProcessResult result = RunProcess(argv);
  *output = std::move(result.output);
  return result.Succeeded();
}

bool GetAppOutputWithExitCode(const std::vector<std::string>& argv,
                              std::string* output, int* exit_code) {
  ProcessResult result = RunProcess(argv);
  *output = std::move(result.output);
  *exit_code = result.exit_code;
  return result.launched;
}

}  // namespace base
