// steerling's access to hostapd: one control-socket monitor per private
// radio interface, whose station events go to every registered callback and
// through which the services send commands.

#ifndef AP_DAEMONS_STEERLING_HOSTAPD_INTERFACE_H_
#define AP_DAEMONS_STEERLING_HOSTAPD_INTERFACE_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/monitor/parsers/hostapd_monitor.h"

namespace quorvane {
namespace ap {

class HostapdInterface {
 public:
  using EventCallback = std::function<void(
      const std::string& interface_name, HostapdEventType type,
      const std::string& mac, const std::vector<std::string>& arguments)>;

  static constexpr char kClientName[] = "wireless_optimizer";
  static constexpr char kControlDirectory[] = "/var/run/hostapd";

  HostapdInterface();
  HostapdInterface(const HostapdInterface&) = delete;
  HostapdInterface& operator=(const HostapdInterface&) = delete;
  virtual ~HostapdInterface();

  // One monitor for each of |interfaces|, attaching as soon as hostapd's
  // socket exists.
  void Init(const std::vector<std::string>& interfaces);
  void RegisterEventCallback(EventCallback callback);
  void OnHostapdEvent(const std::string& interface_name, HostapdEventType type,
                      const std::string& mac,
                      const std::vector<std::string>& arguments);
  // Sends |command| to the hostapd of |interface_name|; dropped for an
  // interface without a monitor. The reply is not read.
  virtual void SendCommand(const std::string& interface_name,
                           const std::string& command);

 private:
  std::map<std::string, std::unique_ptr<HostapdMonitorImpl>> monitors_;
  std::vector<EventCallback> callbacks_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_STEERLING_HOSTAPD_INTERFACE_H_
