// Runs a program and collects its standard output, blocking until it exits.
// The argument vector goes to execve() as is (no shell, so no quoting or
// expansion); argv[0] without a slash is looked up in PATH. Standard input is
// /dev/null; standard error is inherited.

#ifndef PLATFORM_BASE_PROCESS_H_
#define PLATFORM_BASE_PROCESS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/time.h"

namespace base {

struct ProcessResult {
  // False when the program could not be started (missing, not executable).
  bool launched = false;
  // Why it could not be started (an errno value), 0 when it was.
  int launch_error = 0;
  // The exit status; 128 + the signal number when a signal ended it; -1 when
  // it was not launched.
  int exit_code = -1;
  bool killed_by_signal = false;
  // The program ran past ProcessLimits::timeout and was killed.
  bool timed_out = false;
  // The output passed ProcessLimits::max_output: |output| holds its first
  // max_output bytes and the program was killed.
  bool output_truncated = false;
  std::string output;

  bool Succeeded() const { return launched && exit_code == 0; }
};

ProcessResult RunProcess(const std::vector<std::string>& argv);

// Bounds for programs that may hang or flood: on either limit the program's
// process group is killed and waited for; nothing more is read.
struct ProcessLimits {
  // Zero: no limit.
  TimeDelta timeout;
  // Zero: no limit.
  size_t max_output = 0;
  // Standard error goes to /dev/null instead of being inherited.
  bool discard_stderr = false;
  // A program that does not exist is the caller's to report (launch_error
  // is ENOENT); other failures to start are logged as always.
  bool quiet_when_missing = false;
};
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const ProcessLimits& limits);

// Convenience forms: true when the program ran and exited with status 0.
bool GetAppOutput(const std::vector<std::string>& argv, std::string* output);
// True when the program ran (whatever its status).
bool GetAppOutputWithExitCode(const std::vector<std::string>& argv,
                              std::string* output, int* exit_code);

}  // namespace base

#endif  // PLATFORM_BASE_PROCESS_H_
