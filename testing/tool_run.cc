#include "testing/tool_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/base/file_util.h"

namespace aptest {

ToolRun RunTool(const std::vector<std::string>& argv, const std::string& dir,
                const ToolOptions& options) {
  const std::string in_path = dir + "/stdin";
  const std::string out_path = dir + "/stdout";
  const std::string err_path = dir + "/stderr";
  EXPECT_TRUE(base::WriteFile(base::FilePath(in_path), options.input));
  std::vector<std::string> args = argv;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    // A tool that stops on a fatal check leaves no core file behind.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!options.path_prefix.empty()) {
      const char* path = getenv("PATH");
      setenv("PATH", (options.path_prefix + ":" + (path ? path : "")).c_str(),
             1);
    }
    if (options.bus_address) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", options.bus_address, 1);
    }
    std::vector<char*> raw;
    for (std::string& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  ToolRun result;
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  base::ReadFileToString(base::FilePath(out_path), &result.out);
  base::ReadFileToString(base::FilePath(err_path), &result.err);
  return result;
}

}  // namespace aptest
