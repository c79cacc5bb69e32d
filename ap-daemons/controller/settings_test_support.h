#ifndef AP_DAEMONS_CONTROLLER_SETTINGS_TEST_SUPPORT_H_
#define AP_DAEMONS_CONTROLLER_SETTINGS_TEST_SUPPORT_H_

// Helpers shared by the settings converter's tests, fuzz target and
// benchmark.

#include <string>

#include "ap-daemons/controller/settings_converter.h"

namespace quorvane {
namespace ap {
namespace settings_test {

// Radio addresses of a test device: the five read ones and the five derived
// from them, as the daemon builds the map at start.
SettingsConverter::InterfaceAddressMap MakeInterfaceAddresses();

// The set-up network's credentials of a test device.
WirelessNetwork MakeSetupNetwork();

// A large set-up configuration and its runtime state: 300 port forwards,
// 200 reservations (with their leases), 200 blocked stations (all in force)
// and 20 shared guest stations.
void MakeLargeInput(DeviceConfiguration* configuration, RuntimeState* state);

// Reads |value| the way a POSIX shell reads the right-hand side of an
// assignment, accepting only quoted runs: '...' (taken literally) and "..."
// holding no character that is special inside double quotes ($ ` \ ").
// Anything else (an unquoted character, an unterminated quote, an expansion)
// is refused: such a value could run a command or end its line early.
bool ReadShellQuotedText(const std::string& value, std::string* text);

}  // namespace settings_test
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_SETTINGS_TEST_SUPPORT_H_
