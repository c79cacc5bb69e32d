#include "platform/metrics/metrics_library.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/metrics/c_metrics_library.h"
#include "testing/temp_dir.h"

namespace metrics {
namespace {

using Type = MetricSample::Type;

class MetricsLibraryTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::FilePath(temp_.path());
    events_ = dir_ / "metrics" / "events";
    disabled_ = dir_ / "metrics" / "disabled";
    library_.SetPathsForTesting(events_, disabled_);
  }

  std::vector<MetricSample> Events() {
    std::vector<MetricSample> samples;
    ReadMetricsEvents(events_, &samples);
    return samples;
  }

  aptest::ScopedTempDir temp_;
  base::FilePath dir_, events_, disabled_;
  MetricsLibrary library_;
};

TEST_F(MetricsLibraryTest, EveryKindReachesTheFileInOrder) {
  EXPECT_TRUE(library_.SendEnumToVIX("AccessPoint.Event", 5, 4));
  EXPECT_TRUE(library_.SendToVIX("AccessPoint.Latency", 120, 1, 10000, 50));
  EXPECT_TRUE(library_.SendSparseToVIX("AccessPoint.Count", -3));
  EXPECT_TRUE(library_.SendBoolToVIX("AccessPoint.Flag", true));
  EXPECT_TRUE(library_.SendBoolToVIX("AccessPoint.Flag", false));

  std::vector<MetricSample> expected = {
      {Type::kEnum, "AccessPoint.Event", 5, 0, 4, 0},
      {Type::kHistogram, "AccessPoint.Latency", 120, 1, 10000, 50},
      {Type::kSparse, "AccessPoint.Count", -3, 0, 0, 0},
      {Type::kBoolean, "AccessPoint.Flag", 1, 0, 0, 0},
      {Type::kBoolean, "AccessPoint.Flag", 0, 0, 0, 0},
  };
  EXPECT_EQ(expected, Events());

  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(events_, &contents));
  // Length-prefixed records: the length counts itself, then the type and
  // the sample's text, each ending in a zero byte.
  const std::string first("\x1f\0\0\0enum\0AccessPoint.Event 5 4\0", 31);
  EXPECT_EQ(first, contents.substr(0, first.size()));
  const std::string last("\x1f\0\0\0boolean\0AccessPoint.Flag 0\0", 31);
  EXPECT_EQ(last, contents.substr(contents.size() - last.size()));
}

TEST_F(MetricsLibraryTest, OptOutFileStopsSamplesUntilRemoved) {
  EXPECT_TRUE(library_.AreMetricsEnabled());
  ASSERT_TRUE(base::CreateDirectory(disabled_.parent_path()));
  ASSERT_TRUE(base::WriteFile(disabled_, ""));
  EXPECT_FALSE(library_.AreMetricsEnabled());
  EXPECT_FALSE(library_.SendSparseToVIX("AccessPoint.Count", 1));
  EXPECT_FALSE(base::PathExists(events_));

  ASSERT_TRUE(base::DeleteFile(disabled_));
  EXPECT_TRUE(library_.AreMetricsEnabled());
  EXPECT_TRUE(library_.SendSparseToVIX("AccessPoint.Count", 2));
  ASSERT_EQ(1u, Events().size());
  EXPECT_EQ(2, Events()[0].sample);
}

TEST_F(MetricsLibraryTest, RefusesBadNamesAndBounds) {
  EXPECT_FALSE(library_.SendSparseToVIX("", 1));
  EXPECT_FALSE(library_.SendSparseToVIX("Two words", 1));
  EXPECT_FALSE(library_.SendSparseToVIX("Line\nbreak", 1));
  EXPECT_FALSE(library_.SendSparseToVIX(std::string(257, 'a'), 1));
  EXPECT_FALSE(library_.SendEnumToVIX("AccessPoint.Event", 0, 0));
  EXPECT_FALSE(library_.SendToVIX("AccessPoint.Latency", 1, 10, 10, 5));
  EXPECT_FALSE(library_.SendToVIX("AccessPoint.Latency", 1, 0, 10, 0));
  EXPECT_TRUE(library_.SendSparseToVIX(std::string(256, 'a'), 1));
  EXPECT_EQ(1u, Events().size());
}

TEST_F(MetricsLibraryTest, FullFileDropsSamples) {
  ASSERT_TRUE(base::CreateDirectory(events_.parent_path()));
  ASSERT_TRUE(base::WriteFile(events_, std::string(kMaxEventsFileSize, 'x')));
  EXPECT_FALSE(library_.SendSparseToVIX("AccessPoint.Count", 1));
  int64_t size = 0;
  ASSERT_TRUE(base::GetFileSize(events_, &size));
  EXPECT_EQ(kMaxEventsFileSize, size);
}

// A record the file cannot take whole (here a file-size limit cuts the write
// short) leaves no part behind, so the records after it are read.
TEST_F(MetricsLibraryTest, ShortWriteLeavesNoCutRecord) {
  ASSERT_TRUE(library_.SendSparseToVIX("AccessPoint.First", 1));
  int64_t size = 0;
  ASSERT_TRUE(base::GetFileSize(events_, &size));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {static_cast<rlim_t>(size + 5),
                           static_cast<rlim_t>(size + 5)};
    const bool sent = setrlimit(RLIMIT_FSIZE, &limit) == 0 &&
                      library_.SendSparseToVIX("AccessPoint.Cut", 2);
    _exit(sent ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "a cut record was reported as sent";
  int64_t after = 0;
  ASSERT_TRUE(base::GetFileSize(events_, &after));
  EXPECT_EQ(size, after);

  ASSERT_TRUE(library_.SendSparseToVIX("AccessPoint.Last", 3));
  std::vector<MetricSample> samples = Events();
  ASSERT_EQ(2u, samples.size());
  EXPECT_EQ("AccessPoint.First", samples[0].name);
  EXPECT_EQ("AccessPoint.Last", samples[1].name);
}

TEST_F(MetricsLibraryTest, UnwritableFileFails) {
  ASSERT_TRUE(base::CreateDirectory(events_));  // A directory in its place.
  EXPECT_FALSE(library_.SendSparseToVIX("AccessPoint.Count", 1));
}

// Records are outside input for their reader: a malformed one is skipped,
// one cut short ends the reading.
TEST_F(MetricsLibraryTest, MalformedAndCutRecordsAreNotRead) {
  MetricSample good{Type::kSparse, "AccessPoint.Good", 7, 0, 0, 0};
  auto record = [](const std::string& payload) {
    const uint32_t length = static_cast<uint32_t>(payload.size() + 4);
    return std::string(reinterpret_cast<const char*>(&length), 4) + payload;
  };
  const std::string contents =
      good.ToRecord() + record(std::string("sparse\0Bad x\0", 13)) +
      record(std::string("sparse\0A 1\0extra", 16)) + record("") +
      good.ToRecord() + good.ToRecord().substr(0, 10);
  ASSERT_TRUE(base::CreateDirectory(events_.parent_path()));
  ASSERT_TRUE(base::WriteFile(events_, contents));
  EXPECT_EQ((std::vector<MetricSample>{good, good}), Events());
}

TEST(MetricSampleTest, MalformedLinesAreRejected) {
  const char* kLines[] = {
      "",
      "sparse",
      "sparse Name",
      "sparse Name x",
      "sparse Name 1 2",
      "enum Name 1",
      "histogram Name 1 2 3",
      "boolean Name 2",
      "gauge Name 1",
      "sparse  Name 1",
      "sparse Name 99999999999",
  };
  for (const char* line : kLines) {
    MetricSample sample;
    EXPECT_FALSE(MetricSample::FromLine(line, &sample)) << line;
  }
}

TEST(MetricsLibraryRootTest, FixedPathsMoveUnderTheFilesystemRoot) {
  aptest::TempFilesystemRoot root;
  MetricsLibrary library;
  library.Init();
  EXPECT_EQ(base::FilePath(root.Resolve(kMetricsEventsPath)),
            library.events_path());
  EXPECT_TRUE(library.SendEnumToVIX("AccessPoint.Event", 1, 4));
  std::vector<MetricSample> samples;
  ASSERT_TRUE(ReadMetricsEvents(
      base::FilePath(root.Resolve(kMetricsEventsPath)), &samples));
  ASSERT_EQ(1u, samples.size());

  ASSERT_TRUE(root.WriteFile(kMetricsDisabledPath, ""));
  EXPECT_FALSE(library.AreMetricsEnabled());
}

TEST(CMetricsLibraryTest, ThreadsShareOneHandleWithoutTornRecords) {
  aptest::TempFilesystemRoot root;
  CMetricsLibrary handle = CMetricsLibraryNew();
  CMetricsLibraryInit(handle);
  EXPECT_EQ(1, CMetricsLibraryAreMetricsEnabled(handle));
  EXPECT_EQ(0, CMetricsLibrarySendSparseToVIX(handle, nullptr, 1));

  constexpr int kThreads = 4;
  constexpr int kSamplesPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([handle, t] {
      for (int i = 0; i < kSamplesPerThread; ++i) {
        switch (i % 4) {
          case 0:
            CMetricsLibrarySendToVIX(handle, "AccessPoint.Hist", i, 0, 1000,
                                     10);
            break;
          case 1:
            CMetricsLibrarySendEnumToVIX(handle, "AccessPoint.Enum", t, 4);
            break;
          case 2:
            CMetricsLibrarySendSparseToVIX(handle, "AccessPoint.Sparse", i);
            break;
          case 3:
            CMetricsLibrarySendBoolToVIX(handle, "AccessPoint.Bool", 7);
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  CMetricsLibraryDelete(handle);

  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(
      base::FilePath(root.Resolve(kMetricsEventsPath)), &contents));
  std::vector<MetricSample> samples;
  ASSERT_TRUE(ReadMetricsEvents(
      base::FilePath(root.Resolve(kMetricsEventsPath)), &samples));
  // Every record parsed: none was torn or interleaved.
  EXPECT_EQ(static_cast<size_t>(kThreads * kSamplesPerThread), samples.size());
  size_t bytes = 0;
  for (const MetricSample& sample : samples) bytes += sample.ToRecord().size();
  EXPECT_EQ(contents.size(), bytes);
}

}  // namespace
}  // namespace metrics
