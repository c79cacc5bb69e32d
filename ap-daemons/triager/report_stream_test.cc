#include "ap-daemons/triager/report_stream.h"

#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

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
    stavro::StreamPtr stream = ReportStream::Create(&input, &error);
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

}  // namespace
}  // namespace ap
}  // namespace quorvane
