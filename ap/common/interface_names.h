#ifndef AP_COMMON_INTERFACE_NAMES_H_
#define AP_COMMON_INTERFACE_NAMES_H_

#include <string>
#include <vector>

namespace quorvane {
namespace ap {
namespace interface_names {

// Fixed names of the device's network interfaces.
extern const char kWlan2400Mhz[];
extern const char kWlan5000Mhz[];
extern const char kGuest2400Mhz[];
extern const char kGuest5000Mhz[];
extern const char kMesh2400Mhz[];
extern const char kMesh5000Mhz[];
extern const char kGroup5000Mhz[];
extern const char kAuxRadio0[];
extern const char kWan0[];
extern const char kLan0[];
extern const char kSwitch0[];
extern const char kLanBridge[];
extern const char kGuestBridge[];
extern const char kStationModeBridge[];
extern const char kSetupMeshBridge[];
extern const char kLoopback[];

// The band label of a radio interface: "2" for the 2.4 GHz interfaces, "5"
// for the 5 GHz ones and the empty text for any other name.
std::string GetBand(const std::string& interface_name);

// Whether |interface_name| is one of the two guest network interfaces.
bool IsGuestInterface(const std::string& interface_name);

// Replaces |interfaces| with the seven wireless interface names (the
// auxiliary radio is not one of them).
void GetWirelessInterfaces(std::vector<std::string>* interfaces);

// The index of the wireless PHY that |interface_name| belongs to, as the
// kernel gives it in /sys/class/net/<interface>/phy80211/index (e.g. "0").
// The empty text, with an error logged, for a wired or missing interface.
std::string GetPhyIndex(const std::string& interface_name);

}  // namespace interface_names
}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_INTERFACE_NAMES_H_
