#include "ap-daemons/controller/tools/setup_settings.h"

#include <utility>

#include "ap-daemons/common/keyholm.pb.h"
#include "ap-daemons/common/keyholm_client.h"
#include "ap/common/interface_names.h"
#include "ap/common/mac_address.h"
#include "ap/common/mac_address_utils.h"
#include "ap/common/platform_settings.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/sha256.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {

// No 0, 1, vowels or letters that read as digits, so the passphrase can be
// typed from a label without doubt.
const char kSetupPskAlphabet[] = "23456789bcdfghjkmnpq";

namespace {

constexpr int kPskLength = 9;
constexpr uint64_t kPskBase = sizeof(kSetupPskAlphabet) - 1;
static_assert(kPskBase == 20, "the passphrase is written in base 20");

}  // namespace

bool GetDefaultMacAddress(std::string* mac) {
  MacAddress address;
  if (!ReadMacAddress(interface_names::kWlan2400Mhz, &address)) {
    LOG(WARNING) << "Unable to retrieve MAC address for interface: "
                 << interface_names::kWlan2400Mhz;
    return false;
  }
  *mac = address.ToString();
  return true;
}

bool GenerateSsid(const std::string& mac, std::string* ssid) {
  return GenerateSsid(
      mac, base::RootedPath(PlatformSettings::kPlatformSettingsPath).string(),
      ssid);
}

bool GenerateSsid(const std::string& mac,
                  const std::string& platform_settings_path,
                  std::string* ssid) {
  MacAddress address;
  if (!MacAddress::ParseFromString(mac, &address)) {
    LOG(ERROR) << "Invalid MAC address: " << mac;
    return false;
  }
  // A locally administered address is not the one printed on the device.
  if (address.IsLocallyAdministered()) {
    LOG(WARNING) << "MAC address is locally administered: "
                 << address.ToString();
    LOG(ERROR) << "Failed to get partial MAC for " << mac;
    return false;
  }
  const std::string tail = base::ToUpperASCII(address.ToHexString().substr(8));

  std::string model;
  if (!PlatformSettings(platform_settings_path).GetSetupSsidModel(&model)) {
    LOG(ERROR) << "Failed to get model identifier";
    return false;
  }
  *ssid = "setup" + tail + model;
  return true;
}

bool GeneratePsk(std::shared_ptr<dbus::Bus> bus, std::string* psk) {
  KeyholmClient client(std::move(bus));
  keyholm::GetEndorsementInfoReply reply;
  if (!client.GetEndorsementInfo(&reply)) {
    LOG(WARNING) << "Could not retrieve TPM endorsement info";
    return false;
  }
  if (!reply.has_endorsement_public_key()) {
    LOG(WARNING) << "TPM response missing endorsement public key";
    return false;
  }
  const std::array<uint8_t, base::kSHA256Length> digest =
      base::SHA256Hash(reply.endorsement_public_key().data(),
                       reply.endorsement_public_key().size());
  const uint32_t value = static_cast<uint32_t>(digest[0]) << 24 |
                         static_cast<uint32_t>(digest[1]) << 16 |
                         static_cast<uint32_t>(digest[2]) << 8 |
                         static_cast<uint32_t>(digest[3]);
  *psk = EncodePsk(value);
  return true;
}

std::string EncodePsk(uint32_t value) {
  // A check value over the 6-bit groups catches a mistyped character.
  uint32_t check = 0;
  for (uint32_t rest = value; rest != 0; rest >>= 6) check += rest & 0x3f;
  uint64_t n = static_cast<uint64_t>(value) << 6 | (check & 0x3f);
  std::string psk;
  for (int i = 0; i < kPskLength; ++i) {
    psk += kSetupPskAlphabet[n % kPskBase];
    n /= kPskBase;
  }
  return psk;
}

}  // namespace ap
}  // namespace quorvane
