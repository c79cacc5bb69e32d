// Reads the kernel's connection-tracking table in its text form and turns
// every TCP and UDP line into a flow: the protocol, the address and port
// tuple of each direction, and the byte count of each direction.

#ifndef AP_DAEMONS_MONITOR_PARSERS_CONNTRACK_PARSER_H_
#define AP_DAEMONS_MONITOR_PARSERS_CONNTRACK_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/kestro/ip_address.h"

namespace quorvane {
namespace ap {

// One direction of a connection.
struct ConntrackTuple {
  std::shared_ptr<const kestro::IPAddress> source;
  std::shared_ptr<const kestro::IPAddress> destination;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;

  bool operator==(const ConntrackTuple& other) const;
};

// The identity of a connection. Its hash is keyed with a secret drawn at
// start: the addresses and ports come from outside parties, who must not be
// able to make flows collide in the table.
struct ConntrackFlow {
  ConntrackFlow(std::string protocol, ConntrackTuple original,
                ConntrackTuple reply);

  std::string protocol;  // "tcp" or "udp"
  ConntrackTuple original;
  ConntrackTuple reply;
  size_t hash;

  bool operator==(const ConntrackFlow& other) const;
};

struct ConntrackFlowHash {
  size_t operator()(const ConntrackFlow& flow) const { return flow.hash; }
};

struct ConntrackFlowBytes {
  uint64_t original_bytes = 0;
  uint64_t reply_bytes = 0;
};

using ConntrackFlowTable =
    std::unordered_map<ConntrackFlow, ConntrackFlowBytes, ConntrackFlowHash>;

class ConntrackParser {
 public:
  static constexpr char kDefaultPath[] = "/proc/net/ip_conntrack";

  // The table under the filesystem root.
  ConntrackParser();
  explicit ConntrackParser(const std::string& path);
  virtual ~ConntrackParser();

  // Replaces |flows| with the flows of the table; empty when the table
  // can't be read. Malformed lines are skipped.
  virtual void Parse(ConntrackFlowTable* flows);

  // The same over |contents| (the table's text).
  static void ParseContents(const std::string& contents,
                            ConntrackFlowTable* flows);

 private:
  const std::string path_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PARSERS_CONNTRACK_PARSER_H_
