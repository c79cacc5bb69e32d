#include "ap-daemons/triager/report_stream.h"

#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ap-daemons/diagnostics/diagnostic_report.pb.h"
#include "platform/base/message_loop.h"
#include "platform/base/rand_util.h"
#include "testing/gzip.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::Gunzip;

// Reads |stream| to its end as the copy into the caller's pipe does.
bool ReadAll(stavro::Stream* stream, std::string* out) {
  char buffer[4096];
  for (;;) {
    size_t read = 0;
    bool end = false;
    stavro::ErrorPtr error;
    if (!stream->ReadNonBlocking(buffer, sizeof(buffer), &read, &end, &error)) {
      return false;
    }
    out->append(buffer, read);
    if (end) return true;
    // The stream never makes its reader wait.
    if (read == 0) return false;
  }
}

// What comes out is the report as its own serialization has it, however
// large the children's reports and the node's own part.
TEST(ReportStreamTest, StreamsTheReportAsOneGzipStream) {
  DiagnosticReport small;
  small.set_timestamp(1700000000);
  DiagnosticReport large;
  large.set_software_version("9.9 test");
  DiagnosticReport::ToolInvocation* tool = large.add_tool_invocation();
  tool->set_command_line("/bin/ps auxwwf");
  tool->set_output(base::RandBytesAsString(300 * 1024));
  large.set_timestamp(1700000000);
  large.add_crash_report(base::RandBytesAsString(70 * 1024));
  large.add_crash_report("");
  large.add_child_report(base::RandBytesAsString(1024 * 1024));
  large.add_child_report("");
  large.add_child_report(base::RandBytesAsString(3 * 1024 * 1024 + 17));
  const DiagnosticReport kReports[] = {DiagnosticReport(), small, large};

  base::MessageLoop loop;
  for (const DiagnosticReport& report : kReports) {
    SCOPED_TRACE(report.ByteSizeLong());
    DiagnosticReport input = report;
    stavro::ErrorPtr error;
    stavro::StreamPtr stream = ReportStream::Create(&input, {}, &error);
    ASSERT_TRUE(stream);
    std::string compressed;
    ASSERT_TRUE(ReadAll(stream.get(), &compressed));
    std::string serialized;
    ASSERT_TRUE(Gunzip(compressed, &serialized));
    EXPECT_TRUE(serialized == report.SerializeAsString());
    // Nothing more after the end.
    char byte;
    size_t read = 1;
    bool end = false;
    EXPECT_TRUE(stream->ReadNonBlocking(&byte, 1, &read, &end, &error));
    EXPECT_EQ(0u, read);
    EXPECT_TRUE(end);
  }
}

// A child's report, which other reports may send too, goes once the last
// of their readers has taken it, or their streams go; until then it is
// never copied.
TEST(ReportStreamTest, LetsGoOfEachChildsReportAsTheReaderTakesIt) {
  constexpr size_t kChild = 1024 * 1024;
  base::MessageLoop loop;
  const std::string own_child = base::RandBytesAsString(1000);
  std::vector<std::weak_ptr<const std::string>> children;
  auto create = [&] {
    std::vector<ChildReport> shared;
    children.clear();
    for (int i = 0; i < 2; ++i) {
      shared.push_back(
          std::make_shared<const std::string>(base::RandBytesAsString(kChild)));
      children.push_back(shared.back());
    }
    DiagnosticReport report;
    report.set_software_version("9.9 test");
    report.add_crash_report(std::string(1000, 'c'));
    report.add_child_report(own_child);
    stavro::ErrorPtr error;
    return std::make_pair(ReportStream::Create(&report, shared, &error),
                          shared);
  };

  auto [stream, shared] = create();
  ASSERT_TRUE(stream);
  // A second reader of the same children.
  DiagnosticReport other_report;
  stavro::ErrorPtr error;
  stavro::StreamPtr other = ReportStream::Create(&other_report, shared, &error);
  ASSERT_TRUE(other);
  shared.clear();
  // Read until the first child's report is taken: the second is still
  // held, and the first by the other reader.
  char buffer[4096];
  bool end = false;
  std::string compressed;
  while (children[0].use_count() == 2) {
    size_t read = 0;
    ASSERT_TRUE(
        stream->ReadNonBlocking(buffer, sizeof(buffer), &read, &end, &error));
    ASSERT_FALSE(end);
    compressed.append(buffer, read);
  }
  EXPECT_EQ(1, children[0].use_count());
  EXPECT_EQ(2, children[1].use_count());
  ASSERT_TRUE(ReadAll(stream.get(), &compressed));
  std::string serialized;
  ASSERT_TRUE(Gunzip(compressed, &serialized));
  DiagnosticReport parsed;
  ASSERT_TRUE(parsed.ParseFromString(serialized));
  ASSERT_EQ(3, parsed.child_report_size());
  EXPECT_TRUE(parsed.child_report(0) == own_child);
  EXPECT_TRUE(parsed.child_report(1) == *children[0].lock());
  other.reset();
  EXPECT_TRUE(children[0].expired());
  EXPECT_TRUE(children[1].expired());

  // A reader that goes away, or closes, before it has read.
  std::tie(stream, shared) = create();
  shared.clear();
  stream.reset();
  EXPECT_TRUE(children[0].expired() && children[1].expired());
  std::tie(stream, shared) = create();
  shared.clear();
  ASSERT_TRUE(stream->CloseBlocking(&error));
  EXPECT_TRUE(children[0].expired() && children[1].expired());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
