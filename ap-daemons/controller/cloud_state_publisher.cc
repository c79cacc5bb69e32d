#include "ap-daemons/controller/cloud_state_publisher.h"

#include <utility>

#include "ap-daemons/controller/controller_cloud_state.h"
#include "ap/common/cloud_state.h"
#include "platform/dbus/bus.h"
#include "platform/stavro/variant_dictionary.h"

namespace quorvane {
namespace ap {

CloudStatePublisher::CloudStatePublisher(
    dbus::Bus* bus, org::salvetto::Tessaly::ObjectManagerProxy* object_manager)
    : manager_(bus->GetObjectProxy(
                   org::salvetto::Tessaly::kServiceName,
                   dbus::ObjectPath(org::salvetto::Tessaly::kManagerPath)),
               nullptr),
      object_manager_(object_manager) {}

void CloudStatePublisher::Publish(const CloudState& state) {
  // The outcome is dropped, so nothing waits for it: a Set is answered, and
  // the loop goes on, while the cloud daemon takes the push in. The call
  // still leaves before anything this daemon sends afterwards.
  manager_.SendUpdateState(state);
}

void CloudStatePublisher::PushNameServers(
    const std::vector<std::string>& name_servers) {
  if (name_servers == published_name_servers_) return;
  org::salvetto::Tessaly::ManagerProxy* manager =
      object_manager_->GetManagerProxy();
  if (!manager) return;
  CloudState state;
  state.Set(kDnsStateKey,
            stavro::VariantDictionary{{"_servers", name_servers}});
  manager->UpdateState(state, nullptr);
  published_name_servers_ = name_servers;
}

}  // namespace ap
}  // namespace quorvane
