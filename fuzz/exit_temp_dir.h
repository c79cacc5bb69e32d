// A temp directory for a fuzz target's files that goes when the process
// ends. The targets' fixtures live as long as the process and are never
// destroyed (libFuzzer ends with exit(), and a fixture's destructor could
// then run after what it uses is gone), so a ScopedTempDir in one would be
// left behind on every run; this one is removed by an exit handler.

#ifndef FUZZ_EXIT_TEMP_DIR_H_
#define FUZZ_EXIT_TEMP_DIR_H_

#include <stdlib.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace fuzzing {

class ExitTempDir {
 public:
  ExitTempDir() : path_(aptest::MakeShortTempDir("aptmp")) {
    if (path_.empty()) return;
    static std::vector<std::string>* paths = [] {
      atexit([] {
        for (const std::string& path : *paths) aptest::RemoveRecursively(path);
      });
      return new std::vector<std::string>;
    }();
    paths->push_back(path_);
  }
  ExitTempDir(const ExitTempDir&) = delete;
  ExitTempDir& operator=(const ExitTempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace fuzzing

#endif  // FUZZ_EXIT_TEMP_DIR_H_
