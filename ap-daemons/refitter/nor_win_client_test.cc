#include "ap-daemons/refitter/nor_win_client.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/file_util.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

TEST(NorWinClientTest, DebugBuildFromTheKernelCommandLine) {
  aptest::ScopedTempDir dir("norwin");
  const std::string path = dir.path() + "/cmdline";
  const struct {
    const char* name;
    const char* command_line;  // null: no file
    bool debug;
  } kCases[] = {
      {"the debug word alone", "console=ttyS0 quor_debug rw\n", true},
      {"the debug word after a line feed and a return",
       "root=/dev/a\r\rquor_debug", true},
      {"the no-debug word first", "quor_nodebug quor_debug\n", false},
      {"the debug word first", "quor_debug quor_nodebug\n", true},
      {"upper case", "QUOR_DEBUG\n", false},
      {"a longer word", "quor_debug=1 xquor_debug\n", false},
      {"neither word", "console=ttyS0 rw\n", false},
      {"only the first line counts", "rw\nquor_debug\n", false},
      {"an empty file", "", false},
      {"no file", nullptr, false},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    base::DeleteFile(base::FilePath(path));
    if (test.command_line) {
      ASSERT_TRUE(base::WriteFile(base::FilePath(path), test.command_line));
    }
    EXPECT_EQ(NorWinClient(path).IsDebugBuild(), test.debug);
  }
}

// The kernel passes at most 4095 characters: a word beyond them is not read.
TEST(NorWinClientTest, ReadsAtMost4095Characters) {
  aptest::ScopedTempDir dir("norwin");
  const std::string path = dir.path() + "/cmdline";
  ASSERT_TRUE(base::WriteFile(base::FilePath(path),
                              std::string(4090, 'x') + " quor_debug\n"));
  EXPECT_FALSE(NorWinClient(path).IsDebugBuild());
  ASSERT_TRUE(base::WriteFile(base::FilePath(path),
                              std::string(4080, 'x') + " quor_debug\n"));
  EXPECT_TRUE(NorWinClient(path).IsDebugBuild());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
