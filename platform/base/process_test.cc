#include "platform/base/process.h"

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ProcessTest, ArgumentsReachTheProgramUnchanged) {
  ProcessResult r = RunProcess({"printf", "[%s]", "a;b", "$HOME", "c d", ""});
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ("[a;b][$HOME][c d][]", r.output);
}

TEST(ProcessTest, ExitStatusSignalsAndFailures) {
  ProcessResult r = RunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(r.launched);
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(3, r.exit_code);
  EXPECT_EQ("out\n", r.output);

  r = RunProcess({"sh", "-c", "kill -9 $$"});
  EXPECT_TRUE(r.killed_by_signal);
  EXPECT_EQ(128 + 9, r.exit_code);

  // Standard input is empty: cat ends at once.
  r = RunProcess({"cat"});
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ("", r.output);

  r = RunProcess({"/nonexistent/program"});
  EXPECT_FALSE(r.launched);
  EXPECT_EQ(-1, r.exit_code);
  EXPECT_FALSE(RunProcess({}).launched);

  std::string output;
  int code = 0;
  EXPECT_TRUE(GetAppOutput({"echo", "hi"}, &output));
  EXPECT_EQ("hi\n", output);
  EXPECT_TRUE(GetAppOutputWithExitCode({"false"}, &output, &code));
  EXPECT_EQ(1, code);
  EXPECT_FALSE(GetAppOutput({"false"}, &output));
}

TEST(ProcessTest, LargeOutputIsCollected) {
  ProcessResult r = RunProcess({"head", "-c", "1000000", "/dev/zero"});
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(1000000u, r.output.size());
}

TEST(ProcessTest, LimitsKillTheProgramAndWhatItStarted) {
  ProcessLimits limits;
  limits.timeout = TimeDelta::Milliseconds(300);
  limits.discard_stderr = true;
  // The shell's own child holds the output pipe too: killing the shell
  // alone would leave the read waiting on it.
  const TimeTicks start = TimeTicks::Now();
  ProcessResult r =
      RunProcess({"sh", "-c", "echo partial; echo err >&2; sleep 60 & wait"},
                 limits);
  EXPECT_LT(TimeTicks::Now() - start, TimeDelta::Seconds(10));
  EXPECT_TRUE(r.launched);
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.killed_by_signal);
  EXPECT_EQ("partial\n", r.output);

  // A program that closes its output and goes on is killed at the deadline
  // too, not waited for.
  const TimeTicks silent_start = TimeTicks::Now();
  r = RunProcess({"sh", "-c", "exec >&-; sleep 20"}, limits);
  EXPECT_LT(TimeTicks::Now() - silent_start, TimeDelta::Seconds(10));
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.killed_by_signal);

  limits = ProcessLimits();
  limits.max_output = 1000;
  r = RunProcess({"cat", "/dev/zero"}, limits);
  EXPECT_TRUE(r.output_truncated);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(1000u, r.output.size());

  // Within the limits nothing changes.
  limits.timeout = TimeDelta::Seconds(30);
  r = RunProcess({"sh", "-c", "printf 12345; exit 4"}, limits);
  EXPECT_FALSE(r.timed_out || r.output_truncated);
  EXPECT_EQ(4, r.exit_code);
  EXPECT_EQ("12345", r.output);
}

}  // namespace
}  // namespace base
