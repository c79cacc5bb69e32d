#include "platform/base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/eintr_wrapper.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/scoped_fd.h"

extern char** environ;

namespace base {

ProcessResult RunProcess(const std::vector<std::string>& argv) {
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
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty mask,
  // whatever this process blocks (signalfd users block their signals).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid;
  int rv = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  write_end.reset();
  if (rv != 0) {
    errno = rv;
    PLOG(ERROR) << "Cannot run " << argv[0];
    return result;
  }

  ReadFromFileDescriptor(read_end.get(), &result.output);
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
