// The monitor's upload schemas: scan report, taxonomy signatures, Wi-Fi
// client statistics and mesh statistics.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ap-daemons/external/mesh_stats.pb.h"
#include "ap/proto/proto_test_util.h"
#include "ap-daemons/external/report.pb.h"
#include "ap-daemons/external/signatures.pb.h"
#include "ap-daemons/external/wifi_client_stats.pb.h"

namespace quorvane {
namespace ap {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;
using harrowgate::proto::DataRateReport;
using harrowgate::proto::GenericWifiClientStats;
using harrowgate::proto::McsHistogramStats;
using harrowgate::proto::MeshStats;
using harrowgate::proto::WifiClientStats;
using harrowgate::proto::WifiClientThroughputReport;
using proto_test::AllMessageTypes;
using proto_test::Bytes;
using proto_test::ExpectEncodesTo;
using proto_test::Hex;
using proto_test::Populate;
using proto_test::Serialize;
using proto_test::WireFieldNumbers;
using tolvane::ap::logs::ApBeaconAndProbeResponse;
using tolvane::ap::logs::ApRadio;
using tolvane::ap::logs::Report;
using tolvane::tallyrum::taxonomy::TaxonomyClientDevice;
using tolvane::tallyrum::taxonomy::TaxonomySignature;
using tolvane::tallyrum::taxonomy::TaxonomySignatures;

const char* const kReportFiles[] = {
    "report.proto", "signatures.proto", "wifi_client_stats.proto",
    "mesh_stats.proto"};

// Touches one message of each file so that all of them are registered.
std::vector<const FileDescriptor*> ReportFiles() {
  EXPECT_NE(Report::descriptor(), nullptr);
  EXPECT_NE(TaxonomySignatures::descriptor(), nullptr);
  EXPECT_NE(MeshStats::descriptor(), nullptr);
  std::vector<const FileDescriptor*> files;
  for (const char* name : kReportFiles) {
    const FileDescriptor* file =
        DescriptorPool::generated_pool()->FindFileByName(name);
    EXPECT_NE(file, nullptr) << name;
    if (file) files.push_back(file);
  }
  return files;
}

std::unique_ptr<Message> NewMessage(const Descriptor* type) {
  return std::unique_ptr<Message>(
      MessageFactory::generated_factory()->GetPrototype(type)->New());
}

std::vector<std::string> TopLevelNames(const FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) {
    names.push_back(file->message_type(i)->name());
  }
  for (int i = 0; i < file->enum_type_count(); ++i) {
    names.push_back("enum " + file->enum_type(i)->name());
  }
  return names;
}

int EnumCount(const FileDescriptor* file) {
  int count = file->enum_type_count();
  for (const Descriptor* message : AllMessageTypes(file)) {
    count += message->enum_type_count();
  }
  return count;
}

TEST(ReportSchemaTest, FilesPackagesAndMessageOrder) {
  const struct {
    const char* file;
    const char* package;
    std::vector<std::string> dependencies;
    std::vector<std::string> top_level;
    int message_count;
    int enum_count;
  } kCases[] = {
      {"report.proto",
       "tolvane.ap.logs",
       {},
       {"Report", "ErrorDetail", "AccessPointId", "BasicServiceSetId",
        "NetworkId", "ApRadio", "ChannelRecommendation",
        "AutomaticChannelSelectionReport", "ChannelSurveyReport",
        "Ieee80211Channel", "SignalStrength", "ObservationTime",
        "ApBeaconAndProbeResponse", "RadioId", "OperatingNetworkReport"},
       19,
       9},
      {"signatures.proto",
       "tolvane.tallyrum.taxonomy",
       {},
       {"TaxonomySignatures", "TaxonomyClientDevice", "TaxonomySignature"},
       3,
       0},
      {"wifi_client_stats.proto",
       "harrowgate.proto",
       {},
       {"DataRateReport", "GenericWifiClientStats",
        "WifiClientThroughputReport", "McsHistogramStats", "WifiClientStats",
        "enum WifiInterface"},
       6,
       3},
      {"mesh_stats.proto",
       "harrowgate.proto",
       {"wifi_client_stats.proto"},
       {"MeshStats", "enum PortName", "enum PortState"},
       7,
       2},
  };
  ReportFiles();
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.file);
    const FileDescriptor* file =
        DescriptorPool::generated_pool()->FindFileByName(test.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), test.package);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    std::vector<std::string> dependencies;
    for (int i = 0; i < file->dependency_count(); ++i) {
      dependencies.push_back(file->dependency(i)->name());
    }
    EXPECT_EQ(dependencies, test.dependencies);
    EXPECT_EQ(TopLevelNames(file), test.top_level);
    EXPECT_EQ(static_cast<int>(AllMessageTypes(file).size()),
              test.message_count);
    EXPECT_EQ(EnumCount(file), test.enum_count);
    EXPECT_EQ(file->extension_count(), 0);
  }

  // Nested messages in their declared order.
  auto nested = [](const Descriptor* d) {
    std::vector<std::string> names;
    for (int i = 0; i < d->nested_type_count(); ++i) {
      names.push_back(d->nested_type(i)->name());
    }
    return names;
  };
  EXPECT_EQ(nested(ApBeaconAndProbeResponse::descriptor()),
            (std::vector<std::string>{"SupportedDataRate",
                                      "HighThroughputCapabilities",
                                      "VeryHighThroughputCapabilities"}));
  EXPECT_EQ(nested(ApBeaconAndProbeResponse::VeryHighThroughputCapabilities::
                       descriptor()),
            (std::vector<std::string>{
                "VeryHighThroughputModulationAndCodingScheme"}));
  EXPECT_EQ(
      nested(MeshStats::descriptor()),
      (std::vector<std::string>{"MeshPeerStats", "MeshRoutingTableEntry",
                                "MeshProxyTableEntry", "BridgeStpStats"}));
  EXPECT_EQ(nested(MeshStats::BridgeStpStats::descriptor()),
            (std::vector<std::string>{"BridgePortStatsEntry",
                                      "ForwardingTableEntry"}));

  // The full names that make up the upload type URLs.
  EXPECT_EQ(Report::descriptor()->full_name(), "tolvane.ap.logs.Report");
  EXPECT_EQ(TaxonomySignatures::descriptor()->full_name(),
            "tolvane.tallyrum.taxonomy.TaxonomySignatures");
  EXPECT_EQ(WifiClientStats::descriptor()->full_name(),
            "harrowgate.proto.WifiClientStats");
  EXPECT_EQ(MeshStats::descriptor()->full_name(), "harrowgate.proto.MeshStats");

  // Mesh peers reuse the client statistics types themselves.
  EXPECT_EQ(MeshStats::MeshPeerStats::descriptor()
                ->FindFieldByName("generic_wifi_stats")
                ->message_type(),
            GenericWifiClientStats::descriptor());
  EXPECT_EQ(
      MeshStats::descriptor()->FindFieldByName("mesh_interface")->enum_type(),
      harrowgate::proto::WifiInterface_descriptor());
}

TEST(ReportSchemaTest, FieldRules) {
  std::set<std::string> required;
  std::set<std::string> deprecated;
  for (const FileDescriptor* file : ReportFiles()) {
    for (const Descriptor* message : AllMessageTypes(file)) {
      for (int i = 0; i < message->field_count(); ++i) {
        const FieldDescriptor* field = message->field(i);
        SCOPED_TRACE(field->full_name());
        EXPECT_FALSE(field->has_default_value());
        EXPECT_FALSE(field->is_packed());
        if (field->is_required()) required.insert(field->full_name());
        if (field->options().deprecated()) {
          deprecated.insert(field->full_name());
        }
      }
    }
  }
  EXPECT_EQ(required,
            (std::set<std::string>{
                "tolvane.tallyrum.taxonomy.TaxonomyClientDevice.shmac",
                "tolvane.tallyrum.taxonomy.TaxonomySignature."
                "signature_hash",
                "tolvane.tallyrum.taxonomy.TaxonomySignature."
                "signature_type",
                "tolvane.tallyrum.taxonomy.TaxonomySignature."
                "signature",
            }));
  EXPECT_EQ(deprecated,
            (std::set<std::string>{
                "tolvane.ap.logs.Report.ap_beacon_and_probe_responses",
                "tolvane.ap.logs.Report.acs_reports",
                "tolvane.ap.logs.Report.channel_recommendations",
                "tolvane.ap.logs.ChannelRecommendation.radio",
                "tolvane.ap.logs.AutomaticChannelSelectionReport.radio",
                "tolvane.ap.logs.AutomaticChannelSelectionReport."
                "channel_survey_reports",
                "tolvane.ap.logs.ApBeaconAndProbeResponse.reporting_radio",
            }));

  // Every enumeration of the scan report has a 0 named *_UNSPECIFIED.
  for (const Descriptor* message :
       AllMessageTypes(Report::descriptor()->file())) {
    for (int i = 0; i < message->enum_type_count(); ++i) {
      const auto* zero = message->enum_type(i)->FindValueByNumber(0);
      ASSERT_NE(zero, nullptr) << message->enum_type(i)->full_name();
      EXPECT_NE(zero->name().find("_UNSPECIFIED"), std::string::npos)
          << zero->full_name();
    }
  }
}

TEST(ReportSchemaTest, EnumerationRanges) {
  EXPECT_TRUE(harrowgate::proto::WifiInterface_IsValid(7));
  EXPECT_FALSE(harrowgate::proto::WifiInterface_IsValid(8));
  EXPECT_EQ(
      harrowgate::proto::WifiInterface_Name(harrowgate::proto::MESH_5000MHZ),
      "MESH_5000MHZ");
  EXPECT_FALSE(DataRateReport::OperatingMode_IsValid(5));
  EXPECT_EQ(DataRateReport::OperatingMode_MAX, DataRateReport::HT_OR_VHT);
  EXPECT_FALSE(WifiClientThroughputReport::ThroughputTestType_IsValid(2));
  EXPECT_EQ(WifiClientThroughputReport::ThroughputTestType_Name(
                WifiClientThroughputReport::UKNOWN_THROUGHPUT_TEST),
            "UKNOWN_THROUGHPUT_TEST");
  EXPECT_FALSE(harrowgate::proto::PortName_IsValid(4));
  EXPECT_EQ(harrowgate::proto::PortState_MAX, harrowgate::proto::BLOCKING);
  EXPECT_EQ(harrowgate::proto::FORWARDING, 4);
  EXPECT_FALSE(harrowgate::proto::PortState_IsValid(6));

  // Bit n of the Capability Information field is value n + 1.
  EXPECT_EQ(ApBeaconAndProbeResponse::ESS, 1);
  EXPECT_EQ(ApBeaconAndProbeResponse::PRIVACY, 5);
  EXPECT_EQ(ApBeaconAndProbeResponse::SHORT_SLOT_TIME, 11);
  EXPECT_EQ(ApBeaconAndProbeResponse::ApCapability_MAX,
            ApBeaconAndProbeResponse::IMMEDIATE_BLOCK_ACK);
  EXPECT_EQ(ApBeaconAndProbeResponse::IMMEDIATE_BLOCK_ACK, 16);
  using Scheme = ApBeaconAndProbeResponse::VeryHighThroughputCapabilities::
      VeryHighThroughputModulationAndCodingScheme;
  EXPECT_EQ(Scheme::MCS_0_9, 4);
  EXPECT_FALSE(Scheme::SupportedMcsIndices_IsValid(5));
  EXPECT_EQ(tolvane::ap::logs::Ieee80211Channel::WIDTH_80_PLUS_80_MHZ, 4);
  EXPECT_EQ(tolvane::ap::logs::ObservationTime::LOCAL_RTC, 3);
  EXPECT_EQ(tolvane::ap::logs::SignalStrength::DB_UNKNOWN_REFERENCE, 1);
  EXPECT_EQ(ApRadio::RADIO_AUX, 3);
}

TEST(ReportSchemaTest, HistogramCountersAreSetByName) {
  const char* const kCounters[] = {
      "tx_success_bytes_per_rate", "tx_success_packets_per_rate",
      "tx_retry_bytes_per_rate",   "tx_retry_packets_per_rate",
      "tx_failed_bytes_per_rate",  "tx_failed_packets_per_rate",
      "rx_success_bytes_per_rate", "rx_success_packets_per_rate"};
  McsHistogramStats stats;
  int64_t value = 1;
  for (const char* name : kCounters) {
    SCOPED_TRACE(name);
    const FieldDescriptor* field =
        McsHistogramStats::descriptor()->FindFieldByName(name);
    ASSERT_NE(field, nullptr);
    ASSERT_EQ(field->cpp_type(), FieldDescriptor::CPPTYPE_INT64);
    stats.GetReflection()->SetInt64(&stats, field, value++);
  }
  EXPECT_EQ(stats.tx_success_bytes_per_rate(), 1);
  EXPECT_EQ(stats.rx_success_packets_per_rate(), 8);
  EXPECT_EQ(WireFieldNumbers(Serialize(stats)),
            (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));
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

template <typename T>
std::function<std::unique_ptr<Message>()> Empty() {
  return [] { return std::make_unique<T>(); };
}

TEST(ReportEncodingTest, GoldenBytes) {
  using tolvane::ap::logs::ChannelSurveyReport;
  using tolvane::ap::logs::Ieee80211Channel;
  using tolvane::ap::logs::SignalStrength;
  const GoldenCase kCases[] = {
      {"empty scan report", Empty<Report>(), ""},
      {"empty signatures", Empty<TaxonomySignatures>(), ""},
      {"empty client statistics", Empty<WifiClientStats>(), ""},
      {"empty mesh statistics", Empty<MeshStats>(), ""},
      {"report in number order", Build<Report>([](Report* r) {
         r->set_software_version("v");
         r->add_reporting_radios()->set_identifier(ApRadio::RADIO_AUX);
         r->add_operating_network_reports();
       }),
       "1A 02 10 03  22 00  3A 01 76"},
      {"capabilities one tag per value",
       Build<ApBeaconAndProbeResponse>([](ApBeaconAndProbeResponse* b) {
         b->add_ap_capabilities(ApBeaconAndProbeResponse::ESS);
         b->add_ap_capabilities(ApBeaconAndProbeResponse::PRIVACY);
         b->add_ap_capabilities(ApBeaconAndProbeResponse::SHORT_SLOT_TIME);
       }),
       "50 01 50 05 50 0B"},
      {"beacon fields",
       Build<ApBeaconAndProbeResponse>([](ApBeaconAndProbeResponse* b) {
         b->mutable_bss_id()->set_bssid_hash("h");
         auto* rate = b->add_supported_data_rates();
         rate->set_rate_mbps(1.0);
         rate->set_required_for_association(true);
         b->mutable_signal_strength()->set_value(-56.5);
         b->mutable_signal_strength()->set_units(
             SignalStrength::DB_UNKNOWN_REFERENCE);
         b->mutable_channel()->set_ht_capab(Ieee80211Channel::HT40_PLUS);
         b->set_time_synchronization_function(1);
         b->mutable_high_throughput_capabilities()
             ->add_supported_rx_mcs_indices(0);
         b->mutable_high_throughput_capabilities()
             ->add_supported_rx_mcs_indices(7);
       }),
       "20 01  2A 02 10 03  "
       "32 0B 09 00 00 00 00 00 40 4C C0 10 01  "
       "3A 0B 09 00 00 00 00 00 00 F0 3F 10 01  "
       "42 04 08 00 08 07  5A 03 0A 01 68"},
      {"survey durations",
       Build<ChannelSurveyReport>([](ChannelSurveyReport* s) {
         s->set_ext_channel_busy_duration_millis(0);
         s->set_measurement_duration_millis(100);
         s->mutable_channel()->set_channel(36);
       }),
       "12 02 08 24  20 64  40 00"},
      {"signature fields in number order, not declaration order",
       Build<TaxonomySignature>([](TaxonomySignature* s) {
         s->set_signature_hash("H");
         s->set_signature_type("wifi");
         s->set_signature("T");
       }),
       "0A 01 48  12 01 54  1A 04 77 69 66 69"},
      {"device with its wifi signature",
       Build<TaxonomySignatures>([](TaxonomySignatures* s) {
         auto* device = s->add_devices();
         device->set_shmac("S");
         auto* signature = device->add_signatures();
         signature->set_signature_hash("H");
         signature->set_signature_type("wifi");
         signature->set_signature("T");
       }),
       "0A 11 0A 01 53 12 0C 0A 01 48 12 01 54 1A 04 77 69 66 69"},
      {"unsigned signal byte in zig-zag form",
       Build<GenericWifiClientStats>([](GenericWifiClientStats* s) {
         s->set_signal_strength_in_dbm(200);
       }),
       "38 90 03"},
      {"negative signal in zig-zag form",
       Build<GenericWifiClientStats>([](GenericWifiClientStats* s) {
         s->set_signal_strength_in_dbm(-56);
       }),
       "38 6F"},
      {"counters widened to 64 bits",
       Build<GenericWifiClientStats>([](GenericWifiClientStats* s) {
         s->set_tx_packets(4294967295);
         s->set_tx_bytes(int64_t{1} << 33);
         s->set_average_signal_strength_in_dbm(1);
         s->set_is_tdls_peer(false);
       }),
       "08 80 80 80 80 20  18 FF FF FF FF 0F  40 02  80 01 00"},
      {"explicit short guard interval is written",
       Build<DataRateReport>(
           [](DataRateReport* r) { r->set_is_long_guard_interval(false); }),
       "18 00"},
      {"throughput samples one tag per value",
       Build<WifiClientThroughputReport>([](WifiClientThroughputReport* t) {
         t->add_power_save_state(0);
         t->add_power_save_state(2);
         t->add_per_sample_throughput_in_bps(100);
         t->add_per_sample_throughput_in_bps(300);
         t->set_average_throughput_in_bps_all_samples(200);
       }),
       "30 00 30 02  38 64 38 AC 02  40 C8 01"},
      {"client statistics", Build<WifiClientStats>([](WifiClientStats* w) {
         w->set_wlan_interface(harrowgate::proto::GUEST_5000MHZ);
         auto* client = w->add_client_stats();
         client->set_shmac("S");
         client->mutable_throughput()->set_duration_in_milliseconds(1000);
       }),
       "08 06  12 08 0A 01 53 22 03 08 E8 07"},
      {"mesh root flag",
       Build<MeshStats>([](MeshStats* m) { m->set_is_groot(true); }), "20 01"},
      {"mesh statistics", Build<MeshStats>([](MeshStats* m) {
         auto* stp = m->mutable_stp_stats();
         stp->set_backhaul_port(harrowgate::proto::WAN0_PORT);
         stp->set_total_backhaul_changes(0);
         auto* port = stp->add_bridge_port_stats_entry();
         port->set_port_state(harrowgate::proto::FORWARDING);
         port->set_port_id(2);
         m->set_mesh_interface(harrowgate::proto::MESH_5000MHZ);
         m->add_mesh_peer_stats()->set_peer_id(65535);
       }),
       "10 07  2A 04 20 FF FF 03  "
       "42 0A 2A 04 10 04 18 02 38 01 40 00"},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    ExpectEncodesTo(*test.build(), test.hex);
  }
}

TEST(ReportEncodingTest, FullyPopulatedMessagesAreWrittenInFieldNumberOrder) {
  for (const FileDescriptor* file : ReportFiles()) {
    for (const Descriptor* type : AllMessageTypes(file)) {
      SCOPED_TRACE(type->full_name());
      std::unique_ptr<Message> message = NewMessage(type);
      Populate(message.get());
      std::vector<int> numbers = WireFieldNumbers(Serialize(*message));
      ASSERT_FALSE(numbers.empty());
      EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
      EXPECT_EQ(std::set<int>(numbers.begin(), numbers.end()).size(),
                static_cast<size_t>(type->field_count()));
    }
  }
}

struct RetentionCase {
  const char* name;
  const Descriptor* type;
  const char* hex;
  // The field that must read as unset, if any.
  const char* unset_field;
};

TEST(ReportEncodingTest, UnknownFieldsAndEnumValuesSurviveARewrite) {
  using tolvane::ap::logs::Ieee80211Channel;
  const RetentionCase kCases[] = {
      {"scan report field of a newer version", Report::descriptor(),
       "3A 01 76  48 01", nullptr},
      {"unknown capability bit", ApBeaconAndProbeResponse::descriptor(),
       "50 01 50 05 50 11", nullptr},
      {"unknown radio designation", ApRadio::descriptor(), "10 04",
       "identifier"},
      {"unknown channel width", Ieee80211Channel::descriptor(), "08 24 18 05",
       "vht_oper_chwidth"},
      {"unknown fields deep in a scan report", Report::descriptor(),
       // reporting_radios { ap_beacon_and_probe_responses {
       //   channel { field 9 } } }
       "1A 06 22 04 2A 02 48 01", nullptr},
      {"signature field of a newer version", TaxonomySignature::descriptor(),
       "0A 01 48 12 01 54 1A 01 77 20 01", nullptr},
      {"unknown wlan interface", WifiClientStats::descriptor(), "08 08",
       "wlan_interface"},
      {"unknown operating mode", DataRateReport::descriptor(), "30 05",
       "legacy_ht_vht"},
      {"unknown test type", WifiClientThroughputReport::descriptor(), "28 02",
       "test_type"},
      {"client statistics field of a newer version",
       GenericWifiClientStats::descriptor(), "08 01  88 01 05", nullptr},
      {"unknown backhaul port", MeshStats::BridgeStpStats::descriptor(),
       "38 04", "backhaul_port"},
      {"unknown port name",
       MeshStats::BridgeStpStats::BridgePortStatsEntry::descriptor(), "08 04",
       "port_name"},
      {"unknown port state",
       MeshStats::BridgeStpStats::BridgePortStatsEntry::descriptor(), "10 06",
       "port_state"},
      {"nested unknown enum in mesh statistics", MeshStats::descriptor(),
       "20 01  42 02 38 09", nullptr},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    const std::string input = Bytes(test.hex);
    std::unique_ptr<Message> message = NewMessage(test.type);
    ASSERT_TRUE(message->ParseFromString(input));
    if (test.unset_field) {
      // The value is kept among the unknown fields, not in the field.
      EXPECT_FALSE(
          message->GetReflection()->GetUnknownFields(*message).empty());
      const FieldDescriptor* field =
          test.type->FindFieldByName(test.unset_field);
      ASSERT_NE(field, nullptr);
      EXPECT_FALSE(message->GetReflection()->HasField(*message, field));
      EXPECT_EQ(message->GetReflection()->GetEnumValue(*message, field), 0);
    }
    EXPECT_EQ(Hex(Serialize(*message)), Hex(input));

    std::unique_ptr<Message> copy(message->New());
    copy->CopyFrom(*message);
    EXPECT_EQ(Hex(Serialize(*copy)), Hex(input));
  }
}

TEST(ReportEncodingTest, RepeatedValuesAlsoParseInPackedForm) {
  {
    ApBeaconAndProbeResponse beacon;
    ASSERT_TRUE(beacon.ParseFromString(Bytes("52 03 01 05 0B")));
    ASSERT_EQ(beacon.ap_capabilities_size(), 3);
    EXPECT_EQ(beacon.ap_capabilities(2),
              ApBeaconAndProbeResponse::SHORT_SLOT_TIME);
    EXPECT_EQ(Hex(Serialize(beacon)), "50 01 50 05 50 0B");
  }
  {
    // Mixed with the unpacked form, in order of appearance.
    WifiClientThroughputReport report;
    ASSERT_TRUE(report.ParseFromString(
        Bytes("32 02 00 01  30 02  3A 03 64 AC 02  38 32")));
    EXPECT_EQ(std::vector<int>(report.power_save_state().begin(),
                               report.power_save_state().end()),
              (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(
        std::vector<int64_t>(report.per_sample_throughput_in_bps().begin(),
                             report.per_sample_throughput_in_bps().end()),
        (std::vector<int64_t>{100, 300, 50}));
    EXPECT_EQ(Hex(Serialize(report)),
              Hex(Bytes("30 00 30 01 30 02  38 64 38 AC 02 38 32")));
  }
  {
    tolvane::ap::logs::ApBeaconAndProbeResponse_HighThroughputCapabilities ht;
    ASSERT_TRUE(ht.ParseFromString(Bytes("0A 02 00 4C")));
    EXPECT_EQ(ht.supported_rx_mcs_indices(1), 76);
    EXPECT_EQ(Hex(Serialize(ht)), "08 00 08 4C");
  }
}

TEST(TaxonomySignaturesTest, RequiredFields) {
  TaxonomySignature complete;
  complete.set_signature_hash("H");
  complete.set_signature_type("dhcp");
  complete.set_signature("1,3,6");
  EXPECT_TRUE(complete.IsInitialized());

  TaxonomySignatures signatures;
  EXPECT_TRUE(signatures.IsInitialized());
  TaxonomyClientDevice* device = signatures.add_devices();
  EXPECT_FALSE(signatures.IsInitialized());
  device->set_shmac("S");
  EXPECT_TRUE(signatures.IsInitialized());
  TaxonomySignature* signature = device->add_signatures();
  signature->set_signature_hash("H");
  signature->set_signature("T");
  EXPECT_FALSE(signatures.IsInitialized());
  EXPECT_EQ(signatures.InitializationErrorString(),
            "devices[0].signatures[0].signature_type");
  signature->set_signature_type("wifi");
  EXPECT_TRUE(signatures.IsInitialized());

  const struct {
    const char* name;
    const Descriptor* type;
    const char* hex;
  } kIncomplete[] = {
      {"signature without its type", TaxonomySignature::descriptor(),
       "0A 01 48 12 01 54"},
      {"signature without its hash", TaxonomySignature::descriptor(),
       "12 01 54 1A 04 77 69 66 69"},
      {"device without shmac", TaxonomyClientDevice::descriptor(), ""},
      {"device with an incomplete signature",
       TaxonomyClientDevice::descriptor(), "0A 01 53 12 03 0A 01 48"},
      {"signatures with a device without shmac",
       TaxonomySignatures::descriptor(), "0A 00"},
  };
  for (const auto& test : kIncomplete) {
    SCOPED_TRACE(test.name);
    const std::string input = Bytes(test.hex);
    std::unique_ptr<Message> message = NewMessage(test.type);
    EXPECT_FALSE(message->ParseFromString(input));
    // A partial parse keeps what was there.
    std::unique_ptr<Message> partial = NewMessage(test.type);
    ASSERT_TRUE(partial->ParsePartialFromString(input));
    EXPECT_FALSE(partial->IsInitialized());
    std::string rewritten;
    ASSERT_TRUE(partial->SerializePartialToString(&rewritten));
    EXPECT_EQ(Hex(rewritten), Hex(input));
  }
}

TEST(ReportTextFormatTest, FullyPopulatedMessagesRoundTrip) {
  for (const FileDescriptor* file : ReportFiles()) {
    for (const Descriptor* type : AllMessageTypes(file)) {
      SCOPED_TRACE(type->full_name());
      std::unique_ptr<Message> message = NewMessage(type);
      Populate(message.get());
      EXPECT_TRUE(message->IsInitialized());

      std::string text;
      ASSERT_TRUE(TextFormat::PrintToString(*message, &text));
      std::unique_ptr<Message> parsed(message->New());
      {
        // Deprecated fields are set on purpose here.
        google::protobuf::LogSilencer silence_deprecation_warnings;
        ASSERT_TRUE(TextFormat::ParseFromString(text, parsed.get())) << text;
      }
      EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *message)) << text;
      EXPECT_EQ(Serialize(*parsed), Serialize(*message));
    }
  }
}

TEST(ReportTextFormatTest, ReadsAndPrintsByFieldName) {
  MeshStats stats;
  ASSERT_TRUE(TextFormat::ParseFromString(R"(
    mesh_interface: MESH_5000MHZ
    is_groot: false
    stp_stats {
      backhaul_port: MESH_5000MHZ_PORT
      bridge_port_stats_entry { port_name: LAN0_PORT port_state: BLOCKING }
    }
    mesh_peer_stats {
      shmac: "AB"
      generic_wifi_stats {
        signal_strength_in_dbm: 200
        last_tx_packet_datarate { legacy_ht_vht: VHT bandwidth_mhz: 80 }
      }
    }
  )",
                                          &stats));
  EXPECT_EQ(stats.mesh_interface(), harrowgate::proto::MESH_5000MHZ);
  EXPECT_TRUE(stats.has_is_groot());
  EXPECT_EQ(stats.stp_stats().backhaul_port(),
            harrowgate::proto::MESH_5000MHZ_PORT);
  EXPECT_EQ(stats.stp_stats().bridge_port_stats_entry(0).port_state(),
            harrowgate::proto::BLOCKING);
  const GenericWifiClientStats& peer =
      stats.mesh_peer_stats(0).generic_wifi_stats();
  EXPECT_EQ(peer.signal_strength_in_dbm(), 200);
  EXPECT_EQ(peer.last_tx_packet_datarate().legacy_ht_vht(),
            DataRateReport::VHT);

  std::string printed = stats.ShortDebugString();
  EXPECT_NE(printed.find("mesh_interface: MESH_5000MHZ"), std::string::npos)
      << printed;
  EXPECT_LT(printed.find("is_groot"), printed.find("mesh_peer_stats"));
  EXPECT_LT(printed.find("mesh_peer_stats"), printed.find("stp_stats"));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
