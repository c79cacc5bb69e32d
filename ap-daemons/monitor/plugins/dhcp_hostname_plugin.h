// Copies what the DHCP server knows of each client into its station
// record: the host name it gave, the option text of its lease line and its
// leased address. Follows the lease file, which is delivered whole shortly
// after start and after every change.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_DHCP_HOSTNAME_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_DHCP_HOSTNAME_PLUGIN_H_

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/monitor/plugin.h"

namespace quorvane {
namespace ap {

class DhcpLeaseMonitor;
struct DhcpLeaseEntry;

class DhcpHostnamePlugin : public Plugin {
 public:
  DhcpHostnamePlugin();
  // Follows |lease_file| instead of the DHCP server's (tests).
  explicit DhcpHostnamePlugin(const std::string& lease_file);
  ~DhcpHostnamePlugin() override;

  void Start() override;
  void Stop() override;

  void OnLeasesChanged(const std::vector<DhcpLeaseEntry>& leases);

 private:
  const std::string lease_file_;
  std::unique_ptr<DhcpLeaseMonitor> lease_monitor_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_DHCP_HOSTNAME_PLUGIN_H_
