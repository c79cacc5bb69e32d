#include "ap-daemons/monitor/parsers/mesh_stats_parser.h"

#include <limits>

#include "ap/common/interface_names.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {

namespace {

using harrowgate::proto::MeshStats;

constexpr size_t kForwardingRecordLength = 16;
constexpr size_t kForwardingPortOffset = 6;
constexpr size_t kForwardingIsLocalOffset = 7;

bool ReadTrimmed(const std::string& path, std::string* text) {
  std::string contents;
  if (!base::ReadFileToString(base::FilePath(path), &contents)) return false;
  *text = std::string(base::TrimWhitespaceASCII(contents));
  return true;
}

// Digits only: the kernel writes no sign.
bool ParseDecimalUint32(std::string_view text, uint32_t* value) {
  if (text.empty() || !base::IsAsciiDigit(text[0])) return false;
  unsigned parsed = 0;
  if (!base::StringToUint(text, &parsed)) return false;
  *value = parsed;
  return true;
}

bool ParseDecimalUint64(std::string_view text, uint64_t* value) {
  if (text.empty() || !base::IsAsciiDigit(text[0])) return false;
  return base::StringToUint64(text, value);
}

harrowgate::proto::PortState PortStateFromKernel(uint32_t state) {
  switch (state) {
    case 0:
      return harrowgate::proto::DISABLED;
    case 1:
      return harrowgate::proto::LISTENING;
    case 2:
      return harrowgate::proto::LEARNING;
    case 3:
      return harrowgate::proto::FORWARDING;
    case 4:
      return harrowgate::proto::BLOCKING;
    default:
      return harrowgate::proto::UNKNOWN_STATE;
  }
}

}  // namespace

bool ReadUintFromFile(const std::string& path, uint32_t* value) {
  std::string text;
  return ReadTrimmed(path, &text) && ParseDecimalUint32(text, value);
}

bool ReadUintFromFile(const std::string& path, int32_t* value) {
  uint32_t parsed = 0;
  if (!ReadUintFromFile(path, &parsed) ||
      parsed > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return false;
  }
  *value = static_cast<int32_t>(parsed);
  return true;
}

bool ReadHexUintFromFile(const std::string& path, uint32_t* value) {
  std::string text;
  uint64_t parsed = 0;
  if (!ReadTrimmed(path, &text) || !base::HexStringToUInt64(text, &parsed) ||
      parsed > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  *value = static_cast<uint32_t>(parsed);
  return true;
}

bool ReadBoolFromFile(const std::string& path, bool* value) {
  uint32_t parsed = 0;
  if (!ReadUintFromFile(path, &parsed)) return false;
  *value = parsed != 0;
  return true;
}

bool ReadMacAddressFromFile(const std::string& path, MacAddress* mac_address) {
  std::string text;
  MacAddress parsed;
  if (!ReadTrimmed(path, &text) ||
      !MacAddress::ParseFromString(text, &parsed)) {
    return false;
  }
  *mac_address = parsed;
  return true;
}

bool ReadLinkMetricFromFile(const std::string& path,
                            MeshStats::MeshPeerStats* peer) {
  uint32_t metric = 0;
  if (!ReadUintFromFile(path, &metric)) return false;
  peer->set_link_metric(static_cast<int32_t>(metric));
  return true;
}

bool ReadPortStateFromFile(
    const std::string& path,
    MeshStats::BridgeStpStats::BridgePortStatsEntry* entry) {
  uint32_t state = 0;
  if (!ReadUintFromFile(path, &state)) return false;
  entry->set_port_state(PortStateFromKernel(state));
  return true;
}

bool ParseMeshPathStats(const std::string& path,
                        MeshStats::MeshRoutingTableEntry* entry) {
  std::string contents;
  if (!base::ReadFileToString(base::FilePath(path), &contents)) return false;
  return ParseMeshPathStatsText(contents, path, entry);
}

bool ParseMeshPathStatsText(std::string_view text, const std::string& path,
                            MeshStats::MeshRoutingTableEntry* entry) {
  bool any = false;
  for (std::string_view line : base::SplitStringPiece(
           text, "\n", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY)) {
    std::vector<std::string_view> pieces = base::SplitStringPiece(
        line, ":", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
    if (pieces.size() != 2) {
      LOG(ERROR) << "Unexpected number of delimiters in " << line << " "
                 << path;
      continue;
    }
    const std::string_view key = pieces[0];
    const std::string_view value = pieces[1];
    uint32_t number = 0;
    if (key == "avg queue depth") {
      if (!ParseDecimalUint32(value, &number)) continue;
      entry->set_average_queue_depth(static_cast<int32_t>(number));
    } else if (key == "hop count") {
      if (!ParseDecimalUint32(value, &number)) continue;
      entry->set_hop_count(static_cast<int32_t>(number));
    } else if (key == "path change count") {
      if (!ParseDecimalUint32(value, &number)) continue;
      entry->set_path_change_count(static_cast<int32_t>(number));
    } else if (key == "sample size") {
      uint64_t samples = 0;
      if (!ParseDecimalUint64(value, &samples)) continue;
      entry->set_number_of_samples(static_cast<int64_t>(samples));
    } else {
      continue;
    }
    any = true;
  }
  return any;
}

bool ParseBridgeForwardingTable(const std::string& path,
                                std::vector<BridgeForwardingEntry>* entries) {
  std::string contents;
  if (!base::ReadFileToString(base::FilePath(path), &contents)) return false;
  return ParseBridgeForwardingTableBytes(contents, entries);
}

bool ParseBridgeForwardingTableBytes(
    std::string_view bytes, std::vector<BridgeForwardingEntry>* entries) {
  if (bytes.size() % kForwardingRecordLength != 0) return false;
  for (size_t offset = 0; offset < bytes.size();
       offset += kForwardingRecordLength) {
    const std::string_view record =
        bytes.substr(offset, kForwardingRecordLength);
    if (record[kForwardingIsLocalOffset] != 0) continue;
    BridgeForwardingEntry entry;
    entry.mac_address = MacAddress(kestro::ByteString(
        reinterpret_cast<const unsigned char*>(record.data()), 6));
    entry.port_number = static_cast<uint8_t>(record[kForwardingPortOffset]);
    entries->push_back(entry);
  }
  return true;
}

harrowgate::proto::PortName GetPortName(const std::string& interface_name) {
  namespace names = interface_names;
  if (interface_name == names::kWan0) return harrowgate::proto::WAN0_PORT;
  if (interface_name == names::kLan0) return harrowgate::proto::LAN0_PORT;
  if (interface_name == names::kMesh5000Mhz) {
    return harrowgate::proto::MESH_5000MHZ_PORT;
  }
  return harrowgate::proto::UNKNOWN_PORT;
}

}  // namespace ap
}  // namespace quorvane
