// The LAN address of each device the access point knows, by device id: the
// stations of the monitor's cloud state, and bridges found by discovery.

#ifndef ACTIONS_LOCAL_ACTIONS_CONNECTED_DEVICE_INFO_H_
#define ACTIONS_LOCAL_ACTIONS_CONNECTED_DEVICE_INFO_H_

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace quorvane {
namespace actions {

class ConnectedDeviceInfo {
 public:
  ConnectedDeviceInfo() = default;
  virtual ~ConnectedDeviceInfo() = default;

  // Replaces every address with those of |stations|, a list of
  // {"_id": ..., "_ipAddresses": [...]}: the first address of each, the
  // first element of an id winning. An address that is no IP literal is
  // kept as none (it would end up in a URL).
  virtual void UpdateFromStationList(const nlohmann::json& stations);
  virtual void SetIpAddress(const std::string& id,
                            const std::string& ip_address);
  // Empty when the id is unknown.
  virtual std::string GetIpAddress(const std::string& id) const;

 private:
  std::map<std::string, std::string> ip_addresses_;
};

// True for an IPv4 or IPv6 address literal.
bool IsIpLiteral(const std::string& text);

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_CONNECTED_DEVICE_INFO_H_
