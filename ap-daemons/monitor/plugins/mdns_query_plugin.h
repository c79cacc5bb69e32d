// Asks every newly connected station for its mDNS host name: every 10 s it
// sends, for each connected station whose current address it has not asked
// about yet, a multicast reverse-name (PTR) question for that address. The
// mDNS listeners hear the answers.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_MDNS_QUERY_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_MDNS_QUERY_PLUGIN_H_

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ap-daemons/monitor/periodic_plugin.h"

namespace kestro {
class IPAddress;
class Sockets;
}  // namespace kestro

namespace quorvane {
namespace ap {

// The bridges a question goes out on, in order.
extern const std::vector<std::string> kMdnsQueryInterfaces;

// Sends one reverse-name question for |address| to 224.0.0.251:5353 on
// each of |interfaces|; true only when it went out on all of them. An
// address that is not IPv4 gives false without a message.
bool SendMdnsQuery(const kestro::IPAddress& address,
                   kestro::Sockets* sockets,
                   const std::vector<std::string>& interfaces =
                       kMdnsQueryInterfaces);

class MdnsQueryPlugin : public PeriodicPlugin {
 public:
  using QuerySender = std::function<bool(const kestro::IPAddress& address)>;

  static constexpr base::TimeDelta kInterval = base::TimeDelta::Seconds(10);

  // SendMdnsQuery on sockets of its own.
  MdnsQueryPlugin();
  // Questions go to |sender| instead (tests).
  explicit MdnsQueryPlugin(QuerySender sender);
  ~MdnsQueryPlugin() override;

 protected:
  void Run() override;

 private:
  std::unique_ptr<kestro::Sockets> sockets_;
  QuerySender sender_;
  // The addresses asked about while their stations stayed connected.
  std::set<std::string> queried_addresses_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_MDNS_QUERY_PLUGIN_H_
