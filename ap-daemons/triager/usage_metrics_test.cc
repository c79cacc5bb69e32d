// The periodic usage metrics over a scripted process table and temporary
// file systems.

#include "ap-daemons/triager/usage_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/base/file_util.h"
#include "platform/metrics/metrics_library_mock.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::_;
using ::testing::StrictMock;

class UsageMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.CreateUniqueTempDir()); }

  void AddProcess(const std::string& pid, const char* comm, const char* statm) {
    const base::FilePath process = dir_.GetPath() / pid;
    ASSERT_TRUE(base::CreateDirectory(process));
    if (comm) {
      ASSERT_TRUE(base::WriteFile(process / "comm", comm));
    }
    if (statm) {
      ASSERT_TRUE(base::WriteFile(process / "statm", statm));
    }
  }

  base::ScopedTempDir dir_;
  StrictMock<metrics::MetricsLibraryMock> metrics_;
};

TEST_F(UsageMetricsTest, ProcessMetricNames) {
  const struct {
    const char* process;
    const char* metric;
  } cases[] = {
      {"speed-test", "AccessPoint.Process.SpeedTest.RssBytes"},
      {"ostrel", "AccessPoint.Process.Ostrel.RssBytes"},
      {"vigilard", "AccessPoint.Process.Vigilard.RssBytes"},
      // '_' is neither letter nor digit.
      {"a--b_c9x", "AccessPoint.Process.ABC9x.RssBytes"},
      {"-lead", "AccessPoint.Process.Lead.RssBytes"},
      {"trail-", "AccessPoint.Process.Trail.RssBytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.metric, GetProcessMetricName(c.process)) << c.process;
  }
}

TEST_F(UsageMetricsTest, SendsTheResidentSetOfMeasuredProcesses) {
  const int page = sysconf(_SC_PAGESIZE);
  AddProcess("100", "speed-test\n", "1000 300 20 1 0 50 0\n");
  AddProcess("101", "helmsman\n", "900 7 3 1 0 5 0");
  // Two processes of one name send one sample each.
  AddProcess("102", "helmsman\n", "900 8 3 1 0 5 0");
  AddProcess("103", "bash\n", "900 9 3 1 0 5 0");  // not ours
  AddProcess("104", "gustmark\n", "900");          // no second field
  AddProcess("105", "ostrel\n", "900 x 1");        // not a number
  AddProcess("106", "nameward\n", nullptr);        // gone meanwhile
  AddProcess("sys", nullptr, nullptr);             // no process at all
  ASSERT_TRUE(base::WriteFile(dir_.GetPath() / "uptime", "1.0 2.0\n"));
  // A link to a process directory counts as that process.
  AddProcess("200", "portico\n", "1 2 3");
  ASSERT_TRUE(
      base::CreateSymbolicLink(base::FilePath("200"), dir_.GetPath() / "self"));

  EXPECT_CALL(metrics_, SendToVIX("AccessPoint.Process.SpeedTest.RssBytes",
                                  300 * page, 0, 1073741824, 50));
  EXPECT_CALL(metrics_, SendToVIX("AccessPoint.Process.Helmsman.RssBytes",
                                  7 * page, 0, 1073741824, 50));
  EXPECT_CALL(metrics_, SendToVIX("AccessPoint.Process.Helmsman.RssBytes",
                                  8 * page, 0, 1073741824, 50));
  EXPECT_CALL(metrics_, SendToVIX("AccessPoint.Process.Portico.RssBytes",
                                  2 * page, 0, 1073741824, 50))
      .Times(2);
  ProcessMemoryMetrics(&metrics_, dir_.GetPath().string()).SendMetrics();
}

TEST_F(UsageMetricsTest, FileSystemFileCountAndLargestFile) {
  const base::FilePath root = dir_.GetPath() / "stateful";
  const std::string encrypted = (root / "encrypted.block").string();
  // Empty: zero and zero.
  ASSERT_TRUE(base::CreateDirectory(root));
  EXPECT_CALL(metrics_,
              SendToVIX("AccessPoint.FileSystem.StatefulLargestFileSize", 0, 0,
                        104857600, 50));
  EXPECT_CALL(metrics_, SendToVIX("AccessPoint.FileSystem.StatefulFileCount", 0,
                                  0, 50000, 50));
  FileSystemDiagnostics::ReportMetrics(
      root.string() + "/", FileSystemType::kStateful, encrypted, &metrics_);
  ::testing::Mock::VerifyAndClearExpectations(&metrics_);

  // The encrypted image takes no part, however large; a 200 MiB file is
  // counted with its size (sparse: it takes no disk); links count as
  // themselves.
  ASSERT_TRUE(base::WriteFile(base::FilePath(encrypted), ""));
  ASSERT_EQ(0, truncate(encrypted.c_str(), 300 << 20));
  ASSERT_TRUE(base::CreateDirectory(root / "a" / "b"));
  ASSERT_TRUE(base::WriteFile(root / "a" / "small", "12345"));
  const base::FilePath big = root / "a" / "b" / "big";
  ASSERT_TRUE(base::WriteFile(big, ""));
  ASSERT_EQ(0, truncate(big.c_str(), 200 << 20));
  ASSERT_TRUE(base::CreateSymbolicLink(big, root / "link"));
  EXPECT_CALL(metrics_,
              SendToVIX("AccessPoint.FileSystem.TemporaryLargestFileSize",
                        200 << 20, 0, 104857600, 50));
  EXPECT_CALL(metrics_, SendToVIX("AccessPoint.FileSystem.TemporaryFileCount",
                                  3, 0, 50000, 50));
  FileSystemDiagnostics::ReportMetrics(
      root.string() + "/", FileSystemType::kTemporary, encrypted, &metrics_);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
