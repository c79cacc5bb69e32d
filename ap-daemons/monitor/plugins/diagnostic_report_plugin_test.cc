// The diagnostic report command against the diagnostics fake on a private
// bus: what reaches the uploader and how the command ends, for good,
// malformed, late and missing reports.

#include "ap-daemons/monitor/plugins/diagnostic_report_plugin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/diagnostics/diagnostic_report.pb.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"

namespace quorvane {
namespace ap {
namespace {

DiagnosticReport SampleReport() {
  DiagnosticReport report;
  report.set_software_version("14150.1.0");
  report.set_timestamp(1797501600);
  report.add_file()->set_filename("/var/log/messages");
  return report;
}

class DiagnosticReportPluginTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    fakes_client_ = std::make_unique<aptest::FakesClient>(bus_.get());
    monitor_.set_bus(bus_);
    plugin_ = std::make_unique<DiagnosticReportPlugin>(
        base::TimeDelta::Milliseconds(500));
    plugin_->Initialize(&monitor_);
    plugin_->Start();
  }
  void TearDown() override {
    plugin_->Stop();
    fakes_.Terminate();
    bus_->ShutdownAndBlock();
    aptest::PrivateBusTest::TearDown();
  }

  void StartDiagnostics() {
    ASSERT_TRUE(aptest::StartFakes(&fakes_, bus_.get(), {"diagnostics"}));
  }
  void SetReport(const std::string& serialized) {
    ASSERT_TRUE(fakes_client_->SetValue("diagnostics", "report",
                                        base::HexEncode(serialized)));
  }
  // Runs the command as the cloud-registration daemon would hand it over.
  std::vector<std::string> RunCommand() {
    RecordingCommand command(DiagnosticReportPlugin::kCommandName);
    command.RunOn(&monitor_);
    return command.endings;
  }

  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_;
  std::unique_ptr<aptest::FakesClient> fakes_client_;
  TestMonitor monitor_;
  std::unique_ptr<DiagnosticReportPlugin> plugin_;
};

TEST_F(DiagnosticReportPluginTest, GzipAndZlibReportsAreUploadedWhole) {
  ASSERT_NO_FATAL_FAILURE(StartDiagnostics());
  // A field this build does not know (number 99, a string) travels on.
  std::string serialized = SampleReport().SerializeAsString();
  const std::string unknown = std::string("\x9a\x06\x03new", 6);
  serialized += unknown;
  // Bigger than a pipe's buffer, so the copy runs on after the reply.
  DiagnosticReport big = SampleReport();
  big.add_file()->set_content(std::string(300000, 'x'));

  struct Case {
    const char* format;
    std::string report;
  } cases[] = {{"gzip", serialized},
               {"zlib", serialized},
               {"gzip", big.SerializeAsString()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    ASSERT_TRUE(fakes_client_->SetValue("diagnostics", "format", c.format));
    SetReport(c.report);
    const size_t uploads = monitor_.uploads().size();
    EXPECT_EQ(RunCommand(), std::vector<std::string>{"Complete"});
    ASSERT_EQ(monitor_.uploads().size(), uploads + 1);
    const TestMonitor::Upload& upload = monitor_.uploads().back();
    EXPECT_EQ(upload.method, "RecordStructuredData");
    EXPECT_EQ(upload.type_url,
              "type.salvetto.com/tolvane.ap.logs.DiagnosticReport");
    EXPECT_EQ(upload.serialized, c.report);
  }
  EXPECT_EQ(fakes_client_->GetRecord("diagnostics").size(), 3u);
}

TEST_F(DiagnosticReportPluginTest, FailuresAbortTheCommand) {
  const std::string report = SampleReport().SerializeAsString();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> values;
    const char* script;
    bool upload_fails;
    const char* log_line;
  } cases[] = {
      {"truncated",
       {{"truncate", "20"}},
       nullptr,
       false,
       "Could not parse diagnostic report"},
      {"not compressed",
       {{"format", "raw"}},
       nullptr,
       false,
       "Could not parse diagnostic report"},
      {"without its trailer",
       {{"truncate", "-8"}},
       nullptr,
       false,
       "Could not parse diagnostic report"},
      {"error reply",
       {},
       "error:org.salvetto.Error:no disk",
       false,
       "Failed to generate diagnostic report: no disk"},
      {"never closes its end",
       {{"hold", "true"}},
       nullptr,
       false,
       "Could not parse diagnostic report"},
      {"upload refused",
       {},
       nullptr,
       true,
       "Failed to upload diagnostic report"},
  };
  ASSERT_NO_FATAL_FAILURE(StartDiagnostics());
  SetReport(report);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* key : {"format", "truncate", "hold"}) {
      fakes_client_->SetValue("diagnostics", key, "");
    }
    for (const auto& value : c.values) {
      ASSERT_TRUE(
          fakes_client_->SetValue("diagnostics", value.first, value.second));
    }
    if (c.script) {
      ASSERT_TRUE(fakes_client_->Script("diagnostics", "GetReport",
                                        std::string("once:") + c.script));
    }
    monitor_.set_upload_result(!c.upload_fails);
    logging::ScopedLogCapture log;
    EXPECT_EQ(RunCommand(), std::vector<std::string>{"Abort(,)"});
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING, c.log_line))
        << c.log_line;
  }
  // Still serving: the next command goes through.
  monitor_.set_upload_result(true);
  for (const char* key : {"format", "truncate", "hold"}) {
    fakes_client_->SetValue("diagnostics", key, "");
  }
  EXPECT_EQ(RunCommand(), std::vector<std::string>{"Complete"});
}

// The report is held whole in memory: one too large as it arrives, or
// once inflated, is refused and the command aborted.
TEST_F(DiagnosticReportPluginTest, OversizedReportsAbortTheCommand) {
  plugin_->Stop();
  constexpr size_t kCap = 64 * 1024;
  plugin_ = std::make_unique<DiagnosticReportPlugin>(
      base::TimeDelta::Milliseconds(500), kCap);
  plugin_->Initialize(&monitor_);
  plugin_->Start();
  ASSERT_NO_FATAL_FAILURE(StartDiagnostics());

  DiagnosticReport inflates = SampleReport();  // compresses to little
  inflates.add_file()->set_content(std::string(kCap + 1, 'x'));
  DiagnosticReport incompressible = SampleReport();
  std::string noise(kCap + 1, '\0');
  uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  incompressible.add_file()->set_content(noise);
  for (const DiagnosticReport& report : {inflates, incompressible}) {
    SetReport(report.SerializeAsString());
    logging::ScopedLogCapture log;
    EXPECT_EQ(RunCommand(), std::vector<std::string>{"Abort(,)"});
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                             "Diagnostic report larger than 65536 bytes"));
  }
  SetReport(SampleReport().SerializeAsString());
  EXPECT_EQ(RunCommand(), std::vector<std::string>{"Complete"});
}

TEST_F(DiagnosticReportPluginTest, NoDiagnosticsDaemonAbortsWithTheBusError) {
  logging::ScopedLogCapture log;
  EXPECT_EQ(RunCommand(), std::vector<std::string>{"Abort(,)"});
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "Failed to generate diagnostic report: "));
  EXPECT_TRUE(monitor_.uploads().empty());
}

TEST_F(DiagnosticReportPluginTest, SlowDiagnosticsStillComplete) {
  ASSERT_NO_FATAL_FAILURE(StartDiagnostics());
  SetReport(SampleReport().SerializeAsString());
  ASSERT_TRUE(fakes_client_->Script("diagnostics", "GetReport", "delay:300"));
  EXPECT_EQ(RunCommand(), std::vector<std::string>{"Complete"});
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
