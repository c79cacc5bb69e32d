#include "actions/local-actions/connected_device_info.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

namespace quorvane {
namespace actions {

bool IsIpLiteral(const std::string& text) {
  unsigned char address[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address) == 1;
}

void ConnectedDeviceInfo::UpdateFromStationList(
    const nlohmann::json& stations) {
  ip_addresses_.clear();
  if (!stations.is_array()) return;
  for (const nlohmann::json& station : stations) {
    if (!station.is_object()) continue;
    auto id = station.find("_id");
    auto addresses = station.find("_ipAddresses");
    if (id == station.end() || !id->is_string() || addresses == station.end() ||
        !addresses->is_array() || addresses->empty()) {
      continue;
    }
    const nlohmann::json& first = addresses->front();
    std::string address;
    if (first.is_string() && IsIpLiteral(first.get<std::string>())) {
      address = first.get<std::string>();
    }
    ip_addresses_.emplace(id->get<std::string>(), address);
  }
}

void ConnectedDeviceInfo::SetIpAddress(const std::string& id,
                                       const std::string& ip_address) {
  ip_addresses_[id] = ip_address;
}

std::string ConnectedDeviceInfo::GetIpAddress(const std::string& id) const {
  auto it = ip_addresses_.find(id);
  return it == ip_addresses_.end() ? std::string() : it->second;
}

}  // namespace actions
}  // namespace quorvane
