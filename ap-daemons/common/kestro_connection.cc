#include "ap-daemons/common/kestro_connection.h"

namespace quorvane {
namespace ap {

namespace internal {

const std::vector<dbus::ObjectPath>* GetPathList(const stavro::Any& value) {
  return value.GetPtr<std::vector<dbus::ObjectPath>>();
}

}  // namespace internal

KestroConnection::KestroConnection(std::shared_ptr<dbus::Bus> bus)
    : root_(std::make_unique<ManagerWrapper>(bus)), bus_(std::move(bus)) {
  root_->SetObjectPath("/");
  // A listener of our own rather than the shared proxy's single owner
  // callback, so several clients on one bus each see the change and none
  // is reached after its destruction.
  owner_listener_ = bus_->ListenForServiceOwnerChange(
      org::salvetto::plovenix::kServiceName,
      [this](const std::string& new_owner) {
        OnNameOwnerChanged(std::string(), new_owner);
      });
}

KestroConnection::~KestroConnection() {
  bus_->UnlistenForServiceOwnerChange(org::salvetto::plovenix::kServiceName,
                                      owner_listener_);
}

void KestroConnection::OnNameOwnerChanged(const std::string& /*old_owner*/,
                                          const std::string& new_owner) {
  // A new owner announces its state through PropertyChanged of the
  // manager, which the root still follows.
  if (!new_owner.empty()) return;
  root_->DeliverDefaults();
}

}  // namespace ap
}  // namespace quorvane
