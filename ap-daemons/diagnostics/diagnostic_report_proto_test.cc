// The diagnostic report schema: its shape, its bytes, and what a report of
// a newer daemon keeps when it passes through this one.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/diagnostics/diagnostic_report.pb.h"
#include "ap/proto/proto_test_util.h"

namespace quorvane {
namespace ap {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using proto_test::AllMessageTypes;
using proto_test::Bytes;
using proto_test::ExpectEncodesTo;
using proto_test::Hex;
using proto_test::Populate;
using proto_test::Serialize;

TEST(DiagnosticReportSchemaTest, FilePackageAndMessages) {
  const FileDescriptor* file = DiagnosticReport::descriptor()->file();
  EXPECT_EQ(file->name(), "diagnostic_report.proto");
  EXPECT_EQ(file->package(), "quorvane.ap");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->message_type_count(), 1);
  EXPECT_EQ(AllMessageTypes(file).size(), 5u);
  // The full name makes up the upload type URL.
  EXPECT_EQ(DiagnosticReport::descriptor()->full_name(),
            "quorvane.ap.DiagnosticReport");
  std::vector<std::string> nested;
  for (int i = 0; i < DiagnosticReport::descriptor()->nested_type_count();
       ++i) {
    nested.push_back(DiagnosticReport::descriptor()->nested_type(i)->name());
  }
  EXPECT_EQ(nested, (std::vector<std::string>{"File", "LargeFile",
                                              "ToolInvocation", "Station"}));
  for (const Descriptor* message : AllMessageTypes(file)) {
    for (int i = 0; i < message->field_count(); ++i) {
      SCOPED_TRACE(message->field(i)->full_name());
      EXPECT_FALSE(message->field(i)->is_required());
      EXPECT_FALSE(message->field(i)->has_default_value());
    }
  }
}

TEST(DiagnosticReportEncodingTest, GoldenBytes) {
  ExpectEncodesTo(DiagnosticReport(), "");
  {
    DiagnosticReport report;
    report.set_timestamp(1500000000);
    ExpectEncodesTo(report, "68 80 DE A0 CB 05");
  }
  {
    // Crash and child reports are opaque bytes.
    DiagnosticReport report;
    report.add_child_report(std::string("\x1f\x8b\x00", 3));
    report.add_crash_report(std::string("\x1f\x8b\xff", 3));
    report.set_registered(false);
    report.add_station()->set_sanitized_id("x");
    ExpectEncodesTo(report,
                    "58 00  62 03 12 01 78  72 03 1F 8B FF  7A 03 1F 8B 00");
  }
}

TEST(DiagnosticReportEncodingTest, UnknownFieldsSurviveARewrite) {
  const struct {
    const char* name;
    const Descriptor* type;
    const char* hex;
  } kCases[] = {
      {"report from a newer daemon", DiagnosticReport::descriptor(),
       "68 80 DE A0 CB 05  82 01 03 6E 65 77"},
      {"unknown field in a collected file",
       DiagnosticReport::File::descriptor(), "0A 01 66  20 07"},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    const std::string input = Bytes(test.hex);
    std::unique_ptr<Message> message(
        MessageFactory::generated_factory()->GetPrototype(test.type)->New());
    ASSERT_TRUE(message->ParseFromString(input));
    EXPECT_EQ(Hex(Serialize(*message)), Hex(input));
  }
}

TEST(DiagnosticReportTextFormatTest, FullyPopulatedMessagesRoundTrip) {
  for (const Descriptor* type :
       AllMessageTypes(DiagnosticReport::descriptor()->file())) {
    SCOPED_TRACE(type->full_name());
    std::unique_ptr<Message> message(
        MessageFactory::generated_factory()->GetPrototype(type)->New());
    Populate(message.get());
    std::string text;
    ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(*message, &text));
    std::unique_ptr<Message> parsed(message->New());
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text,
                                                              parsed.get()));
    EXPECT_TRUE(
        google::protobuf::util::MessageDifferencer::Equals(*parsed, *message));
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
