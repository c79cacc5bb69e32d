// The ways smart-light bridges on the LAN can be discovered: the cloud's
// discovery service and SSDP announcements.

#ifndef ACTIONS_LOCAL_ACTIONS_DISCOVERY_H_
#define ACTIONS_LOCAL_ACTIONS_DISCOVERY_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "actions/common/action.h"

namespace quorvane {
namespace actions {

class NupnpClient {
 public:
  // (bridge id, IP address) pairs.
  using BridgeList = std::vector<std::pair<std::string, std::string>>;
  using DiscoverCallback = std::function<void(
      bool success, const ActionError& error, const BridgeList& bridges)>;

  virtual ~NupnpClient() = default;
  virtual void Discover(DiscoverCallback callback) = 0;
};

struct SsdpDevice {
  std::string address;
  // A bridge's token begins with "IpBridge".
  std::vector<std::string> server_tokens;
  std::vector<std::pair<std::string, std::string>> headers;
};

class SsdpClient {
 public:
  // True when the listener took the device.
  using Listener = std::function<bool(const SsdpDevice& device)>;

  SsdpClient() = default;
  SsdpClient(const SsdpClient&) = delete;
  SsdpClient& operator=(const SsdpClient&) = delete;
  virtual ~SsdpClient() = default;

  void AddListener(Listener listener) {
    listeners_.push_back(std::move(listener));
  }

 protected:
  const std::vector<Listener>& listeners() const { return listeners_; }

 private:
  std::vector<Listener> listeners_;
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_DISCOVERY_H_
