// /api/v1/cloud-devices/proxy: relays a cloud request that the phone
// application describes (endpoint URL, method, JSON body) through the cloud
// actions daemon, which checks it against the cloud's allow-list and sends
// it with the device's credential, and answers with the cloud's status and
// JSON body. Served on the home network only.

#ifndef ACTIONS_API_SERVER_CLOUD_DEVICES_REQUEST_HANDLER_H_
#define ACTIONS_API_SERVER_CLOUD_DEVICES_REQUEST_HANDLER_H_

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "actions/api-server/request_handlers.h"
#include "platform/base/weak_ptr.h"

namespace quorvane {
namespace actions {

class ManagedObjectWatcher;

class CloudDevicesRequestHandler : public JsonRequestHandler {
 public:
  // |cloud_actions_object_manager| is not owned and outlives the handler.
  explicit CloudDevicesRequestHandler(
      ManagedObjectWatcher* cloud_actions_object_manager);
  ~CloudDevicesRequestHandler() override;

 protected:
  void HandleJsonRequest(std::unique_ptr<webserv::Request> request,
                         const nlohmann::json& parameters,
                         ReplyCallback reply) override;

 private:
  ManagedObjectWatcher* cloud_actions_object_manager_;
  base::WeakPtrFactory<CloudDevicesRequestHandler> weak_ptr_factory_{this};
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_API_SERVER_CLOUD_DEVICES_REQUEST_HANDLER_H_
