// statview: the event-file reader and the message printer on their own, and
// the binary choosing and printing its sources against a fake controller on
// a private bus.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "ap/tools/statview/dumper.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/metrics/metrics_library.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_controller.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "testing/tool_run.h"

namespace quorvane {
namespace ap {
namespace statview {
namespace {

using aptest::FakeController;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// One event record: the little-endian length (counting itself), then the
// payload.
std::string Record(const std::string& payload, int32_t length = -1) {
  if (length < 0) length = static_cast<int32_t>(payload.size()) + 4;
  uint32_t value = static_cast<uint32_t>(length);
  std::string record;
  for (int i = 0; i < 4; ++i) record += static_cast<char>(value >> (8 * i));
  return record + payload;
}

std::string Text(const google::protobuf::Message& message) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(message, &text);
  return text;
}

StationList TwoStations() {
  StationList stations;
  Station* first = stations.add_station();
  first->set_mac_address("00:11:22:33:44:55");
  first->add_ip_addresses("192.168.86.20");
  first->set_wireless(true);
  Station* second = stations.add_station();
  second->set_mac_address("66:77:88:99:aa:bb");
  second->set_dhcp_hostname("printer");
  return stations;
}

struct EventCase {
  const char* what;
  std::string contents;
  std::string out;
  std::string error;  // Empty: the dump succeeds.
};

TEST(VixEventsTest, PrintsTheSecondPieceOfEachRecordOrStops) {
  const std::string a = std::string(
      "Platform.Metric\0"
      "42\0",
      19);
  const std::string b = std::string(
      "Other\0"
      "7\0",
      8);
  const std::string max_payload =
      std::string(1020, 'x') + '\0' + "ok" + '\0';  // 1024 bytes
  const EventCase cases[] = {
      {"empty file", "", "", ""},
      {"one record", Record(a), "42\n", ""},
      {"two records", Record(a) + Record(b), "42\n7\n", ""},
      {"payload of 1024 bytes", Record(max_payload), "ok\n", ""},
      {"empty middle piece", Record(std::string("x\0\0", 3)), "\n", ""},
      {"line breaks in the value",
       Record(std::string("n\0"
                          "4\n2\r\x1b\0",
                          8)) +
           Record(b),
       "4\\n2\\r\\x1b\n7\n", ""},
      {"payload of 1025 bytes", Record(max_payload + "y"), "",
       "Event too large: 1025 bytes"},
      {"empty payload", Record(""), "", "Event has 1 fields: []"},
      {"two pieces", Record(std::string("a\0b", 3)), "",
       "Event has 2 fields: [97 0 98]"},
      {"four pieces", Record(std::string("a\0b\0c\0", 6)), "",
       "Event has 4 fields: [97 0 98 0 99 0]"},
      {"record after a good one", Record(a) + Record("zz"), "42\n",
       "Event has 1 fields: [122 122]"},
      {"file ends in the length", Record(a) + std::string("\x08\x00", 2),
       "42\n", "Failed to read event length: unexpected EOF"},
      {"payload cut short", Record(a).substr(0, 10), "",
       "Failed to read event: unexpected EOF"},
      {"payload missing", Record(a).substr(0, 4), "",
       "Failed to read event: EOF"},
      {"length below 4", Record("", 3), "", "Event length too small: 3 bytes"},
      {"negative length", std::string("\xff\xff\xff\xff", 4), "",
       "Event length too small: -1 bytes"},
  };
  aptest::ScopedTempDir dir;
  const std::string path = dir.path() + "/vix-events";
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(base::WriteFile(base::FilePath(path), c.contents));
    std::ostringstream out;
    std::string error;
    bool ok = VixEvents(path).Dump(out, &error);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(ok, c.error.empty());
    EXPECT_EQ(error, c.error);
  }
}

TEST(VixEventsTest, MissingFileCannotBeOpened) {
  aptest::ScopedTempDir dir;
  std::ostringstream out;
  std::string error;
  EXPECT_FALSE(VixEvents(dir.path() + "/none").Dump(out, &error));
  EXPECT_EQ(error, "Failed to open events file: open " + dir.path() +
                       "/none: No such file or directory");
}

TEST(DumpMessageTest, PrintsWhatDecodedBeforeAFault) {
  std::string bytes = TwoStations().SerializeAsString();
  StationList first_only;
  *first_only.add_station() = TwoStations().station(0);
  std::string first_bytes = first_only.SerializeAsString();
  // Cut inside the second station's record.
  std::string cut = bytes.substr(0, first_bytes.size() + 5);

  std::ostringstream whole, partial;
  StationList message;
  DumpMessage(bytes, &message, whole);
  EXPECT_EQ(whole.str(), Text(TwoStations()));
  StationList again;
  DumpMessage(cut, &again, partial);
  EXPECT_THAT(partial.str(), HasSubstr("00:11:22:33:44:55"));
  EXPECT_THAT(partial.str(), HasSubstr("192.168.86.20"));
}

// The real binary, its fixed paths below a temp root and the controller
// faked on a private bus.
using ToolResult = aptest::ToolRun;

class StatviewTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(aptest::StartFakes(&fakes_process_, bus_.get(),
                                   {FakeController::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
  }

  void TearDown() override {
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  void SetProperty(const std::string& key,
                   const google::protobuf::Message& message) {
    ASSERT_TRUE(fakes_->SetValue(FakeController::kName, key,
                                 base::HexEncode(message.SerializeAsString())));
  }

  ToolResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {AP_STATVIEW_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return aptest::RunTool(argv, root_->path());
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
};

std::string Usage() {
  return std::string(
      "usage: statview [name]\n\nWhere 'name' matches exactly one of:\n"
      "  /var/lib/ap/group-manager/configuration\n"
      "  /var/lib/ap/monitor/station_map\n"
      "  /var/lib/ap/monitor/wan_idle_usage\n"
      "  Configuration.RuntimeState\n"
      "  Configuration.DeviceConfiguration\n"
      "  vix-events\n"
      "\nMatches are not case sensitive.\n");
}

TEST_F(StatviewTest, PrintsTheOneSourceItsArgumentNames) {
  MeshConfiguration mesh;
  mesh.set_mesh_id("mesh-1");
  mesh.mutable_current_key()->mutable_key()->set_value(
      std::string("\x01\x00\xff", 3));
  mesh.mutable_current_key()->set_bundle_kek(std::string(44, 'k'));
  mesh.mutable_current_key()->set_bundle_mac(std::string(17, 'm'));
  mesh.mutable_new_key()->mutable_encrypted_key()->set_encrypted_data("zz");
  // The key file's secrets are masked, to one width, unless asked for.
  MeshConfiguration masked = mesh;
  masked.mutable_current_key()->mutable_key()->set_value("********");
  masked.mutable_current_key()->set_bundle_kek("********");
  masked.mutable_current_key()->set_bundle_mac("********");
  UsageIntervals usage;
  usage.add_total_bytes(10);
  usage.add_total_bytes(18446744073709551615ull);
  RuntimeState runtime;
  runtime.set_wan_interface("wan0");
  runtime.set_hostapd_force_restart(3);
  DeviceConfiguration configuration;
  configuration.mutable_wireless_network()->set_ssid("Home");
  configuration.mutable_mesh_network()->set_enabled(true);
  configuration.add_blocked_station()->set_mac_address("00:00:00:00:00:01");
  ASSERT_TRUE(root_->WriteFile("/var/lib/ap/group-manager/configuration",
                               mesh.SerializeAsString()));
  ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/station_map",
                               TwoStations().SerializeAsString()));
  ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/wan_idle_usage",
                               usage.SerializeAsString()));
  ASSERT_TRUE(
      root_->WriteFile(kVixEventsPath, Record(std::string("A.B\0"
                                                          "first\0",
                                                          10)) +
                                           Record(std::string("C\0"
                                                              "second\0",
                                                              9))));
  SetProperty("runtime_state", runtime);
  SetProperty("device_configuration", configuration);

  const std::string found_three =
      "Found 3 potential matches:\n"
      "  /var/lib/ap/group-manager/configuration\n"
      "  Configuration.RuntimeState\n"
      "  Configuration.DeviceConfiguration\n";
  const struct {
    std::vector<std::string> args;
    int exit_status;
    std::string out;
  } cases[] = {
      {{"runtime"}, 0, Text(runtime)},
      {{"RUNTIME"}, 0, Text(runtime)},
      {{"deviceconfiguration"}, 0, Text(configuration)},
      {{"group-MANAGER"}, 0, Text(masked)},
      {{"--show_secrets", "group-manager"}, 0, Text(mesh)},
      {{"group-manager", "--show_secrets"}, 0, Text(mesh)},
      {{"station"}, 0, Text(TwoStations())},
      {{"usage"}, 0, Text(usage)},
      {{"vix"}, 0, "first\nsecond\n"},
      {{"configuration"}, 1, found_three},
      {{"/var/lib/ap/monitor"},
       1,
       "Found 2 potential matches:\n"
       "  /var/lib/ap/monitor/station_map\n"
       "  /var/lib/ap/monitor/wan_idle_usage\n"},
      {{}, 1, Usage()},
      {{""}, 1, Usage()},
      {{"runtime", "x"}, 1, Usage()},
      {{"no-such-source"}, 1, Usage()},
      {{"--help"}, 0, Usage()},
      {{"-h"}, 0, Usage()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::JoinString(c.args, " "));
    ToolResult result = Run(c.args);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.args == std::vector<std::string>{"no-such-source"}
                              ? "statview: no name matches \"no-such-source\"\n"
                              : "");
  }
  // Every field is printed, nested ones and bytes included.
  EXPECT_THAT(Text(mesh), HasSubstr("\\001\\000\\377"));
  EXPECT_THAT(Text(usage), HasSubstr("18446744073709551615"));
}

// The daemons' metrics library writes what the tool reads: each sample's
// text, one per line.
TEST_F(StatviewTest, PrintsTheSamplesOfTheMetricsLibrary) {
  metrics::MetricsLibrary library;
  library.Init();
  ASSERT_TRUE(library.SendEnumToVIX("AccessPoint.Event", 1, 4));
  ASSERT_TRUE(library.SendToVIX("AccessPoint.Latency", 120, 1, 10000, 50));
  ASSERT_TRUE(library.SendBoolToVIX("AccessPoint.Flag", true));
  ToolResult result = Run({"vix-events"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out,
            "AccessPoint.Event 1 4\n"
            "AccessPoint.Latency 120 1 10000 50\n"
            "AccessPoint.Flag 1\n");
}

TEST_F(StatviewTest, StopsWithOneDatedLineOnFailure) {
  const std::string when =
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  // An empty file is an empty message; a missing one stops the tool.
  ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/wan_idle_usage", ""));
  ToolResult empty = Run({"usage"});
  EXPECT_EQ(empty.exit_status, 0);
  EXPECT_EQ(empty.out, "");

  ToolResult missing = Run({"station"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(
      missing.err,
      MatchesRegex(when + "Failed to read /var/lib/ap/monitor/station_map: "
                          "open .*/var/lib/ap/monitor/station_map: No such "
                          "file or directory\n"));

  ToolResult no_events = Run({"vix"});
  EXPECT_EQ(no_events.exit_status, 1);
  EXPECT_THAT(no_events.err,
              MatchesRegex(when + "Failed to open events file: .*\n"));

  // What was printed before a bad record stays printed.
  ASSERT_TRUE(root_->WriteFile(kVixEventsPath, Record(std::string("A\0"
                                                                  "kept\0",
                                                                  7)) +
                                                   Record("", 1029)));
  ToolResult too_large = Run({"vix"});
  EXPECT_EQ(too_large.exit_status, 1);
  EXPECT_EQ(too_large.out, "kept\n");
  EXPECT_THAT(too_large.err,
              MatchesRegex(when + "Event too large: 1025 bytes\n"));

  // The controller refuses, publishes another type, or is not there.
  ASSERT_TRUE(
      fakes_->Script(FakeController::kName, "GetProperty:RuntimeState",
                     "once:error:org.freedesktop.DBus.Error.Failed:not ready"));
  ToolResult refused = Run({"runtime"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_THAT(
      refused.err,
      MatchesRegex(when + "failed to get property: "
                          "org.freedesktop.DBus.Error.Failed: not ready\n"));

  ASSERT_TRUE(fakes_->SetValue(FakeController::kName, "property_type", "s"));
  ToolResult wrong_type = Run({"deviceconfiguration"});
  EXPECT_EQ(wrong_type.exit_status, 1);
  EXPECT_EQ(wrong_type.out, "");
  EXPECT_THAT(wrong_type.err,
              MatchesRegex(when + "Property DeviceConfiguration is not a byte "
                                  "array: its type is \"s\"\n"));

  fakes_process_.Terminate();
  ToolResult absent = Run({"runtime"});
  EXPECT_EQ(absent.exit_status, 1);
  EXPECT_THAT(
      absent.err,
      MatchesRegex(when + "failed to get property: "
                          "org.freedesktop.DBus.Error.ServiceUnknown: .*\n"));

  setenv("DBUS_SYSTEM_BUS_ADDRESS",
         ("unix:path=" + root_->path() + "/no-bus").c_str(), 1);
  ToolResult no_bus = Run({"runtime"});
  EXPECT_EQ(no_bus.exit_status, 1);
  EXPECT_THAT(no_bus.err,
              MatchesRegex(when + "Failed to connect to system DBus: .*\n"));
}

}  // namespace
}  // namespace statview
}  // namespace ap
}  // namespace quorvane
