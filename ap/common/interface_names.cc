#include "ap/common/interface_names.h"

#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {
namespace interface_names {

const char kWlan2400Mhz[] = "wlan-2400mhz";
const char kWlan5000Mhz[] = "wlan-5000mhz";
const char kGuest2400Mhz[] = "guest-2400mhz";
const char kGuest5000Mhz[] = "guest-5000mhz";
const char kMesh2400Mhz[] = "mesh-2400mhz";
const char kMesh5000Mhz[] = "mesh-5000mhz";
const char kGroup5000Mhz[] = "group-5000mhz";
const char kAuxRadio0[] = "aux-radio0";
const char kWan0[] = "wan0";
const char kLan0[] = "lan0";
const char kSwitch0[] = "switch0";
const char kLanBridge[] = "br-lan";
const char kGuestBridge[] = "br-guest";
const char kStationModeBridge[] = "br-station-mode";
const char kSetupMeshBridge[] = "br-setup-mesh";
const char kLoopback[] = "lo";

std::string GetBand(const std::string& interface_name) {
  if (interface_name == kWlan2400Mhz || interface_name == kGuest2400Mhz ||
      interface_name == kMesh2400Mhz) {
    return "2";
  }
  if (interface_name == kWlan5000Mhz || interface_name == kGuest5000Mhz ||
      interface_name == kMesh5000Mhz || interface_name == kGroup5000Mhz) {
    return "5";
  }
  return std::string();
}

bool IsGuestInterface(const std::string& interface_name) {
  return interface_name == kGuest2400Mhz || interface_name == kGuest5000Mhz;
}

void GetWirelessInterfaces(std::vector<std::string>* interfaces) {
  *interfaces = {kWlan2400Mhz, kWlan5000Mhz, kGuest2400Mhz, kGuest5000Mhz,
                 kMesh2400Mhz, kMesh5000Mhz, kGroup5000Mhz};
}

std::string GetPhyIndex(const std::string& interface_name) {
  std::string index;
  if (!base::ReadFileToString(
          base::RootedPath("/sys/class/net/" + interface_name +
                           "/phy80211/index"),
          &index)) {
    LOG(ERROR) << "Unable to determine phy for " << interface_name;
    return std::string();
  }
  return std::string(base::TrimWhitespaceASCII(index, base::TRIM_ALL));
}

}  // namespace interface_names
}  // namespace ap
}  // namespace quorvane
