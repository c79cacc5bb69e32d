#include "testing/child_process.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace aptest {

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Terminate(SIGKILL);
}

bool ChildProcess::Start(const std::vector<std::string>& argv) {
  if (argv.empty() || pid_ > 0) return false;
  // A test process that has no network namespace of its own (see
  // test_main.cc) starts nothing that could send to this machine's network.
  const char* network = getenv("AP_TEST_NETWORK");
  if (network != nullptr && strcmp(network, "host") == 0) {
    fprintf(stderr, "Not starting %s: the test has no network namespace\n",
            argv[0].c_str());
    return false;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    // A group of its own, which stays bound to the test's session while the
    // test lives: in a group the tests share, a child a test stopped would
    // be sent SIGHUP and SIGCONT by the kernel whenever another member exits
    // once that group is orphaned (a test run started in the background).
    setpgid(0, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
  status_ = -1;
  return true;
}

int ChildProcess::Terminate(int signal_number) {
  if (pid_ <= 0) return status_;
  kill(pid_, signal_number);
  return Wait();
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return status_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  pid_ = -1;
  status_ = status;
  return status;
}

bool ChildProcess::IsRunning() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t result = waitpid(pid_, &status, WNOHANG);
  if (result == pid_) {
    pid_ = -1;
    status_ = status;
    return false;
  }
  return true;
}

std::string GetExecutableDirectory() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return ".";
  std::string path(buffer, n);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace aptest
