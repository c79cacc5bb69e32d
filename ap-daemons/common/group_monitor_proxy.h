// The group monitor's properties (service org.salvetto.ap.GroupMonitor):
// whether this node is the mesh root, is connected to it or lost it, and the
// software version the root reports.

#ifndef AP_DAEMONS_COMMON_GROUP_MONITOR_PROXY_H_
#define AP_DAEMONS_COMMON_GROUP_MONITOR_PROXY_H_

#include <functional>
#include <memory>
#include <string>

#include "platform/base/weak_ptr.h"

namespace dbus {
class Bus;
class ObjectProxy;
}  // namespace dbus

namespace quorvane {
namespace ap {

class GroupMonitorProxyInterface {
 public:
  using PropertyChangedCallback = std::function<void(const std::string& name)>;
  using NameOwnerChangedCallback = std::function<void(
      const std::string& old_owner, const std::string& new_owner)>;

  static constexpr char kServiceName[] = "org.salvetto.ap.GroupMonitor";
  static constexpr char kObjectPath[] = "/org/salvetto/ap/GroupMonitor";
  static constexpr char kInterface[] = "org.salvetto.ap.GroupMonitor";
  static constexpr char kIsRootProperty[] = "IsRoot";
  static constexpr char kConnectedToRootProperty[] = "ConnectedToRoot";
  static constexpr char kLostProperty[] = "Lost";
  static constexpr char kRootSoftwareVersionProperty[] = "RootSoftwareVersion";

  virtual ~GroupMonitorProxyInterface() = default;

  // The values last announced; false and empty before the first.
  virtual bool is_root() const = 0;
  virtual bool connected_to_root() const = 0;
  virtual bool lost() const = 0;
  virtual std::string root_software_version() const = 0;

  // Runs with the name of each property announced, changed or not.
  virtual void SetPropertyChangedCallback(PropertyChangedCallback callback) = 0;
  // Runs when the service's owner changes; an empty new owner means the
  // group monitor left the bus.
  virtual void SetNameOwnerChangedCallback(
      NameOwnerChangedCallback callback) = 0;
};

class GroupMonitorProxy : public GroupMonitorProxyInterface {
 public:
  // |bus| must outlive the proxy. Reads every property once the service is
  // there, so a daemon started after the group monitor does not wait for
  // its next change.
  explicit GroupMonitorProxy(dbus::Bus* bus);
  GroupMonitorProxy(const GroupMonitorProxy&) = delete;
  GroupMonitorProxy& operator=(const GroupMonitorProxy&) = delete;
  ~GroupMonitorProxy() override;

  bool is_root() const override;
  bool connected_to_root() const override;
  bool lost() const override;
  std::string root_software_version() const override;
  void SetPropertyChangedCallback(PropertyChangedCallback callback) override;
  void SetNameOwnerChangedCallback(NameOwnerChangedCallback callback) override;

 private:
  struct Properties;

  void OnPropertyChanged(const std::string& name);
  void OnNameOwnerChanged(const std::string& old_owner,
                          const std::string& new_owner);
  void OnServiceAvailable(bool available);

  dbus::ObjectProxy* object_proxy_;  // Owned by the bus.
  std::unique_ptr<Properties> properties_;
  PropertyChangedCallback property_changed_;
  NameOwnerChangedCallback name_owner_changed_;
  base::WeakPtrFactory<GroupMonitorProxy> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_GROUP_MONITOR_PROXY_H_
