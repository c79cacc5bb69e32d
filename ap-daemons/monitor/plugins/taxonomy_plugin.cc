#include "ap-daemons/monitor/plugins/taxonomy_plugin.h"

#include <string>

#include "ap-daemons/external/signatures.pb.h"
#include "ap-daemons/monitor/monitor.h"
#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap/common/encoding.h"
#include "ap/common/mac_address.h"
#include "ap/common/upload_type_url.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

using tolvane::tallyrum::taxonomy::TaxonomyClientDevice;
using tolvane::tallyrum::taxonomy::TaxonomySignatures;

void AddSignature(TaxonomyClientDevice* device, const char* type,
                  const std::string& text) {
  auto* signature = device->add_signatures();
  signature->set_signature_hash(Sha256HexString(text));
  signature->set_signature_type(type);
  signature->set_signature(text);
}

void AddStationSignatures(TaxonomySignatures* message, StationMap* map,
                          const Station& station) {
  if (station.dhcp_options().empty() && station.hostapd_taxonomy().empty()) {
    return;
  }
  MacAddress mac;
  if (!MacAddress::ParseFromString(station.mac_address(), &mac)) return;
  std::string station_id;
  // The map holds its salt for as long as plugins run.
  CHECK(map->GetStationId(mac, &station_id))
      << "No station identifier for " << mac.ToString();
  TaxonomyClientDevice* device = message->add_devices();
  device->set_shmac(station_id);
  if (!station.dhcp_options().empty()) {
    AddSignature(device, "dhcp", station.dhcp_options());
  }
  if (!station.hostapd_taxonomy().empty()) {
    AddSignature(device, "wifi", station.hostapd_taxonomy());
  }
}

}  // namespace

TaxonomyPlugin::TaxonomyPlugin() : PeriodicPlugin(kInterval) {}

TaxonomyPlugin::~TaxonomyPlugin() = default;

void TaxonomyPlugin::Run() {
  TaxonomySignatures message;
  MutableStationMap* map = monitor()->station_map();
  map->StationMap::ForEachStation([&](const Station& station) {
    AddStationSignatures(&message, map, station);
  });
  monitor()->RecordStructuredData(
      UploadTypeUrl(message.GetDescriptor()->full_name()), message);
}

}  // namespace ap
}  // namespace quorvane
