// Reads the host addresses and a few advertised properties out of received
// mDNS responses. Stateless; never sends anything.

#ifndef AP_COMMON_MDNS_PARSER_H_
#define AP_COMMON_MDNS_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/kestro/ip_address.h"

namespace quorvane {
namespace ap {

class MdnsParser {
 public:
  // (record name, IPv4 address) of an A record.
  using AddressRecord = std::pair<std::string, kestro::IPAddress>;
  // (record name, whole TXT string, key included).
  using TxtEntry = std::pair<std::string, std::string>;

  // The TXT keys kept, in the order their entries are reported.
  static const std::vector<std::string> kTxtKeys;

  MdnsParser() = delete;

  // Appends the A records (class IN, cache-flush bit ignored) and the TXT
  // strings that begin with a key of kTxtKeys of one response packet. Queries
  // and responses with an error yield nothing. The records are read one
  // after another from the end of the header (its counts are not trusted);
  // the first malformed record ends the parse, keeping what came before.
  static void ParsePacket(const uint8_t* data, size_t length,
                          std::vector<AddressRecord>* addresses,
                          std::vector<TxtEntry>* txt_entries);

  // Splits TXT record data into its length-prefixed strings, appending them
  // to |strings|; a string running past the end stops the split.
  static void ParseTxtRecord(const uint8_t* data, size_t length,
                             std::vector<std::string>* strings);

  // True for a packet with a whole DNS header whose QR bit is clear.
  static bool IsQuery(const uint8_t* data, size_t length);
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_MDNS_PARSER_H_
