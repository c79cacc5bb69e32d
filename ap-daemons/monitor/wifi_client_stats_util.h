// Shared steps from what nl80211 says about a station to the Wi-Fi client
// statistics messages: the interface enumeration, one station's link
// statistics and the PHY mode of a rate.

#ifndef AP_DAEMONS_MONITOR_WIFI_CLIENT_STATS_UTIL_H_
#define AP_DAEMONS_MONITOR_WIFI_CLIENT_STATS_UTIL_H_

#include <string>

#include "ap-daemons/external/wifi_client_stats.pb.h"

namespace quorvane {
namespace ap {

class Nl80211Station;

// The access-point interfaces by name; any other name (the mesh and the
// auxiliary radio included) is UNKNOWN.
harrowgate::proto::WifiInterface WifiInterfaceFromName(
    const std::string& interface_name);

// Sets the link statistics of |station| in |stats|; the fields it does not
// name (tx_retries) keep their values. The signal bytes are stored as the
// kernel sent them, read unsigned.
void FillGenericWifiClientStats(
    const Nl80211Station& station,
    harrowgate::proto::GenericWifiClientStats* stats);

// "LEGACY", "HT" or "VHT" (the whole text, case included); anything else is
// UNKNOWN.
void FillOperatingMode(const std::string& rate_type,
                       harrowgate::proto::DataRateReport* report);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_WIFI_CLIENT_STATS_UTIL_H_
