// Feeds arbitrary datagrams and senders to the reflector's decisions: which
// senders belong to a bridge's subnet, which mDNS datagrams are queries
// (relayed from the guests to the LAN; the others are answers, relayed to
// the guests from shared stations only) and which raw SSDP datagrams are
// searches relayed to the LAN. Each decision is checked against its rule
// worked out here on the bytes themselves.
//
// Input: 4 bytes of sender address, 4 of the bridge's address, one byte
// of its prefix length, then the datagram (an mDNS message, or an IPv4
// packet with its UDP header for SSDP).

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ap/common/mdns_parser.h"
#include "ap/common/network_interfaces.h"
#include "ap-daemons/reflector/bridge_subnet.h"
#include "ap-daemons/reflector/ssdp_reflector.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_logging.h"
#include "platform/base/logging.h"
#include "platform/kestro/ip_address.h"

namespace {

using quorvane::ap::BridgeSubnet;
using quorvane::ap::MdnsParser;
using quorvane::ap::NetworkInterfaces;
using quorvane::ap::SsdpReflector;

using fuzzing::Check;

// One bridge with the address the input gives.
class OneBridge : public NetworkInterfaces {
 public:
  bool GetAddress(const std::string&,
                  kestro::IPAddress* address) const override {
    *address = own;
    return true;
  }
  kestro::IPAddress own;
};

struct Fixture {
  Fixture() {
    fuzzing::QuietLogging();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size < 9) return 0;
  in_addr sender;
  memcpy(&sender, data, 4);
  uint32_t bridge_raw;
  memcpy(&bridge_raw, data + 4, 4);
  const unsigned prefix = data[8];
  const std::vector<uint8_t> packet(data + 9, data + size);

  OneBridge bridges;
  bridges.own = kestro::IPAddress(
      kestro::IPAddress::kFamilyIPv4,
      kestro::ByteString(reinterpret_cast<const unsigned char*>(&bridge_raw),
                         4),
      prefix);
  BridgeSubnet subnet("br-guest", &bridges);
  const bool contains = subnet.Contains(sender);
  if (prefix > 32) {
    Check(!contains);
  } else {
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    Check(contains == ((ntohl(sender.s_addr) & mask) ==
                       (ntohl(bridge_raw) & mask)));
  }

  // A query has the QR bit clear in a whole 12-byte header.
  const bool query = MdnsParser::IsQuery(packet.data(), packet.size());
  Check(query == (packet.size() >= 12 && !(packet[2] & 0x80)));

  // A search: a 20-byte IPv4 header, a UDP header to port 1900 and the
  // request line of M-SEARCH.
  static const char kLine[] = "M-SEARCH * HTTP/1.1";
  const bool search = SsdpReflector::IsSearchRequest(packet);
  if (search) {
    Check(packet.size() >= 28 + strlen(kLine));
    Check((packet[0] & 0x0f) == 5);
    Check(packet[22] == 1900 >> 8 && packet[23] == (1900 & 0xff));
    Check(memcmp(packet.data() + 28, kLine, strlen(kLine)) == 0);
  }
  return 0;
}
