// Feeds ARP packets as any device on the LAN can send them to the parser
// and to the monitor's handling of a probe's answers. A packet that parses
// formats back to its first 28 bytes (nothing the parser accepts is
// changed on the way); the monitor marks the sender connected with the
// packet's sender address, and only a six-byte sender makes a record, one
// per sender, within the map's bound.
//
// Input: one byte, the length of the link-layer source address (0 to 8;
// its bytes follow), then the ARP packet with whatever trails it.

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "ap-daemons/monitor/mutable_station_map.h"
#include "ap-daemons/monitor/plugins/client_connectivity_plugin.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/common/mac_address.h"
#include "ap/proto/storage.pb.h"
#include "fuzz/exit_temp_dir.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_logging.h"
#include "platform/base/test_message_loop.h"
#include "platform/kestro/arp_packet.h"
#include "platform/kestro/byte_string.h"

namespace {

using fuzzing::Check;

struct Fixture {
  Fixture() {
    fuzzing::QuietLogging();
    map = quorvane::ap::CreateTestStationMap(&monitor, dir.path(),
                                             loop.test_clock());
    monitor.set_station_map(map.get());
    plugin = std::make_unique<quorvane::ap::ClientConnectivityPlugin>(
        std::set<std::string>{"br-lan"}, loop.test_clock());
    plugin->Initialize(&monitor);
  }

  size_t StationCount() const {
    size_t count = 0;
    static_cast<const quorvane::ap::StationMap*>(map.get())->ForEachStation(
        [&count](const quorvane::ap::Station&) { ++count; });
    return count;
  }

  fuzzing::ExitTempDir dir;
  base::TestMessageLoop loop;
  quorvane::ap::TestMonitor monitor;
  std::unique_ptr<quorvane::ap::MutableStationMap> map;
  std::unique_ptr<quorvane::ap::ClientConnectivityPlugin> plugin;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;
  if (size < 1) return 0;
  const size_t sender_length = std::min<size_t>(data[0] % 9, size - 1);
  const kestro::ByteString sender(data + 1, sender_length);
  const kestro::ByteString bytes(data + 1 + sender_length,
                                 size - 1 - sender_length);

  kestro::ArpPacket packet;
  if (!packet.Parse(bytes)) {
    Check(bytes.GetLength() < kestro::ArpPacket::kLength ||
          memcmp(bytes.GetConstData(), "\x00\x01\x08\x00\x06\x04", 6) != 0 ||
          (bytes.GetConstData()[6] != 0 ||
           (bytes.GetConstData()[7] != 1 && bytes.GetConstData()[7] != 2)));
    return 0;
  }
  kestro::ByteString formatted;
  Check(packet.Format(&formatted));
  Check(formatted.GetLength() == kestro::ArpPacket::kLength &&
        memcmp(formatted.GetConstData(), bytes.GetConstData(),
               kestro::ArpPacket::kLength) == 0);
  Check(packet.sender_ip_address().family() == kestro::IPAddress::kFamilyIPv4);

  const size_t before = fixture->StationCount();
  const bool known =
      sender.GetLength() == kestro::kMacLength &&
      fixture->map->FindStation(quorvane::ap::MacAddress(sender)) != nullptr;
  fixture->plugin->HandleArpPacket(packet, sender);
  const size_t after = fixture->StationCount();
  if (sender.GetLength() != kestro::kMacLength) {
    Check(after == before);
    return 0;
  }
  // One record per sender, and never more than the map's bound.
  Check(after == (known ? before : before + 1) ||
        (!known && before == quorvane::ap::MutableStationMap::kMaxStations &&
         after == before));
  const quorvane::ap::Station* station =
      fixture->map->FindStation(quorvane::ap::MacAddress(sender));
  Check(station && station->connected());
  Check(station->ip_addresses_size() == 1 &&
        station->ip_addresses(0) == packet.sender_ip_address().ToString());
  return 0;
}
