// The Wi-Fi manager's D-Bus object: moves the radios to the configured
// channels through hostapd and reports the mesh peer state from
// wpa_supplicant. Holds nothing between calls.

#ifndef AP_AIRKEEPER_SERVICE_H_
#define AP_AIRKEEPER_SERVICE_H_

#include <string>
#include <vector>

#include "ap/dbus/service.h"

namespace quorvane {
namespace ap {
namespace airkeeper {

constexpr char kServiceName[] = "org.salvetto.ap.WifiManager";
constexpr char kDefaultHostapdRoot[] = "/var/run/hostapd/";
constexpr char kDefaultWpaSupplicantRoot[] = "/var/run/wpa_supplicant/";

class Service : public bus::ServiceObject {
 public:
  Service(std::string hostapd_socket_root,
          std::string wpa_supplicant_socket_root);

  std::string Name() const override { return kServiceName; }
  bool HandleMethod(const bus::MethodCall& call,
                    bus::MethodReply* reply) override;
  std::vector<bus::MethodSignature> Methods() const override {
    return {{"ApplyConfiguration", "ay", ""}, {"GetMeshState", "s", "i"}};
  }

  // The methods as their D-Bus callers see them.
  bus::MethodReply ApplyConfiguration(const bus::Value& configuration) const;
  bus::MethodReply GetMeshState(const std::string& interface_name) const;

 private:
  const std::string hostapd_socket_root_;
  const std::string wpa_supplicant_socket_root_;
  const bus::ErrorFunction errorf_;
};

}  // namespace airkeeper
}  // namespace ap
}  // namespace quorvane

#endif  // AP_AIRKEEPER_SERVICE_H_
