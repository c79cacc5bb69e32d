// Client bindings of the cloud-registration daemon (service
// org.salvetto.Tessaly): its object manager at /org/salvetto/Tessaly and
// the Manager object it exports while it serves. Every call blocks with the
// bus's default timeout; failures come back as error objects, D-Bus errors
// unchanged.

#ifndef AP_COMMON_TESSALY_PROXY_H_
#define AP_COMMON_TESSALY_PROXY_H_

#include <functional>
#include <memory>
#include <string>

#include "platform/dbus/object_manager.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/property.h"
#include "platform/stavro/error.h"

namespace dbus {
class Bus;
class ObjectProxy;
}  // namespace dbus

namespace quorvane {
namespace ap {
class CloudState;
}  // namespace ap
}  // namespace quorvane

namespace org {
namespace salvetto {
namespace Tessaly {

constexpr char kServiceName[] = "org.salvetto.Tessaly";
constexpr char kObjectManagerPath[] = "/org/salvetto/Tessaly";
constexpr char kManagerPath[] = "/org/salvetto/Tessaly/Manager";
constexpr char kManagerInterface[] = "org.salvetto.Tessaly.Manager";

// The values of the Manager's Status.
constexpr char kStatusUnconfigured[] = "unconfigured";
constexpr char kStatusConnected[] = "connected";
constexpr char kStatusInvalidCredentials[] = "invalid_credentials";

// The Manager's properties as the object manager last reported them.
class ManagerProperties : public dbus::PropertySet {
 public:
  ManagerProperties(dbus::ObjectProxy* object_proxy,
                    PropertyChangedCallback callback);

  dbus::Property<std::string> status;
  dbus::Property<std::string> model_id;
  dbus::Property<std::string> description;
  dbus::Property<std::string> location;
  // The device's cloud state as JSON text.
  dbus::Property<std::string> state;
  // The cloud's identifier of the device; empty while not registered.
  dbus::Property<std::string> device_id;
};

// The methods of the Manager on one object proxy: the one the object
// manager hands out, or a plain proxy of kManagerPath that calls whether or
// not the daemon serves.
class ManagerProxy {
 public:
  // |properties| may be null (a plain proxy knows no properties).
  ManagerProxy(dbus::ObjectProxy* object_proxy, ManagerProperties* properties);
  ManagerProxy(const ManagerProxy&) = delete;
  ManagerProxy& operator=(const ManagerProxy&) = delete;

  bool RegisterDevice(const std::string& ticket_id, std::string* device_id,
                      stavro::ErrorPtr* error);
  bool UpdateDeviceInfo(const std::string& name, const std::string& description,
                        const std::string& location, stavro::ErrorPtr* error);
  bool CheckDeviceRegistered(std::string* device_id, stavro::ErrorPtr* error);
  // Replaces the given keys of the device's state; other keys stay.
  bool UpdateState(const quorvane::ap::CloudState& state,
                   stavro::ErrorPtr* error);
  // The same call for a caller that drops its outcome: sent at once and
  // marked as wanting no reply, so none is sent back or waited for.
  void SendUpdateState(const quorvane::ap::CloudState& state);
  // The device's whole cloud state as JSON text.
  bool GetState(std::string* state, stavro::ErrorPtr* error);
  // Queues a command for the device as if the cloud had sent it: |command|
  // is a JSON object with "name" and "parameters".
  bool AddCommand(const std::string& command, std::string* command_id,
                  stavro::ErrorPtr* error);

  // Asks the daemon for its State anew; the answer replaces the cached
  // value and is reported as a change of the property (nothing on a plain
  // proxy). The State announced with the object may be older than the
  // moment its changes were first listened for: one that came in between
  // was never seen, and this answer is at least as new as the listening.
  void RefreshState();

  // Cached properties; empty texts on a plain proxy.
  std::string status() const;
  std::string model_id() const;
  std::string description() const;
  std::string location() const;
  std::string state() const;
  std::string device_id() const;

  dbus::ObjectProxy* GetObjectProxy() const { return object_proxy_; }

 private:
  dbus::ObjectProxy* object_proxy_;
  ManagerProperties* properties_;
};

// Follows the daemon's managed objects. The Manager's proxy exists from the
// moment the daemon announces the object until it withdraws it or leaves the
// bus.
class ObjectManagerProxy : public dbus::ObjectManager::Interface {
 public:
  using ManagerAddedCallback = std::function<void(ManagerProxy* manager)>;
  using ManagerRemovedCallback = std::function<void()>;
  using PropertyChangedCallback =
      std::function<void(ManagerProxy* manager, const std::string& name)>;

  explicit ObjectManagerProxy(dbus::Bus* bus);
  ObjectManagerProxy(const ObjectManagerProxy&) = delete;
  ObjectManagerProxy& operator=(const ObjectManagerProxy&) = delete;
  ~ObjectManagerProxy() override;

  // Null while the daemon does not export its Manager.
  ManagerProxy* GetManagerProxy() const { return manager_.get(); }

  // A callback set while the Manager is known is not run for it.
  void SetManagerAddedCallback(ManagerAddedCallback callback) {
    manager_added_ = std::move(callback);
  }
  void SetManagerRemovedCallback(ManagerRemovedCallback callback) {
    manager_removed_ = std::move(callback);
  }
  void SetPropertyChangedCallback(PropertyChangedCallback callback) {
    property_changed_ = std::move(callback);
  }

  // The underlying object manager, where the command objects' interface is
  // registered as well.
  dbus::ObjectManager* object_manager() const { return object_manager_; }

  // dbus::ObjectManager::Interface:
  std::unique_ptr<dbus::PropertySet> CreateProperties(
      dbus::ObjectProxy* object_proxy, const dbus::ObjectPath& object_path,
      const std::string& interface_name) override;
  void ObjectAdded(const dbus::ObjectPath& object_path,
                   const std::string& interface_name) override;
  void ObjectRemoved(const dbus::ObjectPath& object_path,
                     const std::string& interface_name) override;

 private:
  void OnPropertyChanged(const dbus::ObjectPath& object_path,
                         const std::string& name);

  dbus::ObjectManager* object_manager_;
  std::unique_ptr<ManagerProxy> manager_;
  dbus::ObjectPath manager_path_;
  ManagerAddedCallback manager_added_;
  ManagerRemovedCallback manager_removed_;
  PropertyChangedCallback property_changed_;
};

}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

#endif  // AP_COMMON_TESSALY_PROXY_H_
