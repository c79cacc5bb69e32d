// Feeds arbitrary text to the two lease parsers fed from outside: the DHCP
// server's lease file (lines LAN clients shape) and the connection
// manager's DHCPv6 lease dictionaries. The first byte picks the parser.
//
// Lease dictionaries are written one per line as "key=value" pairs
// separated by tabs. Checks: every lease kept has a valid address of a
// family that fits its prefix, and a lease-file parse keeps only IPv4
// addresses.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ap-daemons/common/kestro_client.h"
#include "ap/common/dhcp_lease_monitor.h"
#include "fuzz/fuzz_check.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {
namespace {

using fuzzing::Check;

void FuzzLeaseFile(const std::string& text) {
  std::vector<DhcpLeaseEntry> leases;
  DhcpLeaseMonitor::ParseLeases(text, &leases);
  for (const DhcpLeaseEntry& lease : leases) {
    Check(lease.ip_address.family() == kestro::IPAddress::kFamilyIPv4);
    Check(lease.ip_address.IsValid());
    Check(lease.mac_address.ToHexString().size() == 12);
  }
}

void FuzzDhcpv6(const std::string& text) {
  std::vector<std::map<std::string, std::string>> dictionaries;
  for (const std::string& line :
       base::SplitString(text, "\n", base::KEEP_WHITESPACE,
                         base::SPLIT_WANT_ALL)) {
    std::map<std::string, std::string> dictionary;
    for (const std::string& pair : base::SplitString(
             line, "\t", base::KEEP_WHITESPACE, base::SPLIT_WANT_ALL)) {
      size_t equals = pair.find('=');
      if (equals == std::string::npos) continue;
      dictionary[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
    dictionaries.push_back(std::move(dictionary));
  }
  for (const Dhcpv6Lease& lease :
       KestroClient::ParseDhcpv6Leases(dictionaries)) {
    Check(lease.address.IsValid());
    Check(lease.address.prefix() <=
          kestro::IPAddress::GetMaxPrefixLength(lease.address.family()));
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    logging::SetMinLogLevel(logging::LOGGING_FATAL);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    quorvane::ap::FuzzDhcpv6(text);
  } else {
    quorvane::ap::FuzzLeaseFile(text);
  }
  return 0;
}
