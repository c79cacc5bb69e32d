// Uploads, every 12 hours, the client fingerprints other plugins keep in
// the station records: the DHCP option signature and the Wi-Fi association
// signature of every station that has one, keyed by station identifier.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_TAXONOMY_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_TAXONOMY_PLUGIN_H_

#include "ap-daemons/monitor/periodic_plugin.h"

namespace quorvane {
namespace ap {

class TaxonomyPlugin : public PeriodicPlugin {
 public:
  static constexpr base::TimeDelta kInterval = base::TimeDelta::Hours(12);

  TaxonomyPlugin();
  ~TaxonomyPlugin() override;

 protected:
  // One upload, also when no station has a signature.
  void Run() override;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_TAXONOMY_PLUGIN_H_
