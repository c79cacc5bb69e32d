// The set-up network's name and passphrase as provisread computes them:
// the name from a MAC address and the platform's model identifier, the
// passphrase from the TPM endorsement public key held by the key store.

#ifndef AP_DAEMONS_CONTROLLER_TOOLS_SETUP_SETTINGS_H_
#define AP_DAEMONS_CONTROLLER_TOOLS_SETUP_SETTINGS_H_

#include <stdint.h>

#include <memory>
#include <string>

namespace dbus {
class Bus;
}  // namespace dbus

namespace quorvane {
namespace ap {

// The 20 characters of the set-up passphrase, indexed by digit value.
extern const char kSetupPskAlphabet[];

// The lower-case colon form of wlan-2400mhz's address.
bool GetDefaultMacAddress(std::string* mac);

// "setup", the last two bytes of |mac| in upper-case hex and the model
// identifier of the platform settings file (|platform_settings_path|, by
// default the fixed file under the filesystem root). A text that is no
// MAC address stops the process; a locally administered address or a
// missing model identifier gives false.
bool GenerateSsid(const std::string& mac, std::string* ssid);
bool GenerateSsid(const std::string& mac,
                  const std::string& platform_settings_path, std::string* ssid);

// Reads the endorsement public key from the key store on |bus| (waiting
// for it up to 30 s) and encodes the first four bytes of its SHA-256.
bool GeneratePsk(std::shared_ptr<dbus::Bus> bus, std::string* psk);

// Nine characters of kSetupPskAlphabet: |value| with a 6-bit check value
// appended, least significant base-20 digit first.
std::string EncodePsk(uint32_t value);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_TOOLS_SETUP_SETTINGS_H_
