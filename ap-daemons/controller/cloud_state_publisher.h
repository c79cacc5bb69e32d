// Sends the controller's cloud state to the cloud-registration daemon. The
// full and the runtime pushes go to the daemon's Manager path whether or not
// the daemon serves (a push made while it is away is lost until the next
// one); the name-server push goes only to a Manager the daemon announced and
// is kept for the next report otherwise. No push is logged or retried: the
// next push of the same kind sends the whole current value again.

#ifndef AP_DAEMONS_CONTROLLER_CLOUD_STATE_PUBLISHER_H_
#define AP_DAEMONS_CONTROLLER_CLOUD_STATE_PUBLISHER_H_

#include <string>
#include <vector>

#include "ap/common/tessaly_proxy.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace quorvane {
namespace ap {

class CloudState;

class CloudStatePublisher {
 public:
  // |object_manager| must outlive the publisher.
  CloudStatePublisher(
      dbus::Bus* bus,
      org::salvetto::Tessaly::ObjectManagerProxy* object_manager);
  CloudStatePublisher(const CloudStatePublisher&) = delete;
  CloudStatePublisher& operator=(const CloudStatePublisher&) = delete;

  // The full or the runtime push. Sends the call without waiting for it;
  // its outcome is dropped.
  void Publish(const CloudState& state);

  // The name-server push: sends _apState._dns unless |name_servers| is what
  // was last published.
  void PushNameServers(const std::vector<std::string>& name_servers);

  // What _apState._dns last carried; the full push sets it for custom name
  // servers, which it publishes itself.
  const std::vector<std::string>& published_name_servers() const {
    return published_name_servers_;
  }
  void set_published_name_servers(std::vector<std::string> name_servers) {
    published_name_servers_ = std::move(name_servers);
  }

 private:
  org::salvetto::Tessaly::ManagerProxy manager_;
  org::salvetto::Tessaly::ObjectManagerProxy* object_manager_;
  std::vector<std::string> published_name_servers_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_CLOUD_STATE_PUBLISHER_H_
