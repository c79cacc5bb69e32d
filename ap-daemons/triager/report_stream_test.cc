#include "ap-daemons/triager/report_stream.h"

#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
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
    stavro::StreamPtr stream =
        ReportStream::Create(&input, HeldReportBytes(), &error);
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

// The children's reports count against the total that fetches and
// reports share until the reader has taken them, or the stream goes.
TEST(ReportStreamTest, GivesTheChildrensBytesBackAsTheReaderTakesThem) {
  constexpr size_t kChild = 1024 * 1024;
  constexpr size_t kTotal = 4 * kChild;
  auto budget = std::make_shared<stavro::http::ResponseBodyBudget>(kTotal);
  base::MessageLoop loop;
  auto create = [&] {
    DiagnosticReport report;
    report.set_software_version("9.9 test");
    report.add_crash_report(std::string(1000, 'c'));
    report.add_child_report(base::RandBytesAsString(kChild));
    report.add_child_report(base::RandBytesAsString(kChild));
    EXPECT_TRUE(budget->Take(2 * kChild));
    stavro::ErrorPtr error;
    return ReportStream::Create(&report, HeldReportBytes(budget, 2 * kChild),
                                &error);
  };

  stavro::StreamPtr stream = create();
  ASSERT_TRUE(stream);
  EXPECT_EQ(kTotal - 2 * kChild, budget->left());
  // Read until the first child's report is taken: the second is still held.
  char buffer[4096];
  bool end = false;
  while (budget->left() == kTotal - 2 * kChild) {
    size_t read = 0;
    stavro::ErrorPtr error;
    ASSERT_TRUE(
        stream->ReadNonBlocking(buffer, sizeof(buffer), &read, &end, &error));
    ASSERT_FALSE(end);
  }
  EXPECT_EQ(kTotal - kChild, budget->left());
  std::string rest;
  ASSERT_TRUE(ReadAll(stream.get(), &rest));
  EXPECT_EQ(kTotal, budget->left());

  // A reader that goes away, or closes, before it has read.
  stream = create();
  stream.reset();
  EXPECT_EQ(kTotal, budget->left());
  stream = create();
  stavro::ErrorPtr error;
  ASSERT_TRUE(stream->CloseBlocking(&error));
  EXPECT_EQ(kTotal, budget->left());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
