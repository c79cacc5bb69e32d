#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap/proto/proto_test_util.h"
#include "ap/proto/protobuf_runtime.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"

namespace quorvane {
namespace ap {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::TextFormat;
using google::protobuf::UnknownFieldSet;
using google::protobuf::util::MessageDifferencer;
using proto_test::Bytes;
using proto_test::ExpectEncodesTo;
using proto_test::Hex;
using proto_test::Populate;
using proto_test::Serialize;
using proto_test::WireFieldNumbers;

TEST(ProtobufRuntimeTest, AcceptsThisRuntimeAndRejectsOlderThan260) {
  VerifyProtobufRuntime();  // Would abort on a mismatch.
  EXPECT_TRUE(IsSupportedProtobufRuntime(GOOGLE_PROTOBUF_VERSION));
  EXPECT_TRUE(IsSupportedProtobufRuntime(2006000));
  EXPECT_TRUE(IsSupportedProtobufRuntime(2006001));
  EXPECT_FALSE(IsSupportedProtobufRuntime(2005000));
  EXPECT_FALSE(IsSupportedProtobufRuntime(2005999));
}

TEST(SchemaTest, FilesAreRegisteredUnderTheirOwnNames) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Touch the generated code so that both files are registered.
  ASSERT_NE(DeviceConfiguration::descriptor(), nullptr);
  ASSERT_NE(RuntimeState::descriptor(), nullptr);

  const FileDescriptor* storage = pool->FindFileByName("storage.proto");
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->package(), "quorvane.ap");
  EXPECT_EQ(storage->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(storage->dependency_count(), 0);
  std::vector<std::string> names;
  for (int i = 0; i < storage->message_type_count(); ++i) {
    names.push_back(storage->message_type(i)->name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "DeviceConfiguration", "LocalNetwork", "WirelessNetwork",
                       "GuestNetwork", "Dhcp", "Wan", "MeshNetwork", "Station",
                       "StationList", "UsageIntervals", "MeshKey",
                       "EncryptedMeshKey", "MeshKeyData", "MeshConfiguration",
                       "MeshConfigurationLocalApiResponse", "Setup"}));

  const FileDescriptor* runtime = pool->FindFileByName("runtime_state.proto");
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->package(), "quorvane.ap");
  ASSERT_EQ(runtime->message_type_count(), 1);
  EXPECT_EQ(runtime->message_type(0)->full_name(), "quorvane.ap.RuntimeState");

  // No field anywhere is required, so every well-formed input parses.
  for (const FileDescriptor* file : {storage, runtime}) {
    std::vector<const Descriptor*> pending;
    for (int i = 0; i < file->message_type_count(); ++i) {
      pending.push_back(file->message_type(i));
    }
    while (!pending.empty()) {
      const Descriptor* message = pending.back();
      pending.pop_back();
      for (int i = 0; i < message->nested_type_count(); ++i) {
        pending.push_back(message->nested_type(i));
      }
      for (int i = 0; i < message->field_count(); ++i) {
        EXPECT_FALSE(message->field(i)->is_required())
            << message->field(i)->full_name();
      }
    }
  }

  EXPECT_TRUE(DeviceConfiguration_ApiEnvironment_IsValid(4));
  EXPECT_FALSE(DeviceConfiguration_ApiEnvironment_IsValid(5));
  EXPECT_EQ(DeviceConfiguration::ApiEnvironment_MAX,
            DeviceConfiguration::API_ENVIRONMENT_CUSTOM);
  EXPECT_FALSE(WirelessNetwork_Channel_HtCapabilities_IsValid(4));
  EXPECT_FALSE(WirelessNetwork_Channel_VhtWidth_IsValid(5));
  EXPECT_FALSE(Wan_ConnectionType_IsValid(3));
  EXPECT_FALSE(Wan_DnsType_IsValid(4));
}

TEST(DeviceConfigurationTest, EmptySerializesToNothingAndReadsDefaults) {
  EXPECT_EQ(Serialize(DeviceConfiguration()), "");

  DeviceConfiguration config;
  ASSERT_TRUE(config.ParseFromString(""));
  std::vector<const FieldDescriptor*> present;
  config.GetReflection()->ListFields(config, &present);
  EXPECT_TRUE(present.empty());

  EXPECT_EQ(config.light_intensity(), 30);
  EXPECT_EQ(config.access_point_scan_interval_seconds(), 300);
  EXPECT_TRUE(config.enable_mesh_stats());
  EXPECT_TRUE(config.enable_group_guest());
  EXPECT_TRUE(config.enable_station_mode_recovery());
  EXPECT_FALSE(config.enable_ipv6());
  EXPECT_FALSE(config.enable_upnp());
  EXPECT_EQ(config.api_environment(),
            DeviceConfiguration::API_ENVIRONMENT_PRODUCTION);
  EXPECT_EQ(config.version(), 0);
  EXPECT_FALSE(config.has_light_intensity());
  EXPECT_FALSE(config.has_enable_mesh_stats());
  EXPECT_FALSE(config.has_api_environment());

  // Defaults of sub-messages read through absent fields.
  EXPECT_FALSE(config.gustmark().enabled());
  EXPECT_EQ(config.gustmark().interval_seconds(), 3600);
  EXPECT_EQ(config.local_network().setup_ip_address(), "192.168.84.1");
  EXPECT_EQ(config.local_network().ip_address(), "");
  EXPECT_TRUE(config.wireless_network().enable_band_steering());
  EXPECT_EQ(config.guest_network().ip_address(), "192.168.87.1");
  EXPECT_EQ(config.guest_network().netmask(), "255.255.255.0");
  EXPECT_EQ(config.wan().connection_type(), Wan::CONNECTION_TYPE_DHCP);
  EXPECT_EQ(config.wan().dns_type(), Wan::DNS_TYPE_AUTO);
  EXPECT_EQ(config.wireless_network().channel_2400mhz_size(), 0);
  EXPECT_FALSE(config.has_gustmark());
  EXPECT_FALSE(config.has_local_network());
}

TEST(DeviceConfigurationTest, ClearRestoresDefaultsAndDropsUnknownFields) {
  DeviceConfiguration config;
  // light_intensity 50, enable_mesh_stats false, field 6.
  ASSERT_TRUE(config.ParseFromString(Bytes("88 01 32 88 02 00 30 01")));
  EXPECT_EQ(config.light_intensity(), 50);
  EXPECT_FALSE(config.enable_mesh_stats());
  EXPECT_FALSE(config.GetReflection()->GetUnknownFields(config).empty());

  config.Clear();
  EXPECT_EQ(config.light_intensity(), 30);
  EXPECT_TRUE(config.enable_mesh_stats());
  EXPECT_EQ(Serialize(config), "");

  GuestNetwork guest;
  guest.set_ip_address("10.0.0.1");
  guest.clear_ip_address();
  EXPECT_EQ(guest.ip_address(), "192.168.87.1");
  EXPECT_EQ(Serialize(guest), "");
}

TEST(RuntimeStateTest, EmptySerializesToNothingAndReadsDefaults) {
  EXPECT_EQ(Serialize(RuntimeState()), "");
  RuntimeState state;
  ASSERT_TRUE(state.ParseFromString(""));
  EXPECT_FALSE(state.override_auto());
  EXPECT_FALSE(state.has_override_auto());
  EXPECT_EQ(state.hostapd_force_restart(), 0);
  EXPECT_EQ(state.wan_interface(), "");
  EXPECT_EQ(state.dhcp_lease_size(), 0);
  EXPECT_EQ(state.upstream_name_server_size(), 0);
  EXPECT_EQ(state.blocked_station_size(), 0);
}

struct GoldenCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> build;
  const char* hex;
};

template <typename T>
std::function<std::unique_ptr<Message>()> Build(std::function<void(T*)> set) {
  return [set] {
    auto message = std::make_unique<T>();
    set(message.get());
    return message;
  };
}

TEST(EncodingTest, GoldenBytes) {
  const GoldenCase kCases[] = {
      {"explicit false is written",
       Build<DeviceConfiguration>(
           [](DeviceConfiguration* c) { c->set_enable_upnp(false); }),
       "50 00"},
      {"two-byte tag", Build<DeviceConfiguration>([](DeviceConfiguration* c) {
         c->set_version(6);
       }),
       "80 01 06"},
      {"explicit default is written",
       Build<DeviceConfiguration>(
           [](DeviceConfiguration* c) { c->set_light_intensity(30); }),
       "88 01 1E"},
      {"explicit false of a true default",
       Build<DeviceConfiguration>([](DeviceConfiguration* c) {
         c->set_enable_station_mode_recovery(false);
       }),
       "B8 02 00"},
      {"negative int32 takes ten bytes",
       Build<DeviceConfiguration>([](DeviceConfiguration* c) {
         c->add_blocked_station()->set_expiration_time(-1);
       }),
       "9A 02 0B 10 FF FF FF FF FF FF FF FF FF 01"},
      {"number order, not declaration or set order",
       Build<DeviceConfiguration>([](DeviceConfiguration* c) {
         c->set_api_environment(DeviceConfiguration::API_ENVIRONMENT_STAGING);
         c->mutable_default_prioritized_device()->set_expiration_time(5);
         c->set_enable_ipv6(false);
         c->set_enable_background_data_collection(true);
         c->mutable_prioritized_device()->set_expiration_time(1);
       }),
       // 12, 13, 22, 23, 24.
       "62 02 10 01  68 01  B0 01 00  BA 01 02 10 05  C0 01 02"},
      {"port forwarding rule in number order",
       Build<DeviceConfiguration>([](DeviceConfiguration* c) {
         auto* rule = c->add_port_forwarding();
         rule->set_lan_start_port(9000);
         rule->set_lan_ip_address("a");
         rule->set_forward_udp(true);
         rule->set_forward_tcp(false);
         rule->set_wan_end_port(8000);
         rule->set_wan_start_port(8000);
       }),
       "72 10 08 C0 3E 10 C0 3E 18 00 20 01 2A 01 61 30 A8 46"},
      {"band steering explicitly off",
       Build<WirelessNetwork>(
           [](WirelessNetwork* w) { w->set_enable_band_steering(false); }),
       "58 00"},
      {"ssid_5000mhz after the channel lists",
       Build<WirelessNetwork>([](WirelessNetwork* w) {
         w->set_ssid_5000mhz("b");
         w->add_channel_5000mhz()->set_number(36);
         w->set_ssid("a");
       }),
       "0A 01 61  4A 02 08 24  52 01 62"},
      {"runtime state explicit false",
       Build<RuntimeState>([](RuntimeState* s) { s->set_disable_lan(false); }),
       "10 00"},
      {"runtime state two-byte tag",
       Build<RuntimeState>([](RuntimeState* s) { s->set_override_auto(true); }),
       "90 01 01"},
      {"runtime state number order", Build<RuntimeState>([](RuntimeState* s) {
         s->set_is_channel_149_allowed(true);
         s->set_disable_wireless_lan(true);
         s->set_wan_interface("w");
         s->set_enable_prioritized_device(false);
       }),
       // 1, 3, 13, 17.
       "08 00  1A 01 77  68 01  88 01 01"},
      {"usage intervals are written unpacked",
       Build<UsageIntervals>([](UsageIntervals* u) {
         u->add_total_bytes(1);
         u->add_total_bytes(150);
       }),
       "08 01 08 96 01"},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    ExpectEncodesTo(*test.build(), test.hex);
  }
}

TEST(EncodingTest, FullyPopulatedMessagesAreWrittenInFieldNumberOrder) {
  // Declaration order differs from number order in these three.
  DeviceConfiguration config;
  WirelessNetwork wireless;
  Station station;
  RuntimeState state;
  for (Message* message :
       std::vector<Message*>{&config, &wireless, &station, &state}) {
    SCOPED_TRACE(message->GetTypeName());
    Populate(message);
    std::vector<int> numbers = WireFieldNumbers(Serialize(*message));
    ASSERT_FALSE(numbers.empty());
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  }
}

struct RetentionCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  const char* hex;
  std::function<void(const Message&)> check;
};

template <typename T>
std::function<std::unique_ptr<Message>()> Make() {
  return [] { return std::make_unique<T>(); };
}

template <typename T>
std::function<void(const Message&)> Check(std::function<void(const T&)> f) {
  return [f](const Message& m) { f(static_cast<const T&>(m)); };
}

TEST(EncodingTest, UnknownFieldsAndEnumValuesSurviveARewrite) {
  const RetentionCase kCases[] = {
      {"unused number 6", Make<DeviceConfiguration>(),
       "80 01 06  30 01",  // version 6, then field 6
       Check<DeviceConfiguration>(
           [](const DeviceConfiguration& c) { EXPECT_EQ(c.version(), 6); })},
      {"field of a newer version", Make<DeviceConfiguration>(),
       "50 01  CA 02 03 6E 65 77",  // enable_upnp, then field 41 "new"
       Check<DeviceConfiguration>(
           [](const DeviceConfiguration& c) { EXPECT_TRUE(c.enable_upnp()); })},
      {"unknown api_environment", Make<DeviceConfiguration>(), "C0 01 07",
       Check<DeviceConfiguration>([](const DeviceConfiguration& c) {
         EXPECT_FALSE(c.has_api_environment());
         EXPECT_EQ(c.api_environment(),
                   DeviceConfiguration::API_ENVIRONMENT_PRODUCTION);
       })},
      {"unknown connection type", Make<Wan>(), "08 07",
       Check<Wan>([](const Wan& w) {
         EXPECT_FALSE(w.has_connection_type());
         EXPECT_EQ(w.connection_type(), Wan::CONNECTION_TYPE_DHCP);
       })},
      {"unknown dns type", Make<Wan>(), "20 04",
       Check<Wan>([](const Wan& w) { EXPECT_FALSE(w.has_dns_type()); })},
      {"unknown channel width", Make<WirelessNetwork_Channel>(), "08 24  18 09",
       Check<WirelessNetwork_Channel>([](const WirelessNetwork_Channel& c) {
         EXPECT_EQ(c.number(), 36);
         EXPECT_FALSE(c.has_vht_width());
         EXPECT_EQ(c.vht_width(), WirelessNetwork_Channel::WIDTH_UNSPECIFIED);
       })},
      {"unknown ht capability", Make<WirelessNetwork_Channel>(), "10 04",
       Check<WirelessNetwork_Channel>([](const WirelessNetwork_Channel& c) {
         EXPECT_FALSE(c.has_ht_capabilities());
       })},
      {"wrong wire type for a known field", Make<DeviceConfiguration>(),
       "82 01 01 41",  // version as a length-delimited field
       Check<DeviceConfiguration>([](const DeviceConfiguration& c) {
         EXPECT_FALSE(c.has_version());
       })},
      {"unknown fields inside nested messages", Make<DeviceConfiguration>(),
       // wireless_network { ssid "a", field 3 = 5 }, a channel in it with
       // field 6, and a guest network with field 9.
       "12 0B 0A 01 61 42 04 08 01 30 07 18 05  CA 01 02 48 01",
       Check<DeviceConfiguration>([](const DeviceConfiguration& c) {
         EXPECT_EQ(c.wireless_network().ssid(), "a");
         EXPECT_EQ(c.wireless_network().channel_2400mhz(0).number(), 1);
         EXPECT_TRUE(c.has_guest_network());
       })},
      {"runtime state unused number 5", Make<RuntimeState>(), "10 01  28 01",
       Check<RuntimeState>(
           [](const RuntimeState& s) { EXPECT_TRUE(s.disable_lan()); })},
      {"unknown field in a station record", Make<StationList>(),
       "0A 08 0A 01 61 38 01 A0 01 05",  // station { mac, field 7, field 20 }
       Check<StationList>([](const StationList& l) {
         ASSERT_EQ(l.station_size(), 1);
         EXPECT_EQ(l.station(0).mac_address(), "a");
       })},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    const std::string input = Bytes(test.hex);
    std::unique_ptr<Message> message = test.make();
    ASSERT_TRUE(message->ParseFromString(input));
    test.check(*message);
    EXPECT_EQ(Hex(Serialize(*message)), Hex(input));

    // A copy keeps them too, and so does a rewrite after an edit.
    std::unique_ptr<Message> copy(message->New());
    copy->CopyFrom(*message);
    EXPECT_EQ(Hex(Serialize(*copy)), Hex(input));
  }
}

TEST(EncodingTest, NewerConfigurationLosesNothingWhenEdited) {
  DeviceConfiguration config;
  // enable_upnp true, then field 41 and an unknown api_environment.
  ASSERT_TRUE(config.ParseFromString(Bytes("50 01  CA 02 01 78  C0 01 09")));
  config.set_light_intensity(80);
  config.mutable_local_network()->set_ip_address("b");

  DeviceConfiguration reread;
  ASSERT_TRUE(reread.ParseFromString(Serialize(config)));
  EXPECT_EQ(reread.light_intensity(), 80);
  EXPECT_EQ(reread.local_network().ip_address(), "b");
  EXPECT_EQ(Hex(Serialize(reread)),
            Hex(Bytes("0A 03 0A 01 62  50 01  88 01 50  CA 02 01 78  "
                      "C0 01 09")));
}

TEST(EncodingTest, MalformedBytesDoNotParse) {
  const char* const kCases[] = {
      "80 01",           // truncated varint field
      "12 05 0A 01",     // length beyond the end
      "0F",              // invalid wire type
      "9A 02 02 10 FF",  // truncated varint inside a nested message
  };
  for (const char* hex : kCases) {
    SCOPED_TRACE(hex);
    DeviceConfiguration config;
    EXPECT_FALSE(config.ParseFromString(Bytes(hex)));
  }
}

TEST(UsageIntervalsTest, PackedAndUnpackedFormsBothParse) {
  const struct {
    const char* name;
    const char* hex;
  } kCases[] = {
      {"unpacked", "08 01 08 96 01 08 00"},
      {"packed", "0A 04 01 96 01 00"},
      {"packed then unpacked", "0A 03 01 96 01 08 00"},
      {"two packed runs", "0A 01 01 0A 03 96 01 00"},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    UsageIntervals usage;
    ASSERT_TRUE(usage.ParseFromString(Bytes(test.hex)));
    EXPECT_EQ(std::vector<uint64_t>(usage.total_bytes().begin(),
                                    usage.total_bytes().end()),
              (std::vector<uint64_t>{1, 150, 0}));
    // Written back unpacked, one tag per value.
    EXPECT_EQ(Hex(Serialize(usage)), "08 01 08 96 01 08 00");
  }
}

TEST(TextFormatTest, FullyPopulatedMessagesRoundTrip) {
  std::vector<std::unique_ptr<Message>> messages;
  messages.push_back(std::make_unique<DeviceConfiguration>());
  messages.push_back(std::make_unique<RuntimeState>());
  messages.push_back(std::make_unique<StationList>());
  messages.push_back(std::make_unique<UsageIntervals>());
  messages.push_back(std::make_unique<MeshConfiguration>());
  messages.push_back(std::make_unique<MeshConfigurationLocalApiResponse>());
  messages.push_back(std::make_unique<ap::Setup>());
  for (const auto& message : messages) {
    SCOPED_TRACE(message->GetTypeName());
    Populate(message.get());
    std::vector<const FieldDescriptor*> present;
    message->GetReflection()->ListFields(*message, &present);
    EXPECT_EQ(static_cast<int>(present.size()),
              message->GetDescriptor()->field_count());

    std::string text;
    ASSERT_TRUE(TextFormat::PrintToString(*message, &text));
    std::unique_ptr<Message> parsed(message->New());
    ASSERT_TRUE(TextFormat::ParseFromString(text, parsed.get())) << text;
    EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *message)) << text;
    EXPECT_EQ(Serialize(*parsed), Serialize(*message));
  }
}

TEST(TextFormatTest, ConfigurationReadsAndPrintsByFieldName) {
  const char kText[] = R"(
    api_environment: API_ENVIRONMENT_CANARY
    enable_ipv6: false
    prioritized_device { mac_address: "0a1b2c3d4e5f" expiration_time: -1 }
    default_prioritized_device { expiration_time: 3600 }
    enable_background_data_collection: true
    wireless_network {
      ssid: "home"
      channel_5000mhz {
        number: 149 ht_capabilities: HT_40_PLUS vht_width: WIDTH_80_MHZ
        vht_center_frequency_0: 155
      }
    }
    wan { connection_type: CONNECTION_TYPE_PPPOE dns_type: DNS_TYPE_HTTPS }
  )";
  DeviceConfiguration config;
  ASSERT_TRUE(TextFormat::ParseFromString(kText, &config));
  EXPECT_EQ(config.api_environment(),
            DeviceConfiguration::API_ENVIRONMENT_CANARY);
  EXPECT_TRUE(config.has_enable_ipv6());
  EXPECT_EQ(config.prioritized_device().expiration_time(), -1);
  const WirelessNetwork_Channel& channel =
      config.wireless_network().channel_5000mhz(0);
  EXPECT_EQ(channel.number(), 149);
  EXPECT_EQ(channel.ht_capabilities(), WirelessNetwork_Channel::HT_40_PLUS);
  EXPECT_EQ(channel.vht_width(), WirelessNetwork_Channel::WIDTH_80_MHZ);
  EXPECT_EQ(channel.vht_center_frequency_0(), 155);
  EXPECT_EQ(config.wan().connection_type(), Wan::CONNECTION_TYPE_PPPOE);
  EXPECT_EQ(config.wan().dns_type(), Wan::DNS_TYPE_HTTPS);

  // Printed in field-number order: 2, 4, 12, 13, 22, 23, 24.
  std::string printed;
  ASSERT_TRUE(TextFormat::PrintToString(config, &printed));
  std::vector<size_t> positions;
  for (const char* name :
       {"wireless_network {", "wan {", "\nprioritized_device {",
        "enable_background_data_collection:", "enable_ipv6:",
        "default_prioritized_device {", "api_environment:"}) {
    SCOPED_TRACE(name);
    size_t position = printed.find(name);
    ASSERT_NE(position, std::string::npos) << printed;
    positions.push_back(position);
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << printed;
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
