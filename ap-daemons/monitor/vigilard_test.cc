// The vigilard program on a private bus with the fakes and a temporary
// filesystem root.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/external/signatures.pb.h"
#include "ap-daemons/monitor/monitor_daemon.h"
#include "ap-daemons/monitor/monitor_test_util.h"
#include "ap-daemons/monitor/plugins/lan_network.h"
#include "ap-daemons/monitor/plugins/ssdp_plugin.h"
#include "ap-daemons/monitor/vigilard_process_test.h"
#include "ap/common/developer_mode.h"
#include "ap/common/encoding.h"
#include "ap/common/mdns_test_packet.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/property.h"
#include "platform/dbus/scoped_dbus_error.h"
#include "platform/stavro/any.h"
#include "platform/stavro/dbus/dbus_error.h"
#include "platform/stavro/error.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_control_sockets.h"
#include "testing/fakes/fake_plovenix.h"
#include "testing/fakes_client.h"
#include "testing/http_stub/http_stub_server.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using Bytes = std::vector<uint8_t>;

class VigilardTest : public monitor_test::VigilardProcessTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(SetUpRootAndBus());
    proxy_ = bus_->GetObjectProxy(kMonitorServiceName,
                                  dbus::ObjectPath(kMonitorManagerPath));
  }

  // The fakes program's kernel only where a test asks for it.
  void StartVigilard() {
    monitor_test::VigilardProcessTest::StartVigilard(/*fake_nl80211=*/false);
  }

  // Empty on success; otherwise the error the reply carried.
  stavro::ErrorPtr SetSalt(const Bytes& salt) {
    dbus::MethodCall call(*proxy_, kMonitorManagerInterface, "SetSalt");
    dbus::MessageWriter(&call).AppendArrayOfBytes(salt);
    dbus::ScopedDBusError error;
    std::unique_ptr<dbus::Response> response =
        proxy_->CallMethodAndBlockWithErrorDetails(
            &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, &error);
    stavro::ErrorPtr result;
    if (!response) {
      stavro::dbus_utils::AddDBusError(&result, error.name(), error.message());
    }
    return result;
  }

  // Starts the controller's fakes and |fakes|, then helmsman, and turns
  // background data collection on.
  void StartCollectingController(aptest::ChildProcess* helmsman,
                                 const std::vector<std::string>& fakes) {
    std::vector<std::string> all(std::begin(monitor_test::kControllerFakes),
                                 std::end(monitor_test::kControllerFakes));
    all.insert(all.end(), fakes.begin(), fakes.end());
    ASSERT_TRUE(aptest::StartFakes(&fakes_, bus_.get(), all));
    ASSERT_TRUE(monitor_test::StartHelmsman(helmsman, bus_.get(), *root_));
    ASSERT_TRUE(monitor_test::EditConfiguration(
        bus_.get(), [](DeviceConfiguration* configuration) {
          configuration->set_enable_background_data_collection(true);
        }));
  }

  bool GetWanIdle(bool* value) {
    dbus::MethodCall call(*proxy_, dbus::kPropertiesInterface,
                          dbus::kPropertiesGet);
    dbus::MessageWriter writer(&call);
    writer.AppendString(kMonitorManagerInterface);
    writer.AppendString(kWanIdleProperty);
    std::unique_ptr<dbus::Response> response = proxy_->CallMethodAndBlock(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
    return response &&
           dbus::MessageReader(response.get()).PopVariantOfBool(value);
  }

  dbus::ObjectProxy* proxy_ = nullptr;
};

TEST_F(VigilardTest, ServesSetSaltAndWanIdleThenStopsOnTerm) {
  ASSERT_NO_FATAL_FAILURE(StartVigilard());

  bool wan_idle = true;
  ASSERT_TRUE(GetWanIdle(&wan_idle));
  EXPECT_FALSE(wan_idle);

  const std::string salt_file =
      root_->Resolve("/var/lib/ap/monitor/station_id_salt");
  const Bytes salt = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255};
  stavro::ErrorPtr error = SetSalt(salt);
  ASSERT_FALSE(error) << error->GetMessage();
  EXPECT_EQ(ReadFile(salt_file), std::string(salt.begin(), salt.end()));

  for (size_t length : {0, 15, 17}) {
    SCOPED_TRACE(length);
    error = SetSalt(Bytes(length, 0xab));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->HasError("ap", "failed_to_apply_configuration"))
        << error->ToString();
    EXPECT_EQ(error->GetFirstError()->GetMessage(),
              "Failed to apply new salt value");
    EXPECT_EQ(ReadFile(salt_file), std::string(salt.begin(), salt.end()));
  }

  int status = vigilard_.Terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(ReadFile(StderrPath()).find("Shutting down monitor daemon"),
            std::string::npos);
}

// With AP_FAKE_NETLINK_SOCKET set, the monitor's generic netlink is the
// fakes program's kernel: it resolves nl80211 there and joins the MLME
// events its station plugins listen to.
TEST_F(VigilardTest, ReachesTheFakesProgramNl80211Kernel) {
  ASSERT_TRUE(aptest::StartFakes(&fakes_, bus_.get(), {"nl80211"}));
  aptest::UseFakeNl80211(true);
  ASSERT_NO_FATAL_FAILURE(StartVigilard());
  std::vector<std::string> record;
  EXPECT_TRUE(aptest::RunLoopUntil([&]() {
    record = fakes_client_->GetRecord("nl80211");
    return record.size() >= 2;
  })) << ReadFile(StderrPath());
  EXPECT_EQ((std::vector<std::string>{"family nl80211", "join mlme"}), record);
  bool wan_idle = true;
  EXPECT_TRUE(GetWanIdle(&wan_idle));
}

// The developer-mode state follows the platform's query tool and the marker
// file that makes a developer device behave as a verified one.
TEST_F(VigilardTest, PublishesDeveloperModeFromToolAndMarkerFile) {
  ASSERT_TRUE(aptest::StartFakes(&fakes_, bus_.get(), {"tessaly"}));
  aptest::ScopedTempDir bin("vgbin");
  const std::string path = std::string(getenv("PATH") ? getenv("PATH") : "");
  setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
  const base::FilePath tool(bin.path() + "/" + kDeveloperModeTool);
  const std::string marker = "/usr/local/etc/ap/simulate-verified-mode";

  const struct {
    const char* name;
    const char* tool;  // null: no tool at all
    bool marker;
    bool enabled;
  } kCases[] = {
      {"developer device", "exit 0", false, true},
      {"developer device simulating verified mode", "exit 0", true, false},
      {"verified device", "exit 1", false, false},
      {"tool missing", nullptr, false, false},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    base::DeleteFile(tool);
    if (test.tool) {
      ASSERT_TRUE(
          base::WriteFile(tool, std::string("#!/bin/sh\n") + test.tool));
      ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    }
    base::DeleteFile(base::FilePath(root_->Resolve(marker)));
    if (test.marker) {
      ASSERT_TRUE(root_->WriteFile(marker, ""));
    }
    fakes_client_->ClearRecord("tessaly");

    ASSERT_NO_FATAL_FAILURE(StartVigilard());
    ASSERT_TRUE(aptest::RunLoopUntil([&]() {
      return !fakes_client_->GetRecordedValues("tessaly").empty();
    }));
    std::vector<stavro::Any> sent = fakes_client_->GetRecordedValues("tessaly");
    const auto& state = sent.back().Get<stavro::VariantDictionary>();
    ASSERT_EQ(state.count("_apState._developerMode"), 1u);
    EXPECT_EQ(state.at("_apState._developerMode")
                  .Get<stavro::VariantDictionary>()
                  .at("_enabled"),
              stavro::Any(test.enabled));
    vigilard_.Terminate();
  }
  setenv("PATH", path.c_str(), 1);
}

int CountOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// The salt survives restarts, stays away from other users, and a damaged
// station map never keeps the monitor from serving.
TEST_F(VigilardTest, KeepsItsSaltAndSurvivesDamagedStationMaps) {
  const std::string salt_file =
      root_->Resolve("/var/lib/ap/monitor/station_id_salt");
  const std::string map_file =
      root_->Resolve("/var/lib/ap/monitor/station_map");
  ASSERT_NO_FATAL_FAILURE(StartVigilard());
  const std::string salt = ReadFile(salt_file);
  ASSERT_EQ(salt.size(), 16u);
  struct stat st;
  ASSERT_EQ(stat(salt_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  vigilard_.Terminate();

  StationList list;
  list.add_station()->set_mac_address("aa:bb:cc:dd:ee:01");
  list.add_station()->set_mac_address("zz:bb:cc:dd:ee:02");
  list.add_station()->set_mac_address("aabbccddee03");
  const std::string serialized = list.SerializeAsString();
  const struct {
    const char* name;
    std::string contents;
    int kept;
  } kCases[] = {
      {"a record with a bad address", serialized, 2},
      {"a truncated file", serialized.substr(0, serialized.size() - 4), 0},
      {"garbage", "\xff\xff\xff\xff\x0f", 0},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(
        root_->WriteFile("/var/lib/ap/monitor/station_map", test.contents));
    ASSERT_NO_FATAL_FAILURE(StartVigilard());
    EXPECT_EQ(ReadFile(salt_file), salt);
    bool wan_idle = true;
    EXPECT_TRUE(GetWanIdle(&wan_idle));
    // A new salt saves the map again: what was read, whole.
    stavro::ErrorPtr error = SetSalt(Bytes(16, 0x5a));
    EXPECT_FALSE(error);
    StationList saved;
    EXPECT_TRUE(saved.ParseFromString(ReadFile(map_file)));
    EXPECT_EQ(saved.station_size(), test.kept);
    vigilard_.Terminate();
    ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/station_id_salt", salt));
  }
}

// With background collection on, SetSalt saves and publishes the stations
// under their new identifiers before it replies; names that are not UTF-8
// never reach the bus.
TEST_F(VigilardTest, SetSaltRepublishesTheStationsBeforeReplying) {
  StationList list;
  Station* printer = list.add_station();
  printer->set_mac_address("aabbccddee01");
  printer->add_mdns_name("Printer");
  printer->add_mdns_name("bad\xff\xfename");
  printer->set_dhcp_hostname("\xc3\x28");
  list.add_station()->set_mac_address("aabbccddee02");
  ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/station_map",
                               list.SerializeAsString()));

  aptest::ChildProcess helmsman;
  ASSERT_NO_FATAL_FAILURE(StartCollectingController(&helmsman, {"tessaly"}));

  ASSERT_NO_FATAL_FAILURE(StartVigilard());
  // Both values arrive in one task, before any later call is served.
  ASSERT_TRUE(aptest::RunLoopUntil([&]() {
    return ReadFile(StderrPath()).find("Starting plugins") != std::string::npos;
  }));

  // And the cloud-registration daemon is known to it: its first push is in.
  ASSERT_TRUE(aptest::RunLoopUntil([&]() {
    for (const stavro::Any& sent :
         fakes_client_->GetRecordedValues("tessaly")) {
      if (sent.Get<stavro::VariantDictionary>().count(
              "_apState._developerMode")) {
        return true;
      }
    }
    return false;
  }));

  const Bytes salt(16, 0x42);
  fakes_client_->ClearRecord("tessaly");
  stavro::ErrorPtr error = SetSalt(salt);
  ASSERT_FALSE(error) << error->GetMessage();
  // The controller publishes its own keys beside the monitor's.
  std::vector<stavro::VariantDictionary> entries;
  int publications = 0;
  for (const stavro::Any& sent : fakes_client_->GetRecordedValues("tessaly")) {
    const auto& state = sent.Get<stavro::VariantDictionary>();
    auto it = state.find("_apState._stations");
    if (it == state.end()) continue;
    ++publications;
    entries = it->second.Get<std::vector<stavro::VariantDictionary>>();
  }
  EXPECT_EQ(publications, 1);
  ASSERT_EQ(entries.size(), 2u);
  const std::string salt_text(salt.begin(), salt.end());
  EXPECT_EQ(entries[0].at("_id"),
            stavro::Any(Sha256HexString(salt_text + "aabbccddee01")));
  EXPECT_EQ(entries[1].at("_id"),
            stavro::Any(Sha256HexString(salt_text + "aabbccddee02")));
  EXPECT_EQ(entries[0].at("_mdnsNames"),
            stavro::Any(std::vector<std::string>{"Printer"}));
  EXPECT_EQ(entries[0].at("_dhcpHostname"), stavro::Any(std::string()));
  EXPECT_EQ(CountOf(ReadFile(StderrPath()), "Skipping non-UTF8 name"), 1);

  // A wrong length changes nothing and publishes nothing.
  fakes_client_->ClearRecord("tessaly");
  for (size_t length : {15, 17}) {
    EXPECT_TRUE(SetSalt(Bytes(length, 1)));
  }
  for (const stavro::Any& sent : fakes_client_->GetRecordedValues("tessaly")) {
    EXPECT_EQ(sent.Get<stavro::VariantDictionary>().count("_apState._stations"),
              0u);
  }
  EXPECT_EQ(ReadFile(root_->Resolve("/var/lib/ap/monitor/station_id_salt")),
            salt_text);
  helmsman.Terminate();
}

// The traffic plugins in the running daemon: the WAN state from the
// connection-manager fake and the interface files, the WAN counters'
// uploads, the rate and address commands through the cloud-registration
// fake, the usage counter files.
TEST_F(VigilardTest, TrafficPluginsServeTheCloud) {
  const std::string salt(16, 'k');
  ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/station_id_salt", salt));
  StationList list;
  list.add_station()->set_mac_address("aabbccddee01");
  ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/station_map",
                               list.SerializeAsString()));
  for (const auto& [file, value] :
       std::vector<std::pair<std::string, std::string>>{
           {"operstate", "up\n"},
           {"speed", "1000\n"},
           {"statistics/tx_bytes", "5000\n"},
           {"statistics/rx_bytes", "6000\n"}}) {
    ASSERT_TRUE(root_->WriteFile("/sys/class/net/wan0/" + file, value));
  }
  std::vector<std::string> fakes(std::begin(monitor_test::kControllerFakes),
                                 std::end(monitor_test::kControllerFakes));
  fakes.push_back("tessaly");
  fakes.push_back("plovenix");
  fakes.push_back("tallyrum");
  ASSERT_TRUE(aptest::StartFakes(&fakes_, bus_.get(), fakes));
  ASSERT_TRUE(
      aptest::PlovenixControl(bus_.get()).AddWan("100.64.1.2", "100.64.1.1"));
  aptest::ChildProcess helmsman;
  ASSERT_TRUE(monitor_test::StartHelmsman(&helmsman, bus_.get(), *root_));
  ASSERT_TRUE(monitor_test::EditConfiguration(
      bus_.get(), [](DeviceConfiguration* configuration) {
        configuration->set_enable_background_data_collection(true);
      }));
  ASSERT_NO_FATAL_FAILURE(StartVigilard());

  stavro::VariantDictionary wan;
  ASSERT_TRUE(aptest::RunLoopUntil([&]() {
    for (const stavro::Any& sent :
         fakes_client_->GetRecordedValues("tessaly")) {
      const auto& state = sent.Get<stavro::VariantDictionary>();
      auto it = state.find("_apState._wan");
      if (it != state.end()) wan = it->second.Get<stavro::VariantDictionary>();
    }
    return !wan.empty();
  })) << ReadFile(StderrPath());
  EXPECT_EQ(wan["_ipAddress"], stavro::Any(std::string("100.64.1.2")));
  EXPECT_EQ(wan["_gatewayAddress"], stavro::Any(std::string("100.64.1.1")));
  EXPECT_EQ(wan["_linkSpeedMbps"], stavro::Any(int32_t{1000}));

  // The WAN's running counters go to the uploader as 64-bit values.
  auto recorded = [&](const std::string& line) {
    for (const std::string& sent : fakes_client_->GetRecord("tallyrum")) {
      if (sent == line) return true;
    }
    return false;
  };
  EXPECT_TRUE(aptest::RunLoopUntil([&]() {
    return recorded(
               "RecordMetric ap/network/wan_received_bytes_count {} "
               "u64:6000") &&
           recorded("RecordMetric ap/network/wan_sent_bytes_count {} u64:5000");
  })) << ReadFile(StderrPath());

  const std::string id = Sha256HexString(salt + "aabbccddee01");
  ASSERT_TRUE(fakes_client_->AddTessalyCommand(
      "c1", "_apInsights._getStationMacAddresses", "queued",
      {{"_ids", std::vector<std::string>{id}}}));
  ASSERT_TRUE(fakes_client_->AddTessalyCommand(
      "c2", "_apInsights._getStationMacAddresses", "queued",
      {{"_ids", std::vector<std::string>{id, "00FF"}}}));
  ASSERT_TRUE(fakes_client_->AddTessalyCommand(
      "c3", "_apInsights._getInstantaneousWanSpeed", "queued", {}));
  std::map<std::string, std::string> endings;
  ASSERT_TRUE(aptest::RunLoopUntil([&]() {
    for (const std::string& line : fakes_client_->GetRecord("tessaly")) {
      for (const char* prefix : {"Complete ", "Abort "}) {
        if (line.rfind(prefix, 0) == 0) {
          const size_t id_end = line.find(' ', strlen(prefix));
          endings[line.substr(strlen(prefix), id_end - strlen(prefix))] = line;
        }
      }
    }
    return endings.size() == 3;
  })) << ReadFile(StderrPath());
  EXPECT_EQ(endings["c1"],
            "Complete c1 {\"_macAddresses\": [\"aabbccddee01\"]}");
  EXPECT_EQ(endings["c2"].rfind("Abort c2", 0), 0u) << endings["c2"];
  EXPECT_EQ(endings["c3"],
            "Complete c3 {\"_downlinkBytesPerSecond\": 0, "
            "\"_uplinkBytesPerSecond\": 0}");

  // The usage totals live in their six files from the first pass on.
  for (const char* band : {"0", "2", "5"}) {
    for (const char* direction : {"sent", "received"}) {
      EXPECT_TRUE(base::PathExists(base::FilePath(
          root_->Resolve(std::string("/tmp/ap/monitor/station_monitor_bytes_") +
                         direction + "-" + band))))
          << direction << "-" << band;
    }
  }
  helmsman.Terminate();
}

// The hostapd sockets of the fakes: vigilard attaches to both radios,
// survives malformed event lines, follows a hostapd restart, and stores a
// station's taxonomy signature so that it is uploaded after its own
// restart, the DHCP signature first.
TEST_F(VigilardTest, FollowsHostapdAndKeepsTaxonomyAcrossARestart) {
  const std::string kSignature = "wifi4|probe:0,1,50,45,htcap:186e|assoc:0,1";
  const std::string kTaxonomyUrl =
      "type.salvetto.com/tolvane.tallyrum.taxonomy.TaxonomySignatures";
  ASSERT_TRUE(root_->CreateDirectory("/var/run/ap/monitor/hostapd"));
  StationList list;
  Station* laptop = list.add_station();
  laptop->set_mac_address("020000000017");
  laptop->set_dhcp_options("1,3,6,15");
  list.add_station()->set_mac_address("020000000018");
  ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/station_map",
                               list.SerializeAsString()));

  aptest::ChildProcess helmsman;
  ASSERT_NO_FATAL_FAILURE(
      StartCollectingController(&helmsman, {"tessaly", "tallyrum", "hostapd"}));

  auto count = [&](const std::string& line) {
    int n = 0;
    for (const std::string& recorded : fakes_client_->GetRecord("hostapd")) {
      n += recorded == line;
    }
    return n;
  };
  // The signatures of each taxonomy upload so far, as "type:text" lists.
  auto uploads = [&]() {
    std::vector<std::vector<std::string>> result;
    const std::string prefix = "RecordStructuredData " + kTaxonomyUrl + " ";
    for (const std::string& line : fakes_client_->GetRecord("tallyrum")) {
      if (line.rfind(prefix, 0) != 0) continue;
      std::string serialized;
      EXPECT_TRUE(base::HexDecode(line.substr(prefix.size()), &serialized));
      tolvane::tallyrum::taxonomy::TaxonomySignatures message;
      EXPECT_TRUE(message.ParseFromString(serialized));
      std::vector<std::string> signatures;
      for (const auto& device : message.devices()) {
        for (const auto& signature : device.signatures()) {
          signatures.push_back(signature.signature_type() + ":" +
                               signature.signature());
        }
      }
      result.push_back(signatures);
    }
    return result;
  };

  ASSERT_NO_FATAL_FAILURE(StartVigilard());
  ASSERT_TRUE(aptest::RunLoopUntil([&]() {
    return count("wlan-2400mhz ATTACH") == 1 &&
           count("wlan-5000mhz ATTACH") == 1 && !uploads().empty();
  })) << ReadFile(StderrPath());
  EXPECT_EQ(uploads()[0], std::vector<std::string>{"dhcp:1,3,6,15"});
  struct stat st;
  ASSERT_EQ(
      stat(root_->Resolve("/var/run/ap/monitor/hostapd/wlan-5000mhz").c_str(),
           &st),
      0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);

  const std::string control_path =
      std::string(aptest::FakeControlSockets::kControlPathPrefix) + "hostapd";
  auto send = [&](const std::string& datagram) {
    EXPECT_TRUE(fakes_client_->CallFakeMethod(
        control_path, aptest::FakeControlSockets::kControlInterface, "Send",
        {"wlan-5000mhz", datagram}))
        << datagram;
  };
  for (const char* malformed :
       {"<3>AP-STA-CONNECTED", "<3>AP-STA-TAXONOMY 02:00:00:00:00:17",
        "<3>AP-STA-TAXONOMY not-a-station wifi4|x",
        "<3>AP-STA-DISCONNECTED  02:00:00:00:00:17", "<3>AP-STA-STEERING \\n",
        "<3>", "<", "", "OK", "<3>AP-STA-NO-STEERING zz:zz:zz:zz:zz:zz a b"}) {
    send(malformed);
  }
  send("<3>AP-STA-TAXONOMY 02:00:00:00:00:17 " + kSignature);
  // Saved within the station map's 5 s.
  ASSERT_TRUE(aptest::RunLoopUntil([&]() {
    return ReadFile(root_->Resolve("/var/lib/ap/monitor/station_map"))
               .find(kSignature) != std::string::npos;
  })) << ReadFile(StderrPath());
  EXPECT_TRUE(vigilard_.IsRunning());
  const std::string log = ReadFile(StderrPath());
  EXPECT_NE(log.find("invalid station: \"not-a-station\""), std::string::npos);
  EXPECT_NE(log.find("without signature"), std::string::npos);

  // hostapd restarts and leaves the first ATTACH unanswered: attached
  // again at once, and once more after the second's reply window.
  ASSERT_TRUE(
      fakes_client_->Script("hostapd", "ATTACH:wlan-5000mhz", "once:noreply"));
  for (const char* method : {"Vanish", "Appear"}) {
    ASSERT_TRUE(fakes_client_->CallFakeMethod(
        control_path, aptest::FakeControlSockets::kControlInterface, method,
        {"wlan-5000mhz"}));
  }
  ASSERT_TRUE(aptest::RunLoopUntil([&]() {
    return count("wlan-5000mhz ATTACH") == 3;
  })) << ReadFile(StderrPath());

  // An attached monitor says goodbye when vigilard stops.
  fakes_client_->ClearRecord("tallyrum");
  vigilard_.Terminate();
  EXPECT_TRUE(aptest::RunLoopUntil([&]() {
    return count("wlan-2400mhz DETACH") == 1 &&
           count("wlan-5000mhz DETACH") == 1;
  }));
  ASSERT_NO_FATAL_FAILURE(StartVigilard());
  ASSERT_TRUE(aptest::RunLoopUntil([&]() { return !uploads().empty(); }))
      << ReadFile(StderrPath());
  EXPECT_EQ(uploads()[0],
            (std::vector<std::string>{"dhcp:1,3,6,15", "wifi:" + kSignature}));
  helmsman.Terminate();
}

// A home network in namespaces: vigilard on the access point with br-lan,
// three devices behind it serving their descriptions over HTTP, found
// through the fake SSDP daemon under the temporary root. The TV's
// description and mDNS announcement reach its record; one description that
// declares entities and one past the size cap are refused, and the daemon
// goes on serving.
TEST_F(VigilardTest, LearnsLanDevicesFromUpnpAndMdns) {
  LanNetwork network;
  bool no_privilege = false;
  const std::string error =
      network.Build({{"br-lan", "192.168.86.40", "02:00:00:00:00:40"},
                     {"br-lan", "192.168.86.41", "02:00:00:00:00:41"},
                     {"br-lan", "192.168.86.42", "02:00:00:00:00:42"}},
                    &no_privilege);
  if (no_privilege) AP_SKIP_WITHOUT_PRIVILEGE(error);
  ASSERT_EQ(error, "");

  const std::string bodies[] = {
      "<?xml version=\"1.0\"?>\n<root><device>\n"
      "<friendlyName>Living Room TV</friendlyName>\n"
      "<manufacturer>Acme &amp; Sons</manufacturer>\n"
      "<modelName>TV-9</modelName>\n"
      "<serviceList><service><manufacturer>Nested</manufacturer></service>"
      "</serviceList>\n</device></root>\n",
      "<!DOCTYPE root [<!ENTITY a \"lol\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
      "<root><device><friendlyName>&b;</friendlyName></device></root>",
      "<root><device><friendlyName>Big</friendlyName>" +
          std::string(SsdpPlugin::kMaxDescriptionSize, ' ') +
          "</device></root>",
  };
  aptest::HttpStubServer servers[3];
  std::string services;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(network.EnterDeviceNetwork(i));
    ASSERT_TRUE(servers[i].StartOn(INADDR_ANY));
    aptest::HttpStubServer::Reply reply;
    reply.content_type = "text/xml";
    reply.body = bodies[i];
    servers[i].SetReply("/description.xml", reply);
    // The refused ones first: the TV's is read after them.
    services = "http://192.168.86.4" + std::to_string(i) + ":" +
               std::to_string(servers[i].port()) +
               "/description.xml upnp:rootdevice uuid:" + std::to_string(i) +
               "\n" + services;
  }
  ASSERT_TRUE(network.EnterApNetwork());
  const int tv_mdns = network.OpenMdnsSocket(0);
  ASSERT_GE(tv_mdns, 0);

  aptest::ChildProcess helmsman;
  ASSERT_NO_FATAL_FAILURE(
      StartCollectingController(&helmsman, {"tessaly", "minissdpd"}));
  ASSERT_TRUE(fakes_client_->SetValue("minissdpd", "services", services));

  ASSERT_NO_FATAL_FAILURE(StartVigilard());
  ASSERT_TRUE(aptest::RunLoopUntil([&]() {
    return ReadFile(StderrPath()).find("Starting plugins") != std::string::npos;
  }));

  // The TV announces itself (again and again, until the listener is up) and
  // names another host; the station map saves what was learnt.
  mdns_test::Packet announcement;
  announcement.A("tv.local", {192, 168, 86, 40})
      .A("printer.local", {192, 168, 86, 50})
      .Txt("TV._airplay._tcp.local", {"md=TV-9", "fn=Living Room", "x=1"});
  const std::string datagram(announcement.bytes().begin(),
                             announcement.bytes().end());
  StationList saved;
  auto find = [&saved](const std::string& mac) -> const Station* {
    for (const Station& station : saved.station()) {
      if (station.mac_address() == mac) return &station;
    }
    return nullptr;
  };
  int polls = 0;
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&]() {
        if (++polls % 50 == 1) LanNetwork::SendMdns(tv_mdns, datagram);
        saved.ParseFromString(
            ReadFile(root_->Resolve("/var/lib/ap/monitor/station_map")));
        const Station* tv = find("020000000040");
        return tv && tv->upnp_attribute_size() > 0 && tv->mdns_name_size() > 0;
      },
      base::TimeDelta::Seconds(30)))
      << saved.DebugString() << ReadFile(StderrPath());
  close(tv_mdns);

  const Station* tv = find("020000000040");
  std::vector<std::string> attributes;
  for (const auto& attribute : tv->upnp_attribute()) {
    attributes.push_back(attribute.key() + "=" + attribute.value());
  }
  EXPECT_EQ(attributes, (std::vector<std::string>{"friendlyName=Living Room TV",
                                                  "manufacturer=Acme & Sons",
                                                  "modelName=TV-9"}));
  EXPECT_EQ(
      std::vector<std::string>(tv->mdns_name().begin(), tv->mdns_name().end()),
      std::vector<std::string>{"tv.local"});
  ASSERT_EQ(tv->dns_sd_features_size(), 2);
  EXPECT_EQ(tv->dns_sd_features(0).value(), "fn=Living Room");
  EXPECT_EQ(tv->dns_sd_features(1).value(), "md=TV-9");
  for (const char* refused : {"020000000041", "020000000042"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(servers[refused[11] - '0'].GetRequests().size(), 1u);
    ASSERT_NE(find(refused), nullptr);
    EXPECT_EQ(find(refused)->upnp_attribute_size(), 0);
  }
  EXPECT_NE(ReadFile(StderrPath()).find("HTTP request to 020000000042 failed"),
            std::string::npos);
  EXPECT_EQ(fakes_client_->GetRecord("minissdpd").front(),
            "Query 1 upnp:rootdevice");

  int status = vigilard_.Terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  helmsman.Terminate();
  for (aptest::HttpStubServer& server : servers) server.Stop();
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
