// Fixture for the plugins that ask nl80211 about the radios and call the
// throughput probe: a network namespace whose dummy interfaces carry the
// device's radio names (nl80211 requests name interfaces by index), the
// fake kernel answering nl80211 in this process from the stations a test
// places on each interface, the real station map in a temporary directory
// and a TestMonitor, on virtual time. The probe fake runs on a private bus
// when a test starts it. Needs root for the namespace.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_WIRELESS_PLUGIN_TEST_H_
#define AP_DAEMONS_MONITOR_PLUGINS_WIRELESS_PLUGIN_TEST_H_

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <net/if.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/common/mac_address.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/test_message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/kestro/fake_netlink_kernel.h"
#include "platform/kestro/netlink_manager.h"
#include "platform/kestro/nl80211_message.h"
#include "testing/child_process.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {

class WirelessPluginTest : public ::testing::Test {
 protected:
  using StationInfo = kestro::FakeNetlinkKernel::StationInfo;

  // Every radio name but "guest-2400mhz", which stays missing; in pairs,
  // since kernels without the dummy driver still make veth pairs.
  static constexpr const char* kInterfacePairs[][2] = {
      {"wlan-2400mhz", "wlan-5000mhz"},
      {"guest-5000mhz", "mesh-5000mhz"},
      {"aux-radio0", "spare0"}};

  WirelessPluginTest() : dir_("wireless") {}

  void SetUp() override {
    namespace_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!namespace_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE(
          "No network namespace: " << namespace_->error());
    }
    for (const auto& pair : kInterfacePairs) {
      ASSERT_TRUE(namespace_->Ip(
          {"link", "add", pair[0], "type", "veth", "peer", "name", pair[1]}));
    }
    ASSERT_TRUE(netlink_manager_.Init(kernel_.CreateSocket()));
    const uint16_t family =
        netlink_manager_.GetFamily(kestro::Nl80211Message::kMessageTypeString,
                                   &kestro::Nl80211Message::CreateMessage);
    ASSERT_EQ(family, kestro::FakeNetlinkKernel::kNl80211FamilyId);
    kestro::Nl80211Message::SetMessageType(family);
    ASSERT_TRUE(netlink_manager_.SubscribeToEvents(
        kestro::Nl80211Message::kMessageTypeString,
        kestro::NetlinkManager::kEventTypeMlme));
    netlink_manager_.Start();
    monitor_.set_netlink_manager(&netlink_manager_);
    map_ = CreateTestStationMap(&monitor_, dir_.path(), loop_.test_clock());
    monitor_.set_station_map(map_.get());
    kernel_.SetResponder(NL80211_CMD_GET_STATION,
                         [this](const kestro::Nl80211Message& request) {
                           return AnswerStations(request);
                         });
  }

  void TearDown() override {
    if (bus_) bus_->ShutdownAndBlock();
    probe_.Terminate();
    bus_daemon_.Stop();
    kestro::Nl80211Message::SetMessageType(
        kestro::NetlinkMessage::kIllegalMessageType);
    namespace_.reset();
  }

  // The probe fake on a private bus, reached through the monitor's bus.
  void StartProbe() {
    ASSERT_TRUE(bus_daemon_.Start());
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    monitor_.set_bus(bus_);
    fakes_client_ = std::make_unique<aptest::FakesClient>(bus_.get());
    ASSERT_TRUE(aptest::StartFakes(&probe_, bus_.get(), {"gustmark"}));
  }
  std::vector<std::string> ProbeCalls() {
    return fakes_client_->GetRecord("gustmark");
  }

  static uint32_t Index(const std::string& name) {
    return if_nametoindex(name.c_str());
  }

  // Places a station on |interface| as the kernel would report it.
  void Associate(const std::string& interface, const std::string& mac,
                 const StationInfo& info) {
    auto& list = stations_[Index(interface)];
    for (auto& entry : list) {
      if (entry.first == mac) {
        entry.second = info;
        return;
      }
    }
    list.emplace_back(mac, info);
  }
  void Disassociate(const std::string& interface, const std::string& mac) {
    auto& list = stations_[Index(interface)];
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->first == mac) {
        list.erase(it);
        return;
      }
    }
  }
  // Every request for |interface| fails with |error| (0: answered again).
  void FailRequests(const std::string& interface, uint32_t error) {
    errors_[Index(interface)] = error;
  }

  // A station record in the map, as the client plugins would keep it.
  void AddStationRecord(const std::string& mac, bool connected,
                        const std::string& wireless_interface) {
    Station* station = map_->FindOrAddStation(MacAddress(mac));
    station->set_connected(connected);
    if (!wireless_interface.empty()) {
      station->set_wireless(true);
      station->set_wireless_interface(wireless_interface);
    }
  }
  std::string StationId(const std::string& mac) {
    std::string id;
    EXPECT_TRUE(map_->GetStationId(MacAddress(mac), &id));
    return id;
  }

  // Sends a station event of the "mlme" group for |interface|; an empty
  // |mac| leaves the address out.
  void SendStationEvent(uint8_t command, const std::string& interface,
                        const std::string& mac) {
    kestro::Nl80211Message message(command);
    message.attributes()->CreateU32Attribute(NL80211_ATTR_IFINDEX, "ifindex");
    message.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                               Index(interface));
    if (!mac.empty()) {
      message.attributes()->CreateRawAttribute(NL80211_ATTR_MAC, "mac");
      message.attributes()->SetRawAttributeValue(NL80211_ATTR_MAC,
                                                 MacAddress(mac).address());
    }
    kernel_.SendBroadcast(kestro::NetlinkManager::kEventTypeMlme, message);
    loop_.RunUntilIdle();
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_;
  std::unique_ptr<aptest::ScopedNetworkNamespace> namespace_;
  kestro::FakeNetlinkKernel kernel_;
  kestro::NetlinkManager netlink_manager_;
  TestMonitor monitor_;
  std::unique_ptr<MutableStationMap> map_;
  aptest::PrivateBus bus_daemon_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess probe_;
  std::unique_ptr<aptest::FakesClient> fakes_client_;

 private:
  kestro::FakeNetlinkKernel::Response AnswerStations(
      const kestro::Nl80211Message& request) {
    uint32_t index = 0;
    request.const_attributes()->GetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                     &index);
    auto error = errors_.find(index);
    if (error != errors_.end() && error->second) {
      return kestro::FakeNetlinkKernel::Response::Error(error->second);
    }
    kestro::ByteString wanted;
    const bool lookup = request.const_attributes()->GetRawAttributeValue(
        NL80211_ATTR_MAC, &wanted);
    std::vector<kestro::Nl80211Message> replies;
    for (const auto& [mac, info] : stations_[index]) {
      const kestro::ByteString address = MacAddress(mac).address();
      if (lookup && !(address == wanted)) continue;
      replies.push_back(
          kestro::FakeNetlinkKernel::MakeStation(index, address, info));
    }
    if (lookup && replies.empty()) {
      return kestro::FakeNetlinkKernel::Response::Error(ENOENT);
    }
    return kestro::FakeNetlinkKernel::Response::Replies(std::move(replies));
  }

  // Interface index -> its stations, in the order they associated.
  std::map<uint32_t, std::vector<std::pair<std::string, StationInfo>>>
      stations_;
  std::map<uint32_t, uint32_t> errors_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_WIRELESS_PLUGIN_TEST_H_
