// /api/v1/connected-devices and the device paths below it: the listing of
// the smart-light bridges (as the local actions daemon publishes them in
// the cloud state) and the commands on them, which a device-type endpoint
// turns into an action for the local actions daemon. Pairing can also share
// the bridge with the guest network, and unpairing withdraw it. Open only
// while the guest network's welcome mat is enabled.
//
// On the guest network only the bridges the guest configuration shares are
// listed and can be commanded: a guest controls what the home shared with
// guests, not every light of the LAN.

#ifndef ACTIONS_API_SERVER_CONNECTED_DEVICES_REQUEST_HANDLER_H_
#define ACTIONS_API_SERVER_CONNECTED_DEVICES_REQUEST_HANDLER_H_

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "actions/api-server/request_handlers.h"
#include "platform/base/weak_ptr.h"
#include "platform/stavro/variant_dictionary.h"

namespace org {
namespace salvetto {
namespace Tessaly {
class ObjectManagerProxy;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace ap {
class DeviceConfiguration;
}  // namespace ap

namespace actions {

class CloudStateCache;
class Endpoint;
class ManagedObjectWatcher;

class ConnectedDevicesRequestHandler : public JsonRequestHandler {
 public:
  // The watchers, the proxy and the cache are not owned and outlive the
  // handler. |cloud_state| follows |tessaly_object_manager|'s state.
  ConnectedDevicesRequestHandler(
      bool guest, ManagedObjectWatcher* local_actions_object_manager,
      org::salvetto::Tessaly::ObjectManagerProxy* tessaly_object_manager,
      const CloudStateCache* cloud_state,
      ManagedObjectWatcher* controller_object_manager);
  ~ConnectedDevicesRequestHandler() override;

 protected:
  void HandleJsonRequest(std::unique_ptr<webserv::Request> request,
                         const nlohmann::json& parameters,
                         ReplyCallback reply) override;
  // The controller's device configuration, asked over the bus.
  virtual bool ReadDeviceConfiguration(ap::DeviceConfiguration* configuration);

 private:
  // Edits the guest network's list of shared stations in place.
  using ListOperation = std::function<bool(nlohmann::json* list)>;

  void OnCommandSuccess(const ReplyCallback& reply,
                        const std::string& bridge_id, bool share, bool unshare,
                        const stavro::VariantDictionary& result);
  // The bridge configuration as the cloud state holds it now (200), or null
  // (500).
  const nlohmann::json* ListBridges(int* status);
  // Whether the cloud state can be read, logged when not.
  bool CloudStateUsable();
  bool UpdateSharedStations(const ListOperation& operation);

  const bool guest_;
  ManagedObjectWatcher* local_actions_object_manager_;
  org::salvetto::Tessaly::ObjectManagerProxy* tessaly_object_manager_;
  const CloudStateCache* cloud_state_;
  ManagedObjectWatcher* controller_object_manager_;
  std::map<std::string, std::unique_ptr<Endpoint>> endpoints_;
  base::WeakPtrFactory<ConnectedDevicesRequestHandler> weak_ptr_factory_{this};
};

// The list operations of the shared stations: true when the list is as
// asked afterwards.
bool AddSharedStation(nlohmann::json* list, const std::string& station_id);
bool RemoveSharedStation(nlohmann::json* list, const std::string& station_id);

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_API_SERVER_CONNECTED_DEVICES_REQUEST_HANDLER_H_
