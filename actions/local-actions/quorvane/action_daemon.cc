#include "actions/local-actions/quorvane/action_daemon.h"

#include "actions/local-actions/action_manager.h"
#include "actions/local-actions/hue/hue_module.h"
#include "actions/local-actions/quorvane/action_dbus_service_adaptor.h"
#include "actions/local-actions/quorvane/cloud_transport_on_tessaly.h"
#include "actions/local-actions/quorvane/quorvane_discovery.h"
#include "actions/local-actions/quorvane/quorvane_http_client.h"
#include "actions/local-actions/quorvane/quorvane_metrics.h"
#include "platform/base/filesystem_root.h"

namespace quorvane {
namespace actions {

QuorvaneActionDaemon::QuorvaneActionDaemon()
    : stavro::DBusServiceDaemon(kLocalActionsServiceName,
                                kLocalActionsObjectManagerPath) {}

QuorvaneActionDaemon::~QuorvaneActionDaemon() = default;

void QuorvaneActionDaemon::RegisterDBusObjectsAsync(
    stavro::dbus_utils::AsyncEventSequencer* sequencer) {
  cloud_transport_ = std::make_unique<CloudTransportOnTessaly>(bus_.get());
  http_client_ = std::make_unique<QuorvaneHttpClient>();
  action_manager_ = std::make_unique<ActionManager>(
      cloud_transport_.get(), http_client_.get(),
      std::make_unique<QuorvaneMetrics>(),
      std::make_unique<QuorvaneNupnpClient>(http_client_.get()),
      std::make_unique<QuorvaneSsdpClient>(),
      base::RootedPath(kHueConfigurationPath));
  cloud_transport_->SetActionManager(action_manager_.get());
  dbus_adaptor_ = std::make_unique<ActionDBusServiceAdaptor>(
      object_manager_.get(), bus_, action_manager_.get());
  dbus_adaptor_->RegisterAsync(sequencer->GetHandler(
      "ActionDBusServiceAdaptor::RegisterAsync() failed", true));
}

void QuorvaneActionDaemon::OnShutdown(int* exit_code) {
  // The adaptor first, so that no call reaches a destroyed manager.
  dbus_adaptor_.reset();
  action_manager_.reset();
  http_client_.reset();
  cloud_transport_.reset();
  stavro::DBusServiceDaemon::OnShutdown(exit_code);
}

}  // namespace actions
}  // namespace quorvane
