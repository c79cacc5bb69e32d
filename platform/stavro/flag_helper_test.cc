#include "platform/stavro/flag_helper.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

DEFINE_string(test_root, "", "A path.");
DEFINE_bool(test_switch, true, "A switch.");
DEFINE_int32(test_count, 1, "A count.");

namespace stavro {
namespace {

TEST(FlagHelperTest, ParsesLongFlagsAndNoPrefixedBooleans) {
  const char* argv[] = {"prog",
                        "--test_root=/var/lib/ap",
                        "--notest_switch",
                        "-test_count",
                        "7",
                        "positional"};
  FlagHelper::Init(6, argv, "Test program");
  EXPECT_EQ("/var/lib/ap", FLAGS_test_root);
  EXPECT_FALSE(FLAGS_test_switch);
  EXPECT_EQ(7, FLAGS_test_count);
  EXPECT_STREQ("--test_root=/var/lib/ap", argv[1]);  // caller's argv intact

  const char* again[] = {"prog", "--test_switch"};
  FlagHelper::Init(2, again, "Test program");
  EXPECT_TRUE(FLAGS_test_switch);
}

TEST(FlagHelperDeathTest, UnknownFlagOrBadValueExits) {
  const char* unknown[] = {"prog", "--no_such_flag=1"};
  EXPECT_EXIT(FlagHelper::Init(2, unknown, "Test program"),
              ::testing::ExitedWithCode(1), "no_such_flag");
  const char* bad[] = {"prog", "--test_count=many"};
  EXPECT_EXIT(FlagHelper::Init(2, bad, "Test program"),
              ::testing::ExitedWithCode(1), "test_count");
}

}  // namespace
}  // namespace stavro
