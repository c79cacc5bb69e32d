// Device-type endpoints of the connected-devices API: each turns a device
// sub-path ("/api/v1/connected-devices/<id>/<command>[/<parameter>]") into
// one action (a command name and its parameters) for the local actions
// daemon. The smart-light endpoint ("hue") is the only one.

#ifndef ACTIONS_API_SERVER_HUE_ENDPOINT_H_
#define ACTIONS_API_SERVER_HUE_ENDPOINT_H_

#include <map>
#include <string>
#include <vector>

#include "platform/stavro/variant_dictionary.h"

namespace quorvane {
namespace actions {

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // |device_id| is the device identifier split at ":" (its first part the
  // device type). True when |command_name| and |parameters| describe one
  // action; false (logged) when the request is refused.
  virtual bool ParseCommand(const std::vector<std::string>& device_id,
                            const std::string& method,
                            const std::string& command,
                            const std::string& parameter, bool guest,
                            std::string* command_name,
                            stavro::VariantDictionary* parameters) = 0;
};

class HueEndpoint : public Endpoint {
 public:
  // The option keys that pairing and unpairing take; the connected-devices
  // handler acts on them and removes them from the parameters.
  static constexpr char kAutoShare[] = "autoshare";
  static constexpr char kAutoUnshare[] = "autounshare";

  HueEndpoint();
  ~HueEndpoint() override;

  bool ParseCommand(const std::vector<std::string>& device_id,
                    const std::string& method, const std::string& command,
                    const std::string& parameter, bool guest,
                    std::string* command_name,
                    stavro::VariantDictionary* parameters) override;

 private:
  // The light or group a command acts on, and its bridge.
  struct Target {
    std::string bridge_id;
    // "", "light" or "group".
    std::string entity_type;
    int32_t entity_id = 0;
    bool present() const { return !entity_type.empty(); }
  };
  using Builder = bool (*)(const std::string& method,
                           const std::string& parameter, const Target& target,
                           bool guest, std::string* command_name,
                           stavro::VariantDictionary* parameters);

  static bool BuildPair(const std::string& method, const std::string& parameter,
                        const Target& target, bool guest,
                        std::string* command_name,
                        stavro::VariantDictionary* parameters);
  static bool BuildUnpair(const std::string& method,
                          const std::string& parameter, const Target& target,
                          bool guest, std::string* command_name,
                          stavro::VariantDictionary* parameters);
  static bool BuildLights(const std::string& method,
                          const std::string& parameter, const Target& target,
                          bool guest, std::string* command_name,
                          stavro::VariantDictionary* parameters);
  static bool BuildStatus(const std::string& method,
                          const std::string& parameter, const Target& target,
                          bool guest, std::string* command_name,
                          stavro::VariantDictionary* parameters);
  static bool BuildBrightness(const std::string& method,
                              const std::string& parameter,
                              const Target& target, bool guest,
                              std::string* command_name,
                              stavro::VariantDictionary* parameters);
  static bool BuildColor(const std::string& method,
                         const std::string& parameter, const Target& target,
                         bool guest, std::string* command_name,
                         stavro::VariantDictionary* parameters);
  static bool BuildRecipe(const std::string& method,
                          const std::string& parameter, const Target& target,
                          bool guest, std::string* command_name,
                          stavro::VariantDictionary* parameters);

  std::map<std::string, Builder> commands_;
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_API_SERVER_HUE_ENDPOINT_H_
