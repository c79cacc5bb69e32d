// The SSDP plugin with the real station map, the SSDP daemon client against
// the fake daemon's socket, and descriptions served by a scripted transport
// (virtual time) or by a loopback HTTP server through the
// default HTTP transport.

#include "ap-daemons/monitor/plugins/ssdp_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap-daemons/monitor/fake_network_interfaces.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/parsers/minissdpd_client.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/common/mac_address.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/base/test_message_loop.h"
#include "platform/kestro/io_handler.h"
#include "platform/kestro/sockets.h"
#include "platform/stavro/http/http_transport.h"
#include "testing/fakes/fake_minissdpd.h"
#include "testing/http_stub/http_stub_server.h"
#include "testing/http_stub/scripted_transport.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

class NoDiskSync : public DiskSynchronizer {
 public:
  void Sync() override {}
};

std::string Description(const std::string& device_children) {
  return "<?xml version=\"1.0\"?>\n"
         "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
         "  <specVersion><major>1</major></specVersion>\n"
         "  <device>\n" +
         device_children + "  </device>\n</root>\n";
}

std::vector<std::pair<std::string, std::string>> Attributes(
    const Station* station) {
  std::vector<std::pair<std::string, std::string>> attributes;
  for (const auto& attribute : station->upnp_attribute()) {
    attributes.emplace_back(attribute.key(), attribute.value());
  }
  return attributes;
}

// Station i has 192.168.86.(40 + i) and MAC 02:00:00:00:00:(10 + i).
std::string StationAddress(int i) {
  return "192.168.86." + std::to_string(40 + i);
}
std::string StationMac(int i) { return "0200000000" + std::to_string(10 + i); }

// The plugin on either loop; subclasses pick the loop and the transport.
template <typename Loop>
class SsdpPluginFixture : public ::testing::Test {
 protected:
  explicit SsdpPluginFixture(const std::string& lan = "192.168.86.1/24")
      : dir_("ssdp"),
        socket_path_(dir_.path() + "/minissdpd.sock"),
        daemon_(socket_path_),
        interfaces_(std::make_shared<FakeNetworkInterfaces>()) {
    interfaces_->AddInterface("br-lan", lan);
    map_ = std::make_unique<MutableStationMap>(
        &monitor_, dir_.path(), std::make_unique<TimeProvider>(loop_.clock()),
        std::make_unique<NoDiskSync>(), interfaces_);
    map_->Init();
    monitor_.set_station_map(map_.get());
  }
  ~SsdpPluginFixture() override {
    if (plugin_) plugin_->Stop();
  }

  void SetUp() override { ASSERT_TRUE(daemon_.Start()); }

  void StartPlugin(std::shared_ptr<stavro::http::Transport> transport) {
    plugin_ = std::make_unique<SsdpPlugin>(
        std::move(transport),
        std::make_unique<MiniSsdpdClient>(
            std::make_unique<kestro::Sockets>(),
            std::make_unique<kestro::IOHandlerFactory>(), socket_path_));
    plugin_->Initialize(&monitor_);
    plugin_->Start();
  }

  const Station* Record(const std::string& mac) {
    return map_->FindStation(MacAddress(mac));
  }

  Loop loop_;
  aptest::ScopedTempDir dir_;
  const std::string socket_path_;
  aptest::SsdpDaemonStub daemon_;
  std::shared_ptr<FakeNetworkInterfaces> interfaces_;
  TestMonitor monitor_;
  std::unique_ptr<MutableStationMap> map_;
  std::unique_ptr<SsdpPlugin> plugin_;
};

class SsdpPluginTest : public SsdpPluginFixture<base::TestMessageLoop> {
 protected:
  SsdpPluginTest() : transport_(std::make_shared<aptest::ScriptedTransport>()) {
    for (int i = 0; i < 5; ++i) {
      interfaces_->AddNeighbor("br-lan", StationAddress(i), StationMac(i));
    }
  }

  void Start() {
    StartPlugin(transport_);
    loop_.RunUntilIdle();
  }
  // The next pass, a minute on.
  void NextPass() {
    loop_.FastForwardBy(SsdpPlugin::kInterval);
    loop_.RunUntilIdle();
  }

  std::shared_ptr<aptest::ScriptedTransport> transport_;
};

TEST_F(SsdpPluginTest, StoresTheDevicesKeptAttributesInKeyOrder) {
  daemon_.SetServices({{"http://" + StationAddress(0) + ":8080/desc.xml",
                        "upnp:rootdevice", "uuid:tv"}});
  transport_->Add(
      {200, Description("    <deviceType>urn:tv:1</deviceType>\n"
                        "    <friendlyName>Living Room TV</friendlyName>\n"
                        "    <manufacturer> Acme &amp; Sons </manufacturer>\n"
                        "    <modelName>TV-9</modelName>\n"
                        "    <modelNumber>" +
                        std::string(101, '9') +
                        "</modelNumber>\n"
                        "    <roomName>   </roomName>\n"
                        "    <serviceList><service>"
                        "<manufacturer>Nested</manufacturer>"
                        "</service></serviceList>\n")});
  Start();
  EXPECT_THAT(transport_->urls(),
              ElementsAre("http://" + StationAddress(0) + ":8080/desc.xml"));
  const Station* tv = Record(StationMac(0));
  ASSERT_NE(tv, nullptr);
  // The 101-character number, the blank room and the nested manufacturer
  // are not kept; the text split at the reference is kept whole.
  EXPECT_THAT(Attributes(tv),
              ElementsAre(Pair("friendlyName", "Living Room TV"),
                          Pair("manufacturer", "Acme & Sons"),
                          Pair("modelName", "TV-9")));

  // Saved with the station map's next save.
  loop_.FastForwardBy(MutableStationMap::kSyncDelay);
  map_->Reload();
  ASSERT_NE(Record(StationMac(0)), nullptr);
  EXPECT_EQ(Record(StationMac(0))->upnp_attribute_size(), 3);
}

TEST_F(SsdpPluginTest, ThreePerPassAndEachStationOnceADay) {
  std::vector<aptest::SsdpDaemonStub::Service> services;
  for (int i = 0; i < 5; ++i) {
    services.push_back({"http://" + StationAddress(i) + "/d.xml", "t", "u"});
    transport_->Add({200, Description("<modelName>M" + std::to_string(i) +
                                      "</modelName>")});
  }
  daemon_.SetServices(services);
  Start();
  ASSERT_EQ(transport_->urls().size(), 3u);
  EXPECT_EQ(transport_->urls()[2], "http://" + StationAddress(2) + "/d.xml");

  NextPass();
  ASSERT_EQ(transport_->urls().size(), 5u);
  EXPECT_EQ(transport_->urls()[3], "http://" + StationAddress(3) + "/d.xml");
  EXPECT_EQ(transport_->urls()[4], "http://" + StationAddress(4) + "/d.xml");
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(Record(StationMac(i)), nullptr);
    EXPECT_THAT(Attributes(Record(StationMac(i))),
                ElementsAre(Pair("modelName", "M" + std::to_string(i))));
  }

  // Announced again all day long: not fetched again until a day has passed.
  loop_.FastForwardBy(base::TimeDelta::Hours(24) - SsdpPlugin::kInterval * 3);
  loop_.RunUntilIdle();
  EXPECT_EQ(transport_->urls().size(), 5u);
  NextPass();
  NextPass();
  EXPECT_EQ(transport_->urls().size(), 8u);
}

// When a description was last asked for is kept only while the station map
// holds the station: one the map dropped to make room for newer stations is
// forgotten, and fetched again when it comes back within the day.
TEST_F(SsdpPluginTest, FetchTimesFollowTheStationMap) {
  daemon_.SetServices({{"http://" + StationAddress(0) + "/d.xml", "t", "u"}});
  transport_->Add({200, Description("<modelName>M0</modelName>")});
  transport_->Add({200, Description("<modelName>M1</modelName>")});
  Start();
  ASSERT_EQ(transport_->urls().size(), 1u);
  ASSERT_NE(Record(StationMac(0)), nullptr);

  const int32_t seen = static_cast<int32_t>(loop_.clock()->Now().ToTimeT());
  for (size_t i = 0; i < MutableStationMap::kMaxStations; ++i) {
    map_->FindOrAddStation(MacAddress(base::StringPrintf("020100%06zx", i)))
        ->set_last_seen_seconds_since_epoch(seen + 1);
  }
  ASSERT_EQ(Record(StationMac(0)), nullptr);

  // Still announced, so the next pass brings the station back.
  NextPass();
  ASSERT_EQ(transport_->urls().size(), 2u);
  ASSERT_NE(Record(StationMac(0)), nullptr);
  EXPECT_THAT(Attributes(Record(StationMac(0))),
              ElementsAre(Pair("modelName", "M1")));
}

TEST_F(SsdpPluginTest, LocationsWithoutAStationAddressAreSkipped) {
  daemon_.SetServices({
      {"HTTP://" + StationAddress(0) + "/d.xml", "t", "u"},
      {"ftp://" + StationAddress(0) + "/d.xml", "t", "u"},
      {"http://tv.local/d.xml", "t", "u"},
      {"http://192.168.86.99/d.xml", "t", "u"},  // No ARP entry.
      {"http://10.0.0.5/d.xml", "t", "u"},       // Not on the LAN.
      {"http://[fe80::1]/d.xml", "t", "u"},
      {"http://" + StationAddress(1) + "?x", "t", "u"},
  });
  Start();
  EXPECT_THAT(transport_->urls(),
              ElementsAre("http://" + StationAddress(1) + "?x"));
}

// A LAN device chooses its location text: only a URL whose authority is
// the matched address (and port) is fetched, never one that names another
// host after user information or hides one behind odd characters.
TEST(SsdpPluginLocationTest, OnlyAnAddressLiteralAndPortAreFetched) {
  const struct {
    const char* url;
    const char* host;  // null: refused
  } kCases[] = {
      {"http://192.168.86.40:8080/desc.xml", "192.168.86.40"},
      {"https://192.168.86.40/d?x=1#f", "192.168.86.40"},
      {"http://192.168.86.40", "192.168.86.40"},
      {"http://192.168.86.40:80@10.0.0.5/d.xml", nullptr},
      {"http://192.168.86.40@evil.example/d.xml", nullptr},
      {"http://user:pw@192.168.86.40/d.xml", nullptr},
      {"http://192.168.86.40\\@evil.example/d.xml", nullptr},
      {"http://192.168.86.40 http://10.0.0.5/", nullptr},
      {"http://192.168.86.40/d\r\nHost: x", nullptr},
      {"http://192.168.86.40:/d", nullptr},
      {"http://192.168.86.40:99999/d", nullptr},
      {"http://192.168.86.40:80:81/d", nullptr},
      {"http://192.168.86.40:0x50/d", nullptr},
      {"http://tv.local/d.xml", nullptr},
      {"http://[fe80::1]/d.xml", nullptr},
      {"HTTP://192.168.86.40/d.xml", nullptr},
      {"ftp://192.168.86.40/d.xml", nullptr},
  };
  for (const auto& c : kCases) {
    SsdpPlugin::Location location;
    const bool parsed = SsdpPlugin::ParseLocation(c.url, &location);
    EXPECT_EQ(parsed, c.host != nullptr) << c.url;
    if (parsed && c.host) {
      EXPECT_EQ(location.host, c.host) << c.url;
      EXPECT_EQ(location.url, c.url);
    }
  }
}

TEST_F(SsdpPluginTest, LocationsNamingAnotherHostAreRefusedAndLoggedOnce) {
  daemon_.SetServices({
      {"http://" + StationAddress(0) + ":80@10.0.0.5/d.xml", "t", "u"},
      {"http://" + StationAddress(1) + "/d.xml", "t", "u"},
  });
  transport_->Add({200, Description("<modelName>M</modelName>")});
  logging::ScopedLogCapture log;
  Start();
  NextPass();
  EXPECT_THAT(transport_->urls(),
              ElementsAre("http://" + StationAddress(1) + "/d.xml"));
  const std::string line = "Refusing SSDP location \"http://" +
                           StationAddress(0) + ":80@10.0.0.5/d.xml\"";
  int lines = 0;
  for (const logging::LogRecord& record : log.records()) {
    if (record.message.find(line) != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1);
}

TEST_F(SsdpPluginTest, BrokenOrEmptyDescriptionsAndFailures) {
  Station* station = map_->FindOrAddStation(MacAddress(StationMac(0)));
  Station::UpnpAttribute* earlier = station->add_upnp_attribute();
  earlier->set_key("modelName");
  earlier->set_value("Earlier");
  daemon_.SetServices({{"http://" + StationAddress(0) + "/d", "t", "u"},
                       {"http://" + StationAddress(1) + "/d", "t", "u"},
                       {"http://" + StationAddress(2) + "/d", "t", "u"}});
  // Not XML: the earlier attributes stay. Cut off after modelName: that
  // one still counts. A failed request is logged and not retried at once.
  transport_->Add({200, "not xml at all"});
  transport_->Add({404, "<root><device><modelName>Cut</modelName><manuf"});
  transport_->Add({0, "", /*fail=*/true});
  logging::ScopedLogCapture log;
  Start();
  EXPECT_THAT(Attributes(Record(StationMac(0))),
              ElementsAre(Pair("modelName", "Earlier")));
  EXPECT_THAT(Attributes(Record(StationMac(1))),
              ElementsAre(Pair("modelName", "Cut")));
  EXPECT_THAT(Attributes(Record(StationMac(2))), IsEmpty());
  EXPECT_TRUE(log.Contains(
      logging::LOGGING_WARNING,
      "HTTP request to " + StationMac(2) + " failed: connection refused"));
  EXPECT_TRUE(log.Contains("Found 3 SSDP services"));
  NextPass();
  EXPECT_EQ(transport_->urls().size(), 3u);
}

// Descriptions over real HTTP from a loopback server: one that declares
// entities or passes the size cap is refused, and the next is still read.
class SsdpPluginHttpTest : public SsdpPluginFixture<base::MessageLoop> {
 protected:
  SsdpPluginHttpTest() : SsdpPluginFixture("127.0.0.1/8") {
    interfaces_->AddNeighbor("br-lan", "127.0.0.1", "020000000077");
  }
  void SetUp() override {
    SsdpPluginFixture::SetUp();
    ASSERT_TRUE(server_.Start());
    daemon_.SetServices({{server_.GetUrl("/desc.xml"), "t", "u"}});
  }

  // A fresh plugin (which fetches at once) against |body|; the record's
  // attributes once the reply has been handled.
  std::vector<std::pair<std::string, std::string>> Fetch(
      const std::string& body) {
    aptest::HttpStubServer::Reply reply;
    reply.content_type = "text/xml";
    reply.body = body;
    server_.SetReply("/desc.xml", reply);
    const size_t before = server_.GetRequests().size();
    if (plugin_) plugin_->Stop();
    log_.Clear();
    StartPlugin(stavro::http::Transport::CreateDefault());
    EXPECT_TRUE(aptest::RunLoopUntil(
        [&]() { return server_.GetRequests().size() > before; },
        base::TimeDelta::Seconds(10)));
    // The reply comes over loopback; give it time to arrive and be read.
    aptest::RunLoopUntil([]() { return false; },
                         base::TimeDelta::Milliseconds(500));
    return Attributes(Record("020000000077"));
  }

  logging::ScopedLogCapture log_;
  aptest::HttpStubServer server_;
};

TEST_F(SsdpPluginHttpTest, EntitiesAndOversizedBodiesAreRefused) {
  const std::string laughs =
      "<!DOCTYPE root [<!ENTITY a \"lol\">]><root><device>"
      "<friendlyName>Laughs</friendlyName><modelName>&a;</modelName>"
      "</device></root>";
  EXPECT_THAT(
      Fetch(Description("<modelName>" +
                        std::string(SsdpPlugin::kMaxDescriptionSize, 'x') +
                        "</modelName><friendlyName>Big</friendlyName>")),
      IsEmpty());
  EXPECT_TRUE(log_.Contains(logging::LOGGING_WARNING,
                            "HTTP request to 020000000077 failed"));
  EXPECT_THAT(Fetch(Description("<friendlyName>Lamp</friendlyName>")),
              ElementsAre(Pair("friendlyName", "Lamp")));
  EXPECT_THAT(Fetch(laughs), ElementsAre(Pair("friendlyName", "Lamp")));
  EXPECT_THAT(Fetch(Description("<friendlyName>Lamp 2</friendlyName>")),
              ElementsAre(Pair("friendlyName", "Lamp 2")));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
