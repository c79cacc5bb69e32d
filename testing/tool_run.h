// Runs a command-line tool to its end, as a shell user would, and keeps what
// it printed.

#ifndef TESTING_TOOL_RUN_H_
#define TESTING_TOOL_RUN_H_

#include <string>
#include <vector>

namespace aptest {

struct ToolRun {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
  double seconds = 0;  // from start to end

  bool succeeded() const { return exit_status == 0; }
};

struct ToolOptions {
  std::string input;                  // the tool's standard input
  std::string path_prefix;            // put in front of PATH when not empty
  const char* bus_address = nullptr;  // the system bus's address, when set
};

// Runs |argv| (argv[0] being the program's path) with its standard streams
// in files under |dir| and without a core file should it abort, and waits
// for it.
ToolRun RunTool(const std::vector<std::string>& argv, const std::string& dir,
                const ToolOptions& options = {});

}  // namespace aptest

#endif  // TESTING_TOOL_RUN_H_
