// The emulated node's iw: the few commands a diagnostic report runs, asked
// of the radio every daemon of the node talks to (the nl80211 kernel named
// by AP_FAKE_NETLINK_SOCKET, or the machine's own), printed as iw prints
// them on the device:
//   iw dev
//   iw dev DEVICE station dump
//   iw dev DEVICE mpath dump
//   iw dev DEVICE mpp dump
// A device the radio does not list and the namespace does not have is
// refused as iw refuses it: "command failed: No such device (-19)", exit
// status 237 (the negative errno's low byte).

#include <errno.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/kestro/byte_string.h"
#include "platform/kestro/netlink_manager.h"
#include "platform/kestro/nl80211_message.h"

namespace {

using kestro::AttributeListConstRefPtr;
using kestro::ByteString;
using kestro::NetlinkManager;
using kestro::Nl80211Message;

struct DumpResult {
  std::vector<Nl80211Message> replies;
  int error = 0;  // a positive errno when the request failed
};

DumpResult Dump(base::MessageLoop* loop, NetlinkManager* manager,
                uint8_t command, uint32_t interface_index) {
  Nl80211Message request(command);
  if (interface_index) {
    request.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                               interface_index);
  }
  request.AddFlag(NLM_F_DUMP);
  auto result = std::make_shared<DumpResult>();
  if (!manager->SendNl80211Message(
          &request,
          [result](const Nl80211Message& reply) {
            result->replies.push_back(reply);
          },
          &NetlinkManager::OnAckDoNothing,
          [result, loop](NetlinkManager::AuxiliaryMessageType type,
                         const kestro::NetlinkMessage* raw) {
            if (type == NetlinkManager::kErrorFromKernel && raw) {
              result->error = static_cast<int>(
                  static_cast<const kestro::ErrorAckMessage*>(raw)->error());
            } else if (type == NetlinkManager::kTimeoutWaitingForResponse) {
              result->error = ETIMEDOUT;
            } else if (type != NetlinkManager::kDone) {
              result->error = EPROTO;
            }
            loop->Quit();
          })) {
    result->error = ENOBUFS;
    return *result;
  }
  loop->Run();
  return *result;
}

// iw's line for a failed request; its exit status is the negative errno.
int CommandFailed(int error) {
  fprintf(stderr, "command failed: %s (%d)\n", strerror(error), -error);
  return -error & 0xff;
}

std::string MacText(const ByteString& mac) {
  if (mac.GetLength() != 6) return "(invalid)";
  const unsigned char* b = mac.GetConstData();
  return base::StringPrintf("%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2],
                            b[3], b[4], b[5]);
}

std::string MacAttribute(const Nl80211Message& message, int id) {
  ByteString mac;
  if (!message.const_attributes()->GetRawAttributeValue(id, &mac)) return "";
  return MacText(mac);
}

int ChannelOf(uint32_t mhz) {
  if (mhz == 2484) return 14;
  if (mhz < 2484) return (static_cast<int>(mhz) - 2407) / 5;
  if (mhz >= 4910 && mhz <= 4980) return (static_cast<int>(mhz) - 4000) / 5;
  if (mhz < 5950) return (static_cast<int>(mhz) - 5000) / 5;
  if (mhz <= 45000) return (static_cast<int>(mhz) - 5950) / 5;
  if (mhz >= 58320 && mhz <= 70200)
    return (static_cast<int>(mhz) - 56160) / 2160;
  return 0;
}

const char* InterfaceTypeName(uint32_t type) {
  switch (type) {
    case NL80211_IFTYPE_ADHOC:
      return "IBSS";
    case NL80211_IFTYPE_STATION:
      return "managed";
    case NL80211_IFTYPE_AP:
      return "AP";
    case NL80211_IFTYPE_AP_VLAN:
      return "AP/VLAN";
    case NL80211_IFTYPE_WDS:
      return "WDS";
    case NL80211_IFTYPE_MONITOR:
      return "monitor";
    case NL80211_IFTYPE_MESH_POINT:
      return "mesh point";
    case NL80211_IFTYPE_P2P_CLIENT:
      return "P2P-client";
    case NL80211_IFTYPE_P2P_GO:
      return "P2P-GO";
    case NL80211_IFTYPE_P2P_DEVICE:
      return "P2P-device";
    default:
      return "Unknown mode";
  }
}

const char* ChannelWidthName(uint32_t width) {
  switch (width) {
    case NL80211_CHAN_WIDTH_20_NOHT:
      return "20 MHz (no HT)";
    case NL80211_CHAN_WIDTH_20:
      return "20 MHz";
    case NL80211_CHAN_WIDTH_40:
      return "40 MHz";
    case NL80211_CHAN_WIDTH_80:
      return "80 MHz";
    case NL80211_CHAN_WIDTH_80P80:
      return "80+80 MHz";
    case NL80211_CHAN_WIDTH_160:
      return "160 MHz";
    case NL80211_CHAN_WIDTH_5:
      return "5 MHz";
    case NL80211_CHAN_WIDTH_10:
      return "10 MHz";
    default:
      return "unknown";
  }
}

const char* ChannelTypeName(uint32_t type) {
  switch (type) {
    case NL80211_CHAN_NO_HT:
      return "NO HT";
    case NL80211_CHAN_HT20:
      return "HT20";
    case NL80211_CHAN_HT40MINUS:
      return "HT40-";
    case NL80211_CHAN_HT40PLUS:
      return "HT40+";
    default:
      return "unknown";
  }
}

void PrintInterfaces(const std::vector<Nl80211Message>& interfaces) {
  std::optional<uint32_t> last_wiphy;
  for (const Nl80211Message& interface : interfaces) {
    const kestro::AttributeList* a = interface.const_attributes().get();
    uint32_t value = 0;
    if (a->GetU32AttributeValue(NL80211_ATTR_WIPHY, &value) &&
        last_wiphy != value) {
      printf("phy#%u\n", value);
      last_wiphy = value;
    }
    std::string name;
    if (a->GetStringAttributeValue(NL80211_ATTR_IFNAME, &name)) {
      printf("\tInterface %s\n", name.c_str());
    } else {
      printf("\tUnnamed/non-netdev interface\n");
    }
    if (a->GetU32AttributeValue(NL80211_ATTR_IFINDEX, &value))
      printf("\t\tifindex %u\n", value);
    uint64_t wdev = 0;
    if (a->GetU64AttributeValue(NL80211_ATTR_WDEV, &wdev))
      printf("\t\twdev 0x%llx\n", static_cast<unsigned long long>(wdev));
    const std::string mac = MacAttribute(interface, NL80211_ATTR_MAC);
    if (!mac.empty()) printf("\t\taddr %s\n", mac.c_str());
    ByteString ssid;
    if (a->GetRawAttributeValue(NL80211_ATTR_SSID, &ssid)) {
      // iw escapes what is not printable, and a space at either end.
      std::string text;
      for (size_t i = 0; i < ssid.GetLength(); ++i) {
        const unsigned char c = ssid.GetConstData()[i];
        const bool edge_space =
            c == ' ' && (i == 0 || i + 1 == ssid.GetLength());
        if (c >= 0x20 && c < 0x7f && c != '\\' && !edge_space) {
          text += static_cast<char>(c);
        } else {
          text += base::StringPrintf("\\x%.2x", c);
        }
      }
      printf("\t\tssid %s\n", text.c_str());
    }
    if (a->GetU32AttributeValue(NL80211_ATTR_IFTYPE, &value))
      printf("\t\ttype %s\n", InterfaceTypeName(value));
    uint32_t frequency = 0;
    if (a->GetU32AttributeValue(NL80211_ATTR_WIPHY_FREQ, &frequency)) {
      printf("\t\tchannel %d (%u MHz)", ChannelOf(frequency), frequency);
      if (a->GetU32AttributeValue(NL80211_ATTR_CHANNEL_WIDTH, &value)) {
        printf(", width: %s", ChannelWidthName(value));
        if (a->GetU32AttributeValue(NL80211_ATTR_CENTER_FREQ1, &value))
          printf(", center1: %u MHz", value);
        if (a->GetU32AttributeValue(NL80211_ATTR_CENTER_FREQ2, &value))
          printf(", center2: %u MHz", value);
      } else if (a->GetU32AttributeValue(NL80211_ATTR_WIPHY_CHANNEL_TYPE,
                                         &value)) {
        printf(" %s", ChannelTypeName(value));
      }
      printf("\n");
    }
  }
}

std::string BitrateText(const kestro::AttributeList& rate) {
  uint32_t bitrate = 0;
  uint16_t bitrate16 = 0;
  if (!rate.GetU32AttributeValue(NL80211_RATE_INFO_BITRATE32, &bitrate) &&
      rate.GetU16AttributeValue(NL80211_RATE_INFO_BITRATE, &bitrate16)) {
    bitrate = bitrate16;
  }
  std::string text =
      bitrate ? base::StringPrintf("%u.%u MBit/s", bitrate / 10, bitrate % 10)
              : "(unknown)";
  uint8_t value = 0;
  if (rate.GetU8AttributeValue(NL80211_RATE_INFO_MCS, &value))
    text += base::StringPrintf(" MCS %u", value);
  if (rate.GetU8AttributeValue(NL80211_RATE_INFO_VHT_MCS, &value))
    text += base::StringPrintf(" VHT-MCS %u", value);
  const std::pair<int, const char*> widths[] = {
      {NL80211_RATE_INFO_40_MHZ_WIDTH, " 40MHz"},
      {NL80211_RATE_INFO_80_MHZ_WIDTH, " 80MHz"},
      {NL80211_RATE_INFO_80P80_MHZ_WIDTH, " 80P80MHz"},
      {NL80211_RATE_INFO_160_MHZ_WIDTH, " 160MHz"},
      {NL80211_RATE_INFO_5_MHZ_WIDTH, " 5MHz"},
      {NL80211_RATE_INFO_10_MHZ_WIDTH, " 10MHz"},
  };
  for (const auto& [id, name] : widths) {
    if (rate.IsFlagAttributeTrue(id)) text += name;
  }
  if (rate.IsFlagAttributeTrue(NL80211_RATE_INFO_SHORT_GI)) text += " short GI";
  if (rate.GetU8AttributeValue(NL80211_RATE_INFO_VHT_NSS, &value))
    text += base::StringPrintf(" VHT-NSS %u", value);
  return text;
}

void PrintStations(const std::vector<Nl80211Message>& stations,
                   const std::string& device) {
  for (const Nl80211Message& station : stations) {
    AttributeListConstRefPtr info;
    if (!station.const_attributes()->ConstGetNestedAttributeList(
            NL80211_ATTR_STA_INFO, &info)) {
      fprintf(stderr, "sta stats missing!\n");
      continue;
    }
    printf("Station %s (on %s)",
           MacAttribute(station, NL80211_ATTR_MAC).c_str(), device.c_str());
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    if (info->GetU32AttributeValue(NL80211_STA_INFO_INACTIVE_TIME, &u32))
      printf("\n\tinactive time:\t%u ms", u32);
    if (info->GetU64AttributeValue(NL80211_STA_INFO_RX_BYTES64, &u64))
      printf("\n\trx bytes:\t%llu", static_cast<unsigned long long>(u64));
    else if (info->GetU32AttributeValue(NL80211_STA_INFO_RX_BYTES, &u32))
      printf("\n\trx bytes:\t%u", u32);
    if (info->GetU32AttributeValue(NL80211_STA_INFO_RX_PACKETS, &u32))
      printf("\n\trx packets:\t%u", u32);
    if (info->GetU64AttributeValue(NL80211_STA_INFO_TX_BYTES64, &u64))
      printf("\n\ttx bytes:\t%llu", static_cast<unsigned long long>(u64));
    else if (info->GetU32AttributeValue(NL80211_STA_INFO_TX_BYTES, &u32))
      printf("\n\ttx bytes:\t%u", u32);
    if (info->GetU32AttributeValue(NL80211_STA_INFO_TX_PACKETS, &u32))
      printf("\n\ttx packets:\t%u", u32);
    if (info->GetU32AttributeValue(NL80211_STA_INFO_TX_RETRIES, &u32))
      printf("\n\ttx retries:\t%u", u32);
    if (info->GetU32AttributeValue(NL80211_STA_INFO_TX_FAILED, &u32))
      printf("\n\ttx failed:\t%u", u32);
    if (info->GetU8AttributeValue(NL80211_STA_INFO_SIGNAL, &u8))
      printf("\n\tsignal:  \t%d dBm", static_cast<int8_t>(u8));
    if (info->GetU8AttributeValue(NL80211_STA_INFO_SIGNAL_AVG, &u8))
      printf("\n\tsignal avg:\t%d dBm", static_cast<int8_t>(u8));
    AttributeListConstRefPtr rate;
    if (info->ConstGetNestedAttributeList(NL80211_STA_INFO_TX_BITRATE, &rate))
      printf("\n\ttx bitrate:\t%s", BitrateText(*rate).c_str());
    if (info->ConstGetNestedAttributeList(NL80211_STA_INFO_RX_BITRATE, &rate))
      printf("\n\trx bitrate:\t%s", BitrateText(*rate).c_str());
    if (info->GetU16AttributeValue(NL80211_STA_INFO_LLID, &u16))
      printf("\n\tmesh llid:\t%u", u16);
    if (info->GetU16AttributeValue(NL80211_STA_INFO_PLID, &u16))
      printf("\n\tmesh plid:\t%u", u16);
    ByteString raw;
    if (info->GetRawAttributeValue(NL80211_STA_INFO_STA_FLAGS, &raw) &&
        raw.GetLength() >= sizeof(nl80211_sta_flag_update)) {
      nl80211_sta_flag_update flags;
      memcpy(&flags, raw.GetConstData(), sizeof(flags));
      const auto yes_no = [&flags](int flag) {
        return (flags.set & (1u << flag)) ? "yes" : "no";
      };
      const struct {
        int flag;
        const char* label;
      } lines[] = {
          {NL80211_STA_FLAG_AUTHORIZED, "authorized:\t"},
          {NL80211_STA_FLAG_AUTHENTICATED, "authenticated:\t"},
          {NL80211_STA_FLAG_ASSOCIATED, "associated:\t"},
          {NL80211_STA_FLAG_SHORT_PREAMBLE, "preamble:\t"},
          {NL80211_STA_FLAG_WME, "WMM/WME:\t"},
          {NL80211_STA_FLAG_MFP, "MFP:\t\t"},
          {NL80211_STA_FLAG_TDLS_PEER, "TDLS peer:\t"},
      };
      for (const auto& line : lines) {
        if (!(flags.mask & (1u << line.flag))) continue;
        if (line.flag == NL80211_STA_FLAG_SHORT_PREAMBLE) {
          printf("\n\t%s%s", line.label,
                 (flags.set & (1u << line.flag)) ? "short" : "long");
        } else {
          printf("\n\t%s%s", line.label, yes_no(line.flag));
        }
      }
    }
    if (info->GetU32AttributeValue(NL80211_STA_INFO_CONNECTED_TIME, &u32))
      printf("\n\tconnected time:\t%u seconds", u32);
    printf("\n");
  }
}

// Mesh paths, and mesh proxy paths (the kernel answers those in the mesh
// path's form, the proxying node in the next hop's place).
void PrintMeshPaths(const std::vector<Nl80211Message>& paths,
                    const std::string& device, bool proxies) {
  if (proxies) {
    printf("DEST ADDR         PROXY NODE        IFACE\n");
  } else {
    printf(
        "DEST ADDR         NEXT HOP          IFACE\tSN\tMETRIC\tQLEN\t"
        "EXPTIME\t\tDTIM\tDRET\tFLAGS\tHOP_COUNT\tPATH_CHANGE\n");
  }
  for (const Nl80211Message& path : paths) {
    printf("%s %s %s", MacAttribute(path, NL80211_ATTR_MAC).c_str(),
           MacAttribute(path, NL80211_ATTR_MPATH_NEXT_HOP).c_str(),
           device.c_str());
    AttributeListConstRefPtr info;
    if (!proxies && path.const_attributes()->ConstGetNestedAttributeList(
                        NL80211_ATTR_MPATH_INFO, &info)) {
      uint32_t u32 = 0;
      uint8_t u8 = 0;
      for (int id : {NL80211_MPATH_INFO_SN, NL80211_MPATH_INFO_METRIC,
                     NL80211_MPATH_INFO_FRAME_QLEN, NL80211_MPATH_INFO_EXPTIME,
                     NL80211_MPATH_INFO_DISCOVERY_TIMEOUT}) {
        if (info->GetU32AttributeValue(id, &u32)) printf("\t%u", u32);
      }
      if (info->GetU8AttributeValue(NL80211_MPATH_INFO_DISCOVERY_RETRIES, &u8))
        printf("\t%u", u8);
      if (info->GetU8AttributeValue(NL80211_MPATH_INFO_FLAGS, &u8))
        printf("\t0x%x", u8);
    }
    printf("\n");
  }
}

int Usage() {
  fprintf(stderr,
          "Usage:\tiw dev\n"
          "\tiw dev <devname> station dump\n"
          "\tiw dev <devname> mpath dump\n"
          "\tiw dev <devname> mpp dump\n"
          "(the emulated node's iw serves only these)\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  uint8_t command = 0;
  if (args.size() == 1 && args[0] == "dev") {
    command = NL80211_CMD_GET_INTERFACE;
  } else if (args.size() == 4 && args[0] == "dev" && args[3] == "dump") {
    if (args[2] == "station") command = NL80211_CMD_GET_STATION;
    if (args[2] == "mpath") command = NL80211_CMD_GET_MPATH;
    if (args[2] == "mpp") command = NL80211_CMD_GET_MPP;
  }
  if (!command) return Usage();

  base::MessageLoop loop;
  NetlinkManager manager;
  if (!manager.Init()) {
    fprintf(stderr, "Failed to connect to generic netlink.\n");
    return 1;
  }
  // Each request waits for the radio as long as the manager's default
  // (seconds), which keeps both within the time a report gives a command.
  manager.Start();
  const uint16_t family = manager.GetFamily(Nl80211Message::kMessageTypeString,
                                            &Nl80211Message::CreateMessage);
  if (family == kestro::NetlinkMessage::kIllegalMessageType) {
    fprintf(stderr, "nl80211 not found.\n");
    return 1;
  }
  Nl80211Message::SetMessageType(family);

  DumpResult interfaces = Dump(&loop, &manager, NL80211_CMD_GET_INTERFACE, 0);
  if (command == NL80211_CMD_GET_INTERFACE) {
    if (interfaces.error) return CommandFailed(interfaces.error);
    PrintInterfaces(interfaces.replies);
    return 0;
  }
  // The radio's own list names its interfaces; a network device it does not
  // list is asked about by the namespace's index, as iw asks, and the radio
  // answers for it.
  const std::string& device = args[1];
  uint32_t index = 0;
  for (const Nl80211Message& interface : interfaces.replies) {
    std::string name;
    if (interface.const_attributes()->GetStringAttributeValue(
            NL80211_ATTR_IFNAME, &name) &&
        name == device) {
      interface.const_attributes()->GetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                         &index);
      break;
    }
  }
  if (!index) index = if_nametoindex(device.c_str());
  if (!index) return CommandFailed(ENODEV);
  DumpResult result = Dump(&loop, &manager, command, index);
  if (result.error) return CommandFailed(result.error);
  if (command == NL80211_CMD_GET_STATION) {
    PrintStations(result.replies, device);
  } else {
    PrintMeshPaths(result.replies, device, command == NL80211_CMD_GET_MPP);
  }
  return 0;
}
