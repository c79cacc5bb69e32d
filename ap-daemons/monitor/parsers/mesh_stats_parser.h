// Readers of the small sysfs and debugfs files behind the mesh statistics
// and the bridge's spanning-tree view: single numbers, addresses, a mesh
// destination's path statistics and the bridge forwarding table. Each reads
// its file whole and returns whether it succeeded; on failure the output
// keeps its previous value. Only ParseMeshPathStats logs.

#ifndef AP_DAEMONS_MONITOR_PARSERS_MESH_STATS_PARSER_H_
#define AP_DAEMONS_MONITOR_PARSERS_MESH_STATS_PARSER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ap-daemons/external/mesh_stats.pb.h"
#include "ap/common/mac_address.h"

namespace quorvane {
namespace ap {

// One address the bridge has learnt, and the bridge port it was learnt on.
struct BridgeForwardingEntry {
  MacAddress mac_address;
  uint8_t port_number = 0;
};

// A decimal unsigned 32-bit number, surrounded by nothing but white space.
bool ReadUintFromFile(const std::string& path, uint32_t* value);
// The same number where it fits a signed 32-bit output.
bool ReadUintFromFile(const std::string& path, int32_t* value);
// Hexadecimal, with or without a leading "0x".
bool ReadHexUintFromFile(const std::string& path, uint32_t* value);
// A decimal number; true when it is not 0.
bool ReadBoolFromFile(const std::string& path, bool* value);
bool ReadMacAddressFromFile(const std::string& path, MacAddress* mac_address);
// The peer link's metric from the driver's "mesh_link_metric".
bool ReadLinkMetricFromFile(const std::string& path,
                            harrowgate::proto::MeshStats::MeshPeerStats* peer);
// The kernel's port state (brport/state), shifted so that 0 is unknown.
bool ReadPortStateFromFile(
    const std::string& path,
    harrowgate::proto::MeshStats::BridgeStpStats::BridgePortStatsEntry* entry);

// The "key: value" lines of a destination's "path_stats"; true when at least
// one known key had a value that parsed. |path| only names the file in the
// log lines of ParseMeshPathStatsText.
bool ParseMeshPathStats(
    const std::string& path,
    harrowgate::proto::MeshStats::MeshRoutingTableEntry* entry);
bool ParseMeshPathStatsText(
    std::string_view text, const std::string& path,
    harrowgate::proto::MeshStats::MeshRoutingTableEntry* entry);

// The bridge's "brforward": 16-byte records, of which those for the
// bridge's own addresses are skipped. Fails, appending nothing, when the
// length is not a multiple of 16.
bool ParseBridgeForwardingTable(const std::string& path,
                                std::vector<BridgeForwardingEntry>* entries);
bool ParseBridgeForwardingTableBytes(
    std::string_view bytes, std::vector<BridgeForwardingEntry>* entries);

// The report's name of a bridge port interface.
harrowgate::proto::PortName GetPortName(const std::string& interface_name);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PARSERS_MESH_STATS_PARSER_H_
