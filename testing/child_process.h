#ifndef TESTING_CHILD_PROCESS_H_
#define TESTING_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace aptest {

// A program started by a test (a fake, a daemon under test, a helper). It
// inherits the environment, so it sees the private bus and the filesystem
// root of the test; it is killed when the test process dies, and terminated
// when this object goes away.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // |argv[0]| is the program path. False when it could not be started, and
  // in a test process that runs on this machine's network
  // (AP_TEST_NETWORK=host, set by the test binaries' main function).
  bool Start(const std::vector<std::string>& argv);
  // Sends |signal| and waits; returns the wait status (see waitpid), or -1
  // when nothing runs.
  int Terminate(int signal_number = 15);
  // Waits for the exit; returns the wait status.
  int Wait();
  // True while the process runs (reaps it when it has ended).
  bool IsRunning();

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// The directory of the running test binary, to find programs built beside
// it.
std::string GetExecutableDirectory();

}  // namespace aptest

#endif  // TESTING_CHILD_PROCESS_H_
