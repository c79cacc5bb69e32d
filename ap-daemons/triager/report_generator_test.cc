// The report generator over a scripted filesystem root: identity, masking,
// the commands (in order, exit codes kept, missing and hung tools left out),
// one pseudonym table across commands and files, the file rules and the
// large-file walk.

#include "ap-daemons/triager/report_generator.h"

#include <gmock/gmock.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/station_map.h"
#include "ap-daemons/diagnostics/diagnostic_report.pb.h"
#include "ap/common/mac_address.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/base64.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/base/time.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes_client.h"
#include "testing/gzip.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeTessaly;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using aptest::Gunzip;

bool IsGzip(const std::string& data) {
  return data.size() > 2 && data[0] == '\x1f' && data[1] == '\x8b';
}

class ReportGeneratorTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(
        aptest::StartFakes(&fakes_process_, bus_.get(), {FakeTessaly::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
    station_map_ = std::make_unique<StationMap>(
        root_->Resolve(StationMap::kMonitorDirectory));
    // Only what a test lists runs.
    options_.commands.clear();
  }

  void TearDown() override {
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  void WriteScript(const std::string& path, const std::string& body) {
    ASSERT_TRUE(root_->WriteFile(path, "#!/bin/sh\n" + body + "\n"));
    ASSERT_EQ(0, chmod(root_->Resolve(path).c_str(), 0755));
  }

  // Sets the modification time |seconds_ago|.
  void Age(const std::string& path, int seconds_ago) {
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds_ago;
    times[1] = times[0];
    ASSERT_EQ(0, utimes(root_->Resolve(path).c_str(), times));
  }

  DiagnosticReport Generate(const DeviceConfiguration* configuration = nullptr,
                            const RuntimeState* runtime_state = nullptr) {
    DiagnosticReport report;
    DiagnosticReportGenerator(options_).Generate(
        bus_.get(), configuration, runtime_state, station_map_.get(), &report);
    return report;
  }

  const DiagnosticReport::File* FindFile(const DiagnosticReport& report,
                                         const std::string& name) {
    for (const auto& file : report.file()) {
      if (file.filename() == name) return &file;
    }
    return nullptr;
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  std::unique_ptr<StationMap> station_map_;
  DiagnosticReportGenerator::Options options_;
};

TEST_F(ReportGeneratorTest, IdentityFieldsAreAlwaysThere) {
  const int64_t start = base::Time::Now().ToTimeT();
  DiagnosticReport report = Generate();
  EXPECT_GE(report.timestamp(), start);
  EXPECT_TRUE(report.has_software_version());
  EXPECT_TRUE(report.has_firmware_id());
  EXPECT_TRUE(report.has_hardware_id());
  EXPECT_EQ("", report.software_version() + report.firmware_id() +
                    report.hardware_id());
  EXPECT_FALSE(report.has_device_configuration());
  EXPECT_FALSE(report.has_runtime_state());
  EXPECT_FALSE(report.has_process_information());
  // The cloud daemon's state as it answers, and not registered yet.
  EXPECT_EQ("{}", report.zeq_state());
  ASSERT_TRUE(report.has_registered());
  EXPECT_FALSE(report.registered());

  ASSERT_TRUE(root_->WriteFile("/etc/lsb-release",
                               "QUORVANE_RELEASE_VERSION=1.2\nQUORVANE_RELEASE_"
                               "DESCRIPTION=1.2 (dev)\n"));
  ASSERT_TRUE(root_->WriteFile("/tmp/quorsystem.dump",
                               "fwid=fw-7\nhwid=HW 12\nother=x\n"));
  ASSERT_TRUE(fakes_->SetValue(FakeTessaly::kName, "state", "{\"a\":1}"));
  ASSERT_TRUE(fakes_->Script(FakeTessaly::kName, "CheckDeviceRegistered",
                             "error:org.freedesktop.DBus.Error.Failed:down"));
  report = Generate();
  EXPECT_EQ("1.2 (dev)", report.software_version());
  EXPECT_EQ("fw-7", report.firmware_id());
  EXPECT_EQ("HW 12", report.hardware_id());
  EXPECT_EQ("{\"a\":1}", report.zeq_state());
  EXPECT_FALSE(report.has_registered());
}

TEST_F(ReportGeneratorTest, SecretsAndStationAddressesAreMasked) {
  DeviceConfiguration configuration;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(wireless_network { ssid: "Home" primary_psk: "abcdefgh"
                            secondary_psk: "" }
         wan { pppoe_configuration { username: "user" password: "pass12" } }
         dhcp_reservation { mac_address: "001122334455" ip_address: "10.0.0.9" }
         dhcp_reservation { ip_address: "10.0.0.8" }
         prioritized_device { mac_address: "00:11:22:33:44:55" }
         default_prioritized_device { mac_address: "kept" }
         guest_network { ssid: "Guest" psk: "guestpsk"
                         shared_station { mac_address: "aabbccddeeff" } }
         mesh_network { psk: "meshpsk" }
         group_setup_network { ssid: "Setup" psk: "setuppsk" }
         blocked_station { mac_address: "665544332211" })",
      &configuration));
  DeviceConfiguration expected;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(wireless_network { ssid: "Home" primary_psk: "********"
                            secondary_psk: "" }
         wan { pppoe_configuration { username: "********" password: "********" } }
         dhcp_reservation { mac_address: "************" ip_address: "10.0.0.9" }
         dhcp_reservation { ip_address: "10.0.0.8" }
         prioritized_device { mac_address: "*****************" }
         default_prioritized_device { mac_address: "kept" }
         guest_network { ssid: "Guest" psk: "********"
                         shared_station { mac_address: "************" } }
         mesh_network { psk: "********" }
         group_setup_network { ssid: "Setup" psk: "********" }
         blocked_station { mac_address: "665544332211" })",
      &expected));
  RuntimeState runtime_state;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(dhcp_lease { mac_address: "001122334455" ip_address: "10.0.0.5" }
         dhcp_lease { ip_address: "10.0.0.6" }
         blocked_station { mac_address: "665544332211" })",
      &runtime_state));

  DiagnosticReport report = Generate(&configuration, &runtime_state);
  DeviceConfiguration printed;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      report.device_configuration(), &printed));
  EXPECT_EQ(expected.DebugString(), printed.DebugString());
  RuntimeState printed_state;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      report.runtime_state(), &printed_state));
  ASSERT_EQ(2, printed_state.dhcp_lease_size());
  EXPECT_EQ("************", printed_state.dhcp_lease(0).mac_address());
  EXPECT_FALSE(printed_state.dhcp_lease(1).has_mac_address());
  EXPECT_EQ("665544332211", printed_state.blocked_station(0).mac_address());
  EXPECT_THAT(report.device_configuration() + report.runtime_state(),
              Not(HasSubstr("abcdefgh")));
}

// Everything that would let a reader of the report into the node's
// networks or accounts: the passphrases, the mesh key with the KEK and MAC
// that open the group's bundle (which any LAN client can fetch), the
// cloud's tokens and codes, the bridge's user name. None may be found in
// the report, as text, in hex or in base64, wherever it came from: the
// configuration, the cloud state or a command line in the process list.
TEST_F(ReportGeneratorTest, CarriesNoSecretOfTheNode) {
  const std::string mesh_key(32, '\x5a');
  const std::string kek = std::string(32, '\x11') + std::string(12, '\x22');
  const std::string mac = "\x01" + std::string(16, '\x33');
  const std::string mesh_psk = base::HexEncode(mesh_key);
  const std::vector<std::string> secrets = {"harbor-secret1",
                                            "setup-pass-9f3k",
                                            "pppoe-pw-7731",
                                            mesh_key,
                                            kek,
                                            mac,
                                            "refresh-tok-81",
                                            "access-tok-82",
                                            "auth-code-83",
                                            "bridgeuser0x9",
                                            mesh_psk};

  DeviceConfiguration configuration;
  configuration.mutable_wireless_network()->set_primary_psk("harbor-secret1");
  configuration.mutable_group_setup_network()->set_psk("setup-pass-9f3k");
  configuration.mutable_wan()->mutable_pppoe_configuration()->set_password(
      "pppoe-pw-7731");
  configuration.mutable_mesh_network()->set_psk(mesh_psk);
  const std::string state =
      R"({"_apGroup": {"_currentMeshKey": {"_bundleKek": ")" +
      base::Base64Encode(kek) + R"(", "_bundleMac": ")" +
      base::Base64Encode(mac) +
      R"(", "_expiryTimeSecondsSinceEpoch": 1900000000}},
          "_apCredentials": {"_tallyrumCredentials": {"_provisioned": true,
                                                      "_refreshToken": "refresh-tok-81"}},
          "_cloudActionConfiguration": {"_credential": {"_provisioned": true,
              "_accessToken": "access-tok-82", "_authorizationCode": "auth-code-83"}},
          "_localActionConfiguration": {"_hueBridgeConfiguration": {"_hueBridges": [
              {"_bridgeId": "001788fffe000001", "_username": "bridgeuser0x9"}]}},
          "_apState": {"_ssid": "Harbor"}})";
  ASSERT_TRUE(fakes_->SetValue(FakeTessaly::kName, "state", state));
  // The tools that took passphrases on their command lines are running
  // while the report lists the processes.
  aptest::ChildProcess tool;
  ASSERT_TRUE(tool.Start({"/bin/sh", "-c",
                          "trap 'kill $!; exit 0' TERM; sleep 60 & wait",
                          "setwright", "--wpa2_psk=harbor-secret1",
                          "--pppoe_password", "pppoe-pw-7731", "-refresh_token",
                          "refresh-tok-81", "--group_psk='setup-pass-9f3k'"}));
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    std::string command_line;
    base::ReadFileToString(
        base::FilePath("/proc/" + std::to_string(tool.pid()) + "/cmdline"),
        &command_line);
    return command_line.find("setwright") != std::string::npos;
  }));
  WriteScript("/bin/ps",
              "for f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' <\"$f\"; echo; "
              "done");
  options_.commands = {{"/bin/ps", "auxwwf"}};

  DiagnosticReport report = Generate(&configuration);
  tool.Terminate();
  ASSERT_EQ(1, report.tool_invocation_size());
  EXPECT_THAT(report.tool_invocation(0).output(),
              HasSubstr("setwright --wpa2_psk=******** --pppoe_password "
                        "******** -refresh_token ******** "
                        "--group_psk=********"));
  EXPECT_THAT(report.zeq_state(), HasSubstr(R"("_ssid":"Harbor")"));
  EXPECT_THAT(report.zeq_state(),
              HasSubstr(R"("_expiryTimeSecondsSinceEpoch":1900000000)"));
  // A masked passphrase tells nothing of its length.
  EXPECT_THAT(report.device_configuration(),
              HasSubstr(R"(primary_psk: "********")"));

  std::string everything = report.SerializeAsString();
  for (const auto& file : report.file()) everything += Gunzip(file.content());
  for (const std::string& secret : secrets) {
    for (const std::string& encoded :
         {secret, base::HexEncode(secret),
          base::ToLowerASCII(base::HexEncode(secret)),
          base::Base64Encode(secret)}) {
      EXPECT_EQ(std::string::npos, everything.find(encoded))
          << base::HexEncode(secret) << " as " << encoded;
    }
  }
}

// The process list: every flag whose name holds a secret word, in any
// case and wherever the word stands, or is a short form of one, has its
// whole value masked, and a flag without "=" the word after it too,
// whatever it begins with; so has what a value names a secret in it.
TEST(MaskCommandLineSecretsTest, MasksEveryValueOfASecretFlag) {
  const struct {
    const char* line;
    const char* masked;
  } kCases[] = {
      {"setwright --passphrase=pw1 --pppoe_username=ann --api_key=k1 "
       "--kek=k2 --auth_code=c1 --credential=c2",
       "setwright --passphrase=******** --pppoe_username=******** "
       "--api_key=******** --kek=******** --auth_code=******** "
       "--credential=********"},
      {"relay --Authorization=Bearer X --refresh_token:Y -v",
       "relay --Authorization=******** --refresh_token:******** -v"},
      {"hostapd --wpa2_psk -LEAKA16 --channel 6",
       "hostapd --wpa2_psk ******** --channel 6"},
      {"tool --Group_PSK=two words here --ssid=Home",
       "tool --Group_PSK=******** --ssid=Home"},
      {"tool --pppoe_password pw one\tmore\n--ssid Home",
       "tool --pppoe_password ********\n--ssid Home"},
      {"tool '--wpa2_psk=quoted' --mesh_key=-dash --bundle_mac",
       "tool '--wpa2_psk=******** --mesh_key=******** --bundle_mac"},
      {"tool --SECRET\n--token=\n", "tool --SECRET\n--token=\n"},
      // Values that name a secret themselves.
      {"curl -H Authorization: Bearer X1 -s",
       "curl -H Authorization: ******** -s"},
      {"curl -H authorization:Bearer X1", "curl -H authorization:********"},
      {R"(curl -d {"psk":"X2"} -d {"ssid": "Home", "pppoe_password": "X3"})",
       R"(curl -d {"psk":"********"} -d {"ssid": "Home", "pppoe_password": "********"})"},
      {R"(tool --data={"token": 5 X15} -v)",
       R"(tool --data={"token": ******** -v)"},
      {"tool --x=1,psk=X4,ssid=Home -o user=X5",
       "tool --x=1,psk=********,ssid=Home -o user=********"},
      // The short forms of a password or a user's credentials.
      {"curl -u admin:X6 -p X7 --pin=X8 --pw=X9 --pwd X10",
       "curl -u ******** -p ******** --pin=******** --pw=******** "
       "--pwd ********"},
      {"openssl enc -pass pass:X11 -in f", "openssl enc -pass ******** -in f"},
      // The name goes on past punctuation.
      {"tool --wpa+psk=X12 --v", "tool --wpa+psk=******** --v"},
      // A secret after a command that takes it on its line.
      {"wpa_passphrase Home X13\nsudo -n /usr/bin/wpa_passphrase Home X14",
       "wpa_passphrase ********\nsudo -n /usr/bin/wpa_passphrase ********"},
      // Not flags, or no secret in the name: kept.
      {"name--psk=x --ssid=Home -v 5 /usr/bin/psk=1 --ping 3 -d {\"ssid\":1}",
       "name--psk=x --ssid=Home -v 5 /usr/bin/psk=1 --ping 3 -d {\"ssid\":1}"},
  };
  for (const auto& c : kCases) {
    std::string text = c.line;
    MaskCommandLineSecrets(&text);
    EXPECT_EQ(c.masked, text) << c.line;
  }
}

TEST(RedactCloudStateTest, MasksMembersNamedForSecretsInAnyCase) {
  std::string redacted;
  ASSERT_TRUE(RedactCloudState(
      R"({"_a": {"_auth_code": "x2", "_Credential": "x3",
                 "_groupMac": "x4", "_list": [{"_passphrase": "x5"}],
                 "_ssid": "Home"}, "_deviceUsername": {"_v": ["x6"]}})",
      &redacted));
  for (const char* secret : {"x2", "x3", "x4", "x5", "x6"}) {
    EXPECT_THAT(redacted, Not(HasSubstr(secret))) << redacted;
  }
  EXPECT_THAT(redacted, HasSubstr(R"("_ssid":"Home")"));
}

TEST_F(ReportGeneratorTest, CloudStateThatIsNoJsonIsLeftOut) {
  for (const std::string& state :
       {std::string("not json"),
        std::string(100, '[') + std::string(100, ']')}) {
    ASSERT_TRUE(fakes_->SetValue(FakeTessaly::kName, "state", state));
    EXPECT_FALSE(Generate().has_zeq_state());
  }
}

// The emulated node keeps the system's programs apart from its own tools:
// the program comes from the command root, its file arguments from the
// filesystem root.
TEST_F(ReportGeneratorTest, ProgramsComeFromTheCommandRootWhenItIsSet) {
  WriteScript("/bin/tool", "echo wrong");
  WriteScript("/system/bin/tool", "cat \"$1\"");
  ASSERT_TRUE(root_->WriteFile("/etc/notes", "notes\n"));
  ASSERT_EQ(0, setenv(base::kCommandRootVariable,
                      root_->Resolve("/system").c_str(), 1));
  options_.commands = {{"/bin/tool", "/etc/notes"}};
  DiagnosticReport report = Generate();
  unsetenv(base::kCommandRootVariable);
  ASSERT_EQ(1, report.tool_invocation_size());
  EXPECT_EQ("/bin/tool /etc/notes", report.tool_invocation(0).command_line());
  EXPECT_EQ("notes\n", report.tool_invocation(0).output());
}

TEST_F(ReportGeneratorTest, CommandsKeepTheirOrderAndShareOnePseudonymTable) {
  WriteScript("/bin/first", "echo sta aa:bb:cc:00:00:01");
  WriteScript("/bin/fails",
              "echo \"$1 aabbcc000001 11:22:33:44:55:66\"\n"
              "echo noise >&2\nexit 3");
  WriteScript("/bin/hangs", "echo started\nexec sleep 1000");
  WriteScript("/bin/quiet", "exit 0");
  ASSERT_TRUE(root_->WriteFile("/etc/notes", "notes\n"));
  ASSERT_EQ(0, symlink("/bin/cat", root_->Resolve("/bin/cat").c_str()));
  options_.commands = {{"/bin/first"},         {"/bin/missing", "-x"},
                       {"/bin/fails", "arg"},  {"/bin/hangs"},
                       {"/bin/missing", "-y"}, {"/bin/absent"},
                       {"/bin/quiet"},         {"/bin/cat", "/etc/notes"}};
  options_.command_timeout = base::TimeDelta::Milliseconds(500);
  ASSERT_TRUE(root_->WriteFile(
      "/var/log/messages", "joined AA:BB:CC:00:00:01\nleft 665544332211\n"));
  ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/station_id_salt",
                               "0123456789abcdef"));

  logging::ScopedLogCapture log;
  DiagnosticReport report = Generate();
  // The programs this system lacks are named once, in one line.
  std::vector<std::string> missing_lines;
  for (const auto& record : log.records()) {
    if (record.message.find("/bin/missing") != std::string::npos ||
        record.message.find("/bin/absent") != std::string::npos) {
      missing_lines.push_back(record.message);
    }
  }
  EXPECT_THAT(missing_lines,
              ElementsAre("Commands left out of the report, their programs "
                          "are missing: /bin/missing /bin/absent"));
  std::vector<std::string> entries;
  for (const auto& invocation : report.tool_invocation()) {
    entries.push_back(invocation.command_line() + " -> " +
                      std::to_string(invocation.exit_code()) + ": " +
                      invocation.output());
  }
  EXPECT_THAT(entries, ElementsAre("/bin/first -> 0: sta aabbcc000001     \n",
                                   "/bin/fails arg -> 3: arg aabbcc000001 "
                                   "112233000002     \n",
                                   "/bin/quiet -> 0: ",
                                   "/bin/cat /etc/notes -> 0: notes\n"));
  const DiagnosticReport::File* messages =
      FindFile(report, "/var/log/messages");
  ASSERT_TRUE(messages);
  EXPECT_EQ("joined aabbcc000001     \nleft 665544000003\n",
            messages->content());

  // Each pseudonym with the identifier of its station, by address.
  std::vector<std::string> stations;
  for (const auto& station : report.station()) {
    stations.push_back(station.sanitized_id() + "=" + station.id());
  }
  std::vector<std::string> expected;
  for (const auto& [mac, pseudonym] :
       std::vector<std::pair<std::string, std::string>>{
           {"112233445566", "112233000002"},
           {"665544332211", "665544000003"},
           {"aabbcc000001", "aabbcc000001"}}) {
    std::string id;
    ASSERT_TRUE(station_map_->GetStationId(MacAddress(mac), &id));
    expected.push_back(pseudonym + "=" + id);
  }
  EXPECT_EQ(expected, stations);

  // Without a salt no station can be named: the table is left empty.
  ASSERT_EQ(
      0, unlink(root_->Resolve("/var/lib/ap/monitor/station_id_salt").c_str()));
  station_map_ = std::make_unique<StationMap>(
      root_->Resolve(StationMap::kMonitorDirectory));
  EXPECT_THAT(Generate().station(), IsEmpty());
}

TEST_F(ReportGeneratorTest, FileRules) {
  // The tail rule: 5,242,890 bytes are read from byte 10 on, less the rest
  // of the line there. Lines of letters pass the sanitizer unchanged.
  std::string debug_log = std::string(99, 'q') + "\n";
  while (debug_log.size() < 5242890) {
    debug_log += std::string(79, 'z') + "\n";
  }
  debug_log.resize(5242890);
  ASSERT_TRUE(root_->WriteFile("/tmp/debug-log", debug_log));
  // Exactly 64 KiB stay as they are; one byte more is compressed.
  ASSERT_TRUE(root_->WriteFile("/etc/resolv.conf", std::string(65536, 'r')));
  ASSERT_TRUE(root_->WriteFile("/var/log/boot.log", std::string(65537, 'w')));
  // Of the rotated logs only the newest.
  ASSERT_TRUE(root_->WriteFile("/var/log/messages", "current\n"));
  ASSERT_TRUE(root_->WriteFile("/var/log/messages.1", "rotated\n"));
  Age("/var/log/messages", 60);
  // The wan idle history is a message, stored as such.
  UsageIntervals intervals;
  intervals.add_total_bytes(7);
  intervals.add_total_bytes(300);
  ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/wan_idle_usage",
                               intervals.SerializeAsString()));

  DiagnosticReport report = Generate();
  std::vector<std::string> names;
  for (const auto& file : report.file()) names.push_back(file.filename());
  EXPECT_THAT(
      names,
      ElementsAre("/etc/resolv.conf", "/tmp/debug-log", "/var/log/boot.log",
                  "/var/lib/ap/monitor/wan_idle_usage", "/var/log/messages.1"));

  const DiagnosticReport::File* file = FindFile(report, "/tmp/debug-log");
  ASSERT_TRUE(IsGzip(file->content()));
  EXPECT_TRUE(debug_log.substr(100) == Gunzip(file->content()));
  EXPECT_TRUE(std::string(65536, 'r') ==
              FindFile(report, "/etc/resolv.conf")->content());
  file = FindFile(report, "/var/log/boot.log");
  ASSERT_TRUE(IsGzip(file->content()));
  EXPECT_TRUE(std::string(65537, 'w') == Gunzip(file->content()));
  file = FindFile(report, "/var/lib/ap/monitor/wan_idle_usage");
  EXPECT_EQ("quorvane.ap.UsageIntervals", file->protocol_buffer_type());
  EXPECT_EQ(intervals.SerializeAsString(), file->content());
  EXPECT_EQ("rotated\n", FindFile(report, "/var/log/messages.1")->content());

  // A history that does not parse is left out.
  ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/wan_idle_usage", "\xff"));
  report = Generate();
  EXPECT_FALSE(FindFile(report, "/var/lib/ap/monitor/wan_idle_usage"));
}

// Anyone may write /tmp: a link planted there brings no file only root
// may read into the report, and a FIFO does not hold the generator.
TEST_F(ReportGeneratorTest, TakesNothingPlantedInTmp) {
  ASSERT_TRUE(root_->CreateDirectory("/tmp"));
  ASSERT_EQ(0, chmod(root_->Resolve("/tmp").c_str(), 01777));
  ASSERT_TRUE(root_->WriteFile("/var/lib/relay/refresh_token",
                               "fwid=tok-31f9\nrelay-token-31f9\n"));
  ASSERT_EQ(
      0, chmod(root_->Resolve("/var/lib/relay/refresh_token").c_str(), 0600));
  for (const char* name : {"/tmp/debug-log", "/tmp/quorsystem.dump"}) {
    ASSERT_EQ(0, symlink(root_->Resolve("/var/lib/relay/refresh_token").c_str(),
                         root_->Resolve(name).c_str()));
  }
  DiagnosticReport report = Generate();
  EXPECT_EQ("", report.firmware_id());
  EXPECT_FALSE(FindFile(report, "/tmp/debug-log"));
  EXPECT_EQ(std::string::npos, report.SerializeAsString().find("31f9"));

  ASSERT_EQ(0, unlink(root_->Resolve("/tmp/quorsystem.dump").c_str()));
  ASSERT_EQ(0, mkfifo(root_->Resolve("/tmp/quorsystem.dump").c_str(), 0666));
  EXPECT_EQ("", Generate().firmware_id());

  // Files of its own there are taken as before.
  ASSERT_EQ(0, unlink(root_->Resolve("/tmp/quorsystem.dump").c_str()));
  ASSERT_EQ(0, unlink(root_->Resolve("/tmp/debug-log").c_str()));
  ASSERT_TRUE(root_->WriteFile("/tmp/quorsystem.dump", "fwid=fw-8\n"));
  ASSERT_TRUE(root_->WriteFile("/tmp/debug-log", "booted\n"));
  report = Generate();
  EXPECT_EQ("fw-8", report.firmware_id());
  ASSERT_TRUE(FindFile(report, "/tmp/debug-log"));
  EXPECT_EQ("booted\n", FindFile(report, "/tmp/debug-log")->content());
}

TEST_F(ReportGeneratorTest, LargeFilesAndDirectoriesOfTheStatefulPartition) {
  const std::string stateful = "/mnt/stateful_partition";
  ASSERT_TRUE(root_->WriteFile(stateful + "/big", std::string(1048576, 'x')));
  ASSERT_TRUE(root_->WriteFile(stateful + "/small", "x"));
  // Never listed and no part of its directory's total, however large.
  ASSERT_TRUE(root_->WriteFile(stateful + "/encrypted.block", ""));
  ASSERT_EQ(0, truncate(root_->Resolve(stateful + "/encrypted.block").c_str(),
                        8 << 20));
  ASSERT_TRUE(root_->WriteFile(stateful + "/data/a", std::string(614400, 'a')));
  ASSERT_TRUE(root_->WriteFile(stateful + "/data/b", std::string(614400, 'b')));
  ASSERT_TRUE(root_->WriteFile(stateful + "/data/deeper/c", "c"));

  const DiagnosticReport report = Generate();
  std::vector<std::string> large;
  for (const auto& entry : report.large_file()) {
    large.push_back(entry.path() + " " + std::to_string(entry.size()));
  }
  EXPECT_THAT(large,
              ElementsAre(stateful + "/big 1048576", stateful + " 1048577",
                          stateful + "/data 1228800"));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
