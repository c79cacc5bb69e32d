// The real vigilard with the real controller, the fakes program, a lease
// file and the fake nl80211 kernel served from this process: how Wi-Fi
// clients, their DHCP leases and the diagnostic report command travel from
// their sources to the station map file, the cloud state and the uploader.
// These run in real time, so the waits of the monitor (ten seconds before a
// new station is looked up, five before the map is saved and published)
// are waited out once per test; the timing cases themselves are shown on
// virtual time in the plugins' own tests.

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ap-daemons/common/configuration_writer.h"
#include "ap-daemons/common/controller_configuration_proxy.h"
#include "ap-daemons/diagnostics/diagnostic_report.pb.h"
#include "ap-daemons/monitor/monitor_daemon.h"
#include "ap-daemons/monitor/monitor_test_util.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/plugins/diagnostic_report_plugin.h"
#include "ap-daemons/monitor/plugins/lan_network.h"
#include "ap-daemons/monitor/plugins/station_kernel.h"
#include "ap-daemons/monitor/vigilard_process_test.h"
#include "ap/common/encoding.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/property.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/kestro/netlink_socket.h"
#include "platform/stavro/any.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/child_process.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

// Whether this build (and so the vigilard it runs) has AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

using kestro::FakeNetlinkKernel;

class VigilardClientsTest : public monitor_test::VigilardProcessTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(SetUpRootAndBus());
    const std::string socket = root_->Resolve("/nl80211");
    ASSERT_TRUE(kernel_.Listen(socket));
    setenv(kestro::NetlinkSocket::kFakeKernelEnvironment, socket.c_str(), 1);
  }

  void TearDown() override {
    StopProcesses();
    unsetenv(kestro::NetlinkSocket::kFakeKernelEnvironment);
    aptest::PrivateBusTest::TearDown();
    // Left after every process of the test ended.
    namespace_.reset();
  }

  // The radios' interfaces exist only in a network namespace of the test,
  // which vigilard inherits. Call first, while the process has one thread.
  void EnterNamespaceWithRadios() {
    if (geteuid() != 0) AP_SKIP_WITHOUT_PRIVILEGE("needs root");
    namespace_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!namespace_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE(
          "no network namespace: " << namespace_->error());
    }
    for (const char* name : {"wlan-2400mhz", "wlan-5000mhz"}) {
      // No dummy driver on every machine; an empty bridge has a name too.
      ASSERT_TRUE(namespace_->Ip({"link", "add", name, "type", "bridge"}));
      ASSERT_TRUE(namespace_->Ip({"link", "set", name, "up"}));
    }
    index_2400_ = if_nametoindex("wlan-2400mhz");
    index_5000_ = if_nametoindex("wlan-5000mhz");
    ASSERT_GT(index_2400_, 0);
    ASSERT_GT(index_5000_, 0);
  }

  // The fakes, the controller with background collection on (which the
  // host-name plugin and the published station list need) and vigilard.
  // |edit| changes the configuration further.
  void StartNode(const std::vector<std::string>& extra_fakes,
                 const std::function<void(DeviceConfiguration*)>& edit = {}) {
    std::vector<std::string> fakes = {"tessaly"};
    fakes.insert(fakes.end(), extra_fakes.begin(), extra_fakes.end());
    ASSERT_NO_FATAL_FAILURE(StartFakesAndHelmsman(fakes));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(org::salvetto::ap::Controller::ConfigurationProxy(bus_.get())
                    .Get(&bytes, nullptr));
    DeviceConfiguration configuration;
    ASSERT_TRUE(configuration.ParseFromArray(bytes.data(), bytes.size()));
    configuration.set_enable_background_data_collection(true);
    if (edit) edit(&configuration);
    ASSERT_TRUE(SetDeviceConfiguration(bus_.get(), configuration));
    // The kernel is this test's own (see SetUp).
    ASSERT_NO_FATAL_FAILURE(StartVigilard(/*fake_nl80211=*/false));
    // Serve the kernel while the plugins start.
    ASSERT_TRUE(aptest::RunLoopUntil([&]() {
      return Stderr().find("Starting plugins") != std::string::npos;
    })) << Stderr();
    salt_ = ReadFile(root_->Resolve("/var/lib/ap/monitor/station_id_salt"));
    ASSERT_EQ(salt_.size(), 16u);
  }

  // The last published station list, by MAC address of the stations the
  // test knows (the published identifiers are salted hashes).
  std::map<std::string, stavro::VariantDictionary> Published(
      const std::vector<std::string>& macs) {
    std::map<std::string, std::string> mac_of;
    for (const std::string& mac : macs) {
      mac_of[Sha256HexString(salt_ + mac)] = mac;
    }
    std::vector<stavro::VariantDictionary> entries;
    for (const stavro::Any& sent :
         fakes_client_->GetRecordedValues("tessaly")) {
      const auto& state = sent.Get<stavro::VariantDictionary>();
      auto it = state.find("_apState._stations");
      if (it == state.end()) continue;
      entries = it->second.Get<std::vector<stavro::VariantDictionary>>();
    }
    std::map<std::string, stavro::VariantDictionary> result;
    for (const auto& entry : entries) {
      auto it = mac_of.find(entry.at("_id").Get<std::string>());
      result[it == mac_of.end() ? "?" : it->second] = entry;
    }
    return result;
  }

  // A queued diagnostic report command from the cloud-registration daemon.
  void AddCommand(const std::string& id) {
    dbus::ObjectProxy* control = bus_->GetObjectProxy(
        "org.salvetto.Tessaly",
        dbus::ObjectPath("/org/quorvane/ap/Testing/Tessaly"));
    dbus::MethodCall call(*control, "org.quorvane.ap.Testing.Tessaly",
                          "AddCommand");
    dbus::MessageWriter writer(&call);
    writer.AppendString(id);
    writer.AppendString(DiagnosticReportPlugin::kCommandName);
    writer.AppendString("queued");
    stavro::dbus_utils::AppendValueToWriter(&writer,
                                            stavro::VariantDictionary());
    ASSERT_TRUE(control->CallMethodAndBlock(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT));
  }

  StationList Saved() {
    StationList list;
    list.ParseFromString(
        ReadFile(root_->Resolve("/var/lib/ap/monitor/station_map")));
    return list;
  }

  // The records of the saved station map.
  int SavedRecords() { return Saved().station_size(); }

  bool Serving() {
    dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
        kMonitorServiceName, dbus::ObjectPath(kMonitorManagerPath));
    dbus::MethodCall call(*proxy, dbus::kPropertiesInterface,
                          dbus::kPropertiesGet);
    dbus::MessageWriter writer(&call);
    writer.AppendString(kMonitorManagerInterface);
    writer.AppendString(kWanIdleProperty);
    return proxy->CallMethodAndBlock(
               &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT) != nullptr;
  }

  std::unique_ptr<aptest::ScopedNetworkNamespace> namespace_;
  FakeNetlinkKernel kernel_;
  StationKernel stations_{&kernel_};
  std::string salt_;
  int index_2400_ = 0;
  int index_5000_ = 0;
};

std::string Hex(const std::string& bytes) {
  return base::ToLowerASCII(base::HexEncode(bytes));
}

std::string Mac(int i) { return base::StringPrintf("0200000%05x", i); }

// One run of the node: the attribution rebuilt from the start-up dump, new
// stations (authorized or not, 200 in all, a third of them gone again at
// once), deletions on the wrong and the right interface, and lease-file
// rewrites; at the end the published list and the saved file agree with
// the kernel.
TEST_F(VigilardClientsTest, StationsFollowTheKernelAndTheLeaseFile) {
  ASSERT_NO_FATAL_FAILURE(EnterNamespaceWithRadios());
  if (IsSkipped()) return;
  // Saved on 2.4 GHz by the last run (the file keeps no connection state).
  const std::string kStale = "02aaaaaaaa01";
  const std::string kPhone = "02aaaaaaaa02";   // associated at start
  const std::string kLaptop = "02aaaaaaaa03";  // joins, authorized
  const std::string kTablet = "02aaaaaaaa04";  // joins, never authorized
  StationList saved;
  Station* stale = saved.add_station();
  stale->set_mac_address(kStale);
  stale->set_wireless(true);
  stale->set_wireless_interface("wlan-2400mhz");
  ASSERT_TRUE(root_->WriteFile("/var/lib/ap/monitor/station_map",
                               saved.SerializeAsString()));
  ASSERT_TRUE(root_->WriteFile(
      "/var/lib/ap/dnsmasq.leases",
      "1900000000 02:aa:aa:aa:aa:03 192.168.86.30 laptop * 1,3,6\n"));
  stations_.Associate(index_5000_, kPhone, true);

  ASSERT_NO_FATAL_FAILURE(StartNode({}));
  // Every event in the same breath: they are looked up ten seconds later.
  stations_.Associate(index_5000_, kLaptop, true);
  stations_.SendEvent(NL80211_CMD_NEW_STATION, index_5000_, kLaptop);
  stations_.Associate(index_2400_, kTablet, false);
  stations_.SendEvent(NL80211_CMD_NEW_STATION, index_2400_, kTablet);
  std::vector<std::string> macs = {kStale, kPhone, kLaptop, kTablet};
  // With the four above, as many as the published list holds.
  const int kChurn = 196;
  for (int i = 0; i < kChurn; ++i) {
    const int index = i % 2 ? index_2400_ : index_5000_;
    stations_.Associate(index, Mac(i), true);
    stations_.SendEvent(NL80211_CMD_NEW_STATION, index, Mac(i));
    macs.push_back(Mac(i));
  }
  for (int i = 0; i < kChurn; i += 3) {
    const int index = i % 2 ? index_2400_ : index_5000_;
    stations_.Leave(Mac(i));
    stations_.SendEvent(NL80211_CMD_DEL_STATION, index, Mac(i));
  }

  auto connected =
      [&](const std::map<std::string, stavro::VariantDictionary>& published,
          const std::string& mac) {
        auto it = published.find(mac);
        return it != published.end() &&
               it->second.at("_connected") == stavro::Any(true);
      };
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&]() { return connected(Published(macs), kLaptop); },
      base::TimeDelta::Seconds(30)))
      << Stderr();
  // The last lookups may land after the laptop's; the next save takes them
  // (the last station that stays is the one before the last).
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&]() { return connected(Published(macs), Mac(kChurn - 2)); },
      base::TimeDelta::Seconds(10)));

  // The phone is announced gone from the radio it is not recorded on.
  stations_.SendEvent(NL80211_CMD_DEL_STATION, index_2400_, kPhone);
  ASSERT_TRUE(aptest::RunLoopUntil([&]() {
    return Stderr().find(
               "station delete message on interace wlan-2400mhz "
               "while connected to wlan-5000mhz") != std::string::npos;
  }));
  std::map<std::string, stavro::VariantDictionary> published = Published(macs);
  EXPECT_EQ(published.count("?"), 0u);
  ASSERT_TRUE(published.count(kPhone));
  EXPECT_EQ(published[kPhone].at("_connected"), stavro::Any(true));
  EXPECT_EQ(published[kPhone].at("_wireless"), stavro::Any(true));
  // The stale record lost its attribution; the tablet never got one.
  ASSERT_TRUE(published.count(kStale));
  EXPECT_EQ(published[kStale].at("_wireless"), stavro::Any(false));
  EXPECT_FALSE(connected(published, kTablet));
  EXPECT_EQ(published[kLaptop].at("_dhcpHostname"),
            stavro::Any(std::string("laptop")));
  EXPECT_EQ(published[kLaptop].at("_ipAddresses"),
            stavro::Any(std::vector<std::string>{"192.168.86.30"}));

  // What the kernel has associated and authorized is exactly what is
  // connected in the cloud and attributed to a radio in the file (which
  // keeps no connection state).
  std::set<std::string> in_kernel;
  for (const auto& [mac, station] : stations_.associated()) {
    if (station.second) in_kernel.insert(mac);
  }
  std::set<std::string> in_cloud;
  for (const auto& [mac, entry] : published) {
    if (entry.at("_connected") == stavro::Any(true)) in_cloud.insert(mac);
  }
  EXPECT_EQ(in_cloud, in_kernel);
  std::set<std::string> in_file;
  std::map<std::string, std::string> interface_in_file;
  const StationList saved_now = Saved();
  for (const Station& station : saved_now.station()) {
    if (station.wireless_interface().empty()) continue;
    in_file.insert(station.mac_address());
    interface_in_file[station.mac_address()] = station.wireless_interface();
  }
  EXPECT_EQ(in_file, in_kernel);
  EXPECT_EQ(interface_in_file[kPhone], "wlan-5000mhz");
  EXPECT_EQ(interface_in_file[Mac(1)], "wlan-2400mhz");

  // Deleted where it is recorded: disconnected. A lease rewrite with "*"
  // keeps the laptop's name and moves its address; a bad line hides no
  // later lease.
  stations_.Leave(kPhone);
  stations_.SendEvent(NL80211_CMD_DEL_STATION, index_5000_, kPhone);
  ASSERT_TRUE(root_->WriteFile(
      "/var/lib/ap/dnsmasq.leases",
      "1900000000 02:aa:aa:aa:aa:03 192.168.86.31 * * 1,3,6,15\n"
      "1900000000 02:zz:aa:aa:aa:05 192.168.86.32 broken * *\n"
      "1900000000 02:aa:aa:aa:aa:04 192.168.86.33 tablet * *\n"));
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&]() {
        published = Published(macs);
        return !connected(published, kPhone) && published.count(kTablet) &&
               published[kTablet].at("_dhcpHostname") ==
                   stavro::Any(std::string("tablet")) &&
               published[kLaptop].at("_ipAddresses") ==
                   stavro::Any(std::vector<std::string>{"192.168.86.31"});
      },
      base::TimeDelta::Seconds(15)));
  EXPECT_EQ(published[kLaptop].at("_dhcpHostname"),
            stavro::Any(std::string("laptop")));
  EXPECT_TRUE(Serving());
  vigilard_.Terminate();
  const StationList saved_at_exit = Saved();
  for (const Station& station : saved_at_exit.station()) {
    if (station.mac_address() == kLaptop) {
      EXPECT_EQ(station.dhcp_options(), "1,3,6,15");
    }
    if (station.mac_address() == kPhone) {
      EXPECT_EQ(station.wireless_interface(), "");
    }
  }
}

DiagnosticReport ReportWithUnknownField() {
  DiagnosticReport report;
  report.set_software_version("14150.1.0");
  report.add_file()->set_filename("/var/log/messages");
  // Field 999, a newer daemon's, as a varint 7.
  report.GetReflection()->MutableUnknownFields(&report)->AddVarint(999, 7);
  return report;
}

// The command from the cloud-registration daemon through vigilard to the
// diagnostics daemon and the uploader, and how it ends, while vigilard
// keeps serving after each failure. (A daemon that never closes the pipe
// holds the monitor for a minute; that case runs on a short deadline in
// the plugin's own test.)
TEST_F(VigilardClientsTest, DiagnosticReportCommandUploadsOrAborts) {
  ASSERT_NO_FATAL_FAILURE(StartNode({"diagnostics", "tallyrum"}));
  const std::string serialized = ReportWithUnknownField().SerializeAsString();
  ASSERT_TRUE(fakes_client_->SetValue("diagnostics", "report",
                                      base::HexEncode(serialized)));
  const struct {
    const char* name;
    const char* format;
    const char* truncate;      // null: the whole stream
    const char* upload_error;  // null: the upload succeeds
    bool completes;
  } kCases[] = {
      {"gzip", "gzip", nullptr, nullptr, true},
      {"zlib", "zlib", nullptr, nullptr, true},
      {"truncated", "gzip", "-8", nullptr, false},
      {"upload refused", "gzip", nullptr, "error:org.salvetto.Error:full",
       false},
  };
  int id = 0;
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(fakes_client_->SetValue("diagnostics", "format", test.format));
    ASSERT_TRUE(fakes_client_->SetValue("diagnostics", "truncate",
                                        test.truncate ? test.truncate : ""));
    ASSERT_TRUE(
        fakes_client_->Script("tallyrum", "RecordStructuredData",
                              test.upload_error ? test.upload_error : ""));
    fakes_client_->ClearRecord("tallyrum");
    const std::string command = "c" + std::to_string(++id);
    ASSERT_NO_FATAL_FAILURE(AddCommand(command));
    std::string ending;
    ASSERT_TRUE(aptest::RunLoopUntil([&]() {
      for (const std::string& line : fakes_client_->GetRecord("tessaly")) {
        if (base::StartsWith(line, "Complete " + command) ||
            base::StartsWith(line, "Abort " + command)) {
          ending = line;
          return true;
        }
      }
      return false;
    })) << Stderr();
    if (test.completes) {
      EXPECT_EQ(ending, "Complete " + command + " {}");
      // "RecordStructuredData TYPE_URL HEX", the unknown field kept; the
      // other plugins upload their own reports beside it.
      std::vector<std::vector<std::string>> reports;
      for (const std::string& line : fakes_client_->GetRecord("tallyrum")) {
        std::vector<std::string> fields = base::SplitString(
            line, " ", base::KEEP_WHITESPACE, base::SPLIT_WANT_ALL);
        if (fields.size() == 3 &&
            base::EndsWith(fields[1], "/tolvane.ap.logs.DiagnosticReport")) {
          reports.push_back(std::move(fields));
        }
      }
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0][0], "RecordStructuredData");
      EXPECT_EQ(reports[0][2], Hex(serialized));
    } else {
      EXPECT_EQ(ending, "Abort " + command + "  ");
    }
    EXPECT_TRUE(Serving());
  }
}

// A process's private memory (USS) in KiB, from its smaps rollup.
int64_t PrivateKib(pid_t pid) {
  int64_t total = 0;
  for (const std::string& line : base::SplitString(
           monitor_test::VigilardProcessTest::ReadFile(
               "/proc/" + std::to_string(pid) + "/smaps_rollup"),
           "\n", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY)) {
    if (base::StartsWith(line, "Private_Clean:") ||
        base::StartsWith(line, "Private_Dirty:")) {
      total += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// A router's LAN in network namespaces: vigilard probes the leased devices
// by ARP at start; the desktop answers and is published connected with its
// address. Then a thousand more made-up MAC addresses than the station map
// holds send ARP replies through the desktop's port: each becomes a
// connected record, the map stays at its cap, and vigilard goes on serving.
// Its private memory and the saved map are measured before and after.
TEST_F(VigilardClientsTest, ArpRepliesMarkClientsConnectedAndAFloodStaysBounded) {
  LanNetwork network;
  bool no_privilege = false;
  const std::string error =
      network.Build({{"br-lan", "192.168.86.40", "02:00:00:00:00:40"},
                     {"br-lan", "192.168.86.41", "02:00:00:00:00:41", "", true,
                      /*answers_arp=*/false}},
                    &no_privilege);
  if (no_privilege) AP_SKIP_WITHOUT_PRIVILEGE(error);
  ASSERT_EQ(error, "");
  // The bridge's MAC address as the device image gives it (the sysfs
  // under the root), so that the answers to vigilard's questions reach it.
  ASSERT_TRUE(network.ap().IpLine("link set br-lan address 02:00:00:00:00:01"));
  ASSERT_TRUE(root_->WriteFile(
      "/var/lib/ap/dnsmasq.leases",
      "1900000000 02:00:00:00:00:40 192.168.86.40 desktop * *\n"
      "1900000000 02:00:00:00:00:41 192.168.86.41 printer * *\n"));
  // AddressSanitizer keeps freed memory in quarantine, 256 MB of it by
  // default: vigilard's growth would measure how much it freed, not what it
  // keeps. A small quarantine lets freed memory be reused, as on the device.
  const char* asan_options = getenv("ASAN_OPTIONS");
  const std::string saved_asan_options = asan_options ? asan_options : "";
  setenv("ASAN_OPTIONS", (saved_asan_options + ":quarantine_size_mb=1").c_str(),
         1);
  StartNode({});
  if (asan_options) {
    setenv("ASAN_OPTIONS", saved_asan_options.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  if (HasFatalFailure()) return;
  const std::string kDesktop = "020000000040";
  const std::string kPrinter = "020000000041";
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&]() {
        auto published = Published({kDesktop, kPrinter});
        return published.count(kDesktop) &&
               published[kDesktop].at("_connected") == stavro::Any(true);
      },
      base::TimeDelta::Seconds(20)))
      << Stderr();
  auto published = Published({kDesktop, kPrinter});
  EXPECT_EQ(published[kDesktop].at("_ipAddresses"),
            stavro::Any(std::vector<std::string>{"192.168.86.40"}));
  // The printer is not judged before the next cycle, a minute later.
  EXPECT_FALSE(published.count(kPrinter) &&
               published[kPrinter].at("_connected") == stavro::Any(true));

  const pid_t pid = vigilard_.pid();
  // vigilard may still be allocating for its start-up when the desktop is
  // published, the longer the busier the machine: the figure before the
  // flood is taken once half a second passes without it growing much.
  int64_t memory_before = PrivateKib(pid);
  auto sampled = std::chrono::steady_clock::now();
  aptest::RunLoopUntil(
      [&]() {
        if (std::chrono::steady_clock::now() - sampled <
            std::chrono::milliseconds(500)) {
          return false;
        }
        sampled = std::chrono::steady_clock::now();
        const int64_t now = PrivateKib(pid);
        const bool settled = now - memory_before < 256;
        memory_before = now;
        return settled;
      },
      base::TimeDelta::Seconds(20));
  const size_t file_before =
      ReadFile(root_->Resolve("/var/lib/ap/monitor/station_map")).size();
  const int records_before = SavedRecords();

  // More senders than the station map holds, in batches, as a flood on a
  // real port would come.
  const int kCap = static_cast<int>(MutableStationMap::kMaxStations);
  const int kSpoofed = kCap + 1000;
  std::vector<LanNetwork::ArpSender> all;
  for (int i = 0; i < kSpoofed; ++i) {
    all.push_back(
        {base::StringPrintf("06:00:00:00:%02x:%02x", i / 256, i % 256),
         base::StringPrintf("192.168.86.%d", 100 + i % 100)});
  }
  // The kernel drops what a busy receiver's socket cannot hold, as on a
  // device: the flood is sent again until the map is full.
  bool recorded = false;
  for (int round = 0; round < 5 && !recorded; ++round) {
    for (size_t i = 0; i < all.size(); i += 50) {
      std::vector<LanNetwork::ArpSender> batch(
          all.begin() + i, all.begin() + std::min(all.size(), i + 50));
      ASSERT_EQ(network.SendArpReplies(0, batch), batch.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    recorded = aptest::RunLoopUntil(
        [&]() { return SavedRecords() >= kCap; },
        base::TimeDelta::Seconds(15));
  }
  ASSERT_TRUE(recorded) << SavedRecords() << " records";
  // The rest of the flood (and the writes after it) holds the map at its
  // cap: it never grows past it.
  EXPECT_FALSE(aptest::RunLoopUntil(
      [&]() { return SavedRecords() > kCap; },
      MutableStationMap::kSyncDelay + base::TimeDelta::Seconds(1)));
  EXPECT_EQ(SavedRecords(), kCap);
  EXPECT_TRUE(Serving());
  const int64_t memory_after = PrivateKib(pid);
  const size_t file_after =
      ReadFile(root_->Resolve("/var/lib/ap/monitor/station_map")).size();
  std::cout << "vigilard private memory: " << memory_before << " KiB before, "
            << memory_after << " KiB after " << kSpoofed
            << " spoofed ARP senders; station map file: " << file_before
            << " bytes (" << records_before << " records) before, "
            << file_after << " bytes (" << SavedRecords() << " records) after"
            << std::endl;
  RecordProperty("uss_kib_before", std::to_string(memory_before));
  RecordProperty("uss_kib_after", std::to_string(memory_after));
  RecordProperty("map_bytes_before", std::to_string(file_before));
  RecordProperty("map_bytes_after", std::to_string(file_after));
  // A record costs well under a kilobyte; a leak per packet would not.
  // Under AddressSanitizer the figure also holds its allocator's caches and
  // shadow pages, which grow with the churn of a busy machine's resends (6
  // MB here when quiet, 19 MB once under load), so there it only catches
  // gross growth.
  EXPECT_GT(memory_before, 0);
  EXPECT_LT(memory_after - memory_before,
            (kUnderAddressSanitizer ? 64 : 16) * 1024);
  // A saved record of a spoofed sender is under 64 bytes.
  EXPECT_LT(file_after, static_cast<size_t>(kCap) * 64);
  vigilard_.Terminate();
}

// A plain bridge: the neighbour plugin alone follows the stations. A Wi-Fi
// station is connected ten seconds after its association, the desktop
// behind lan0 as soon as the bridge learns it, each with the address the
// ARP table gives it; the printer, on a port that is not wired, only gets
// its address (no ARP prober runs here to vouch for it).
TEST_F(VigilardClientsTest, PlainBridgeFollowsTheBridgeAndTheRadios) {
  LanNetwork network;
  bool no_privilege = false;
  const std::string error = network.Build(
      {{"br-lan", "192.168.86.40", "02:00:00:00:00:40", "lan0",
        /*known=*/false},
       {"br-lan", "192.168.86.41", "02:00:00:00:00:41", "", /*known=*/false}},
      &no_privilege);
  if (no_privilege) AP_SKIP_WITHOUT_PRIVILEGE(error);
  ASSERT_EQ(error, "");
  for (const char* name : {"wlan-2400mhz", "wlan-5000mhz"}) {
    ASSERT_TRUE(network.ap().Ip({"link", "add", name, "type", "bridge"}));
    ASSERT_TRUE(network.ap().Ip({"link", "set", name, "up"}));
  }
  const int index_5000 = static_cast<int>(if_nametoindex("wlan-5000mhz"));
  ASSERT_GT(index_5000, 0);
  ASSERT_TRUE(root_->WriteFile(
      "/var/lib/ap/dnsmasq.leases",
      "1900000000 02:00:00:00:00:41 192.168.86.41 printer * *\n"));
  ASSERT_NO_FATAL_FAILURE(StartNode(
      {}, [](DeviceConfiguration* c) { c->set_enable_bridge_mode(true); }));
  const std::string kPhone = "02aaaaaaaa02";
  const std::string kDesktop = "020000000040";
  const std::string kPrinter = "020000000041";
  stations_.Associate(index_5000, kPhone, true);
  stations_.SendEvent(NL80211_CMD_NEW_STATION, index_5000, kPhone);
  ASSERT_TRUE(LanNetwork::SendDatagram("192.168.86.40"));
  ASSERT_TRUE(LanNetwork::SendDatagram("192.168.86.41"));

  std::map<std::string, stavro::VariantDictionary> published;
  auto connected = [&](const std::string& mac) {
    return published.count(mac) &&
           published[mac].at("_connected") == stavro::Any(true);
  };
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&]() {
        published = Published({kPhone, kDesktop, kPrinter});
        return connected(kPhone) && connected(kDesktop) &&
               published.count(kPrinter);
      },
      base::TimeDelta::Seconds(30)))
      << Stderr();
  EXPECT_EQ(published[kPhone].at("_wireless"), stavro::Any(true));
  EXPECT_EQ(published[kDesktop].at("_wireless"), stavro::Any(false));
  EXPECT_EQ(published[kDesktop].at("_ipAddresses"),
            stavro::Any(std::vector<std::string>{"192.168.86.40"}));
  EXPECT_FALSE(connected(kPrinter));
  EXPECT_EQ(published[kPrinter].at("_ipAddresses"),
            stavro::Any(std::vector<std::string>{"192.168.86.41"}));

  // Gone from the radio: disconnected, still a wireless station.
  stations_.Leave(kPhone);
  stations_.SendEvent(NL80211_CMD_DEL_STATION, index_5000, kPhone);
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&]() {
        published = Published({kPhone, kDesktop, kPrinter});
        return !connected(kPhone);
      },
      base::TimeDelta::Seconds(15)));
  EXPECT_EQ(published[kPhone].at("_wireless"), stavro::Any(true));
  const StationList saved = Saved();
  for (const Station& station : saved.station()) {
    if (station.mac_address() == kPhone) {
      EXPECT_EQ(station.wireless_interface(), "wlan-5000mhz");
    }
  }
  EXPECT_TRUE(Serving());
  vigilard_.Terminate();
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
