#include "actions/cloud-actions/cloud_action_daemon.h"

#include <utility>

#include "actions/cloud-actions/cloud_action_manager.h"
#include "actions/cloud-actions/cloud_actions_service.h"
#include "ap/common/tessaly_proxy.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace actions {

namespace service = org::salvetto::actions::CloudActions;

CloudActionManagerDBusAdaptor::CloudActionManagerDBusAdaptor(
    stavro::dbus_utils::ExportedObjectManager* object_manager,
    const std::shared_ptr<dbus::Bus>& bus, CloudActionManager* manager)
    : dbus_object_(object_manager, bus,
                   dbus::ObjectPath(service::kManagerPath)),
      cloud_action_manager_(manager) {}

CloudActionManagerDBusAdaptor::~CloudActionManagerDBusAdaptor() = default;

void CloudActionManagerDBusAdaptor::RegisterAsync(
    stavro::dbus_utils::AsyncEventSequencer* sequencer) {
  dbus_object_.AddOrGetInterface(service::kManagerInterface)
      ->AddMethodHandler(service::kRedirectRequestMethod, this,
                         &CloudActionManagerDBusAdaptor::RedirectRequest);
  dbus_object_.RegisterAsync(sequencer->GetHandler(
      "CloudActionManagerDBusAdaptor::RegisterAsync() failed", true));
}

void CloudActionManagerDBusAdaptor::RedirectRequest(
    std::unique_ptr<RedirectResponse> response, const std::string& endpoint,
    const std::string& method, const std::string& body) {
  // The callback may outlive this adaptor; the response goes with it.
  std::shared_ptr<RedirectResponse> pending(std::move(response));
  base::WeakPtr<CloudActionManagerDBusAdaptor> weak =
      weak_ptr_factory_.GetWeakPtr();
  cloud_action_manager_->RedirectRequest(
      endpoint, method, body,
      [weak, pending](const stavro::Error* error, int status,
                      const std::string& text) {
        if (!weak) return;
        if (error) {
          pending->ReplyWithError(error);
        } else {
          pending->Return(status, text);
        }
      });
}

CloudActionDaemon::CloudActionDaemon()
    : stavro::DBusServiceDaemon(service::kServiceName,
                                service::kObjectManagerPath) {}

CloudActionDaemon::~CloudActionDaemon() = default;

void CloudActionDaemon::RegisterDBusObjectsAsync(
    stavro::dbus_utils::AsyncEventSequencer* sequencer) {
  tessaly_object_manager_ =
      std::make_unique<org::salvetto::Tessaly::ObjectManagerProxy>(bus_.get());
  cloud_action_manager_ =
      std::make_unique<CloudActionManager>(tessaly_object_manager_.get());
  dbus_adaptor_ = std::make_unique<CloudActionManagerDBusAdaptor>(
      object_manager_.get(), bus_, cloud_action_manager_.get());
  dbus_adaptor_->RegisterAsync(sequencer);
}

void CloudActionDaemon::OnShutdown(int* exit_code) {
  dbus_adaptor_.reset();
  cloud_action_manager_.reset();
  tessaly_object_manager_.reset();
  stavro::DBusServiceDaemon::OnShutdown(exit_code);
}

}  // namespace actions
}  // namespace quorvane
