// Listens to multicast DNS on one bridge and learns, per station, the host
// names it announces for its own address and the DNS-SD properties it
// advertises. What it learns goes into the station's record.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_MDNS_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_MDNS_PLUGIN_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "ap-daemons/monitor/socket_plugin.h"

namespace kestro {
class IPAddress;
}  // namespace kestro

namespace quorvane {
namespace ap {

class MdnsPlugin : public SocketPlugin {
 public:
  static constexpr size_t kReceiveBufferSize = 2048;
  static constexpr uint16_t kMdnsPort = 5353;
  static constexpr char kMdnsGroup[] = "224.0.0.251";
  // Announcements that carry this TXT string are not looked at at all.
  static constexpr char kSkippedTxt[] = "md=Solvind Group";

  // |sockets| is the daemon's and outlives the plugin.
  MdnsPlugin(const kestro::Sockets* sockets, std::string interface_name);
  ~MdnsPlugin() override;

  void OnFileCanReadWithoutBlocking(int fd) override;

  // What one datagram from |sender| teaches about the sender's station.
  void HandleDatagram(const uint8_t* data, size_t length,
                      const kestro::IPAddress& sender);

 protected:
  int CreateSocket() override;

 private:
  const kestro::Sockets* sockets_;
  const std::string interface_name_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_MDNS_PLUGIN_H_
