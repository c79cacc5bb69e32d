// Client bindings of the connection manager's D-Bus interfaces
// (service org.salvetto.plovenix): the Manager at "/", and Device, Service
// and IPConfig objects at the paths the manager's properties name.
//
// Several bindings of one process often name the same object (the WAN
// service is usually also the selected service). The bus keeps one object
// proxy per path, so bindings share it through a reference count: the proxy
// is removed from the bus only when the last binding of its path is gone,
// and each binding's PropertyChanged subscription ends with the binding.

#ifndef AP_DAEMONS_COMMON_PLOVENIX_PROXIES_H_
#define AP_DAEMONS_COMMON_PLOVENIX_PROXIES_H_

#include <functional>
#include <memory>
#include <string>

#include "platform/dbus/bus.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/any.h"
#include "platform/stavro/error.h"
#include "platform/stavro/variant_dictionary.h"

namespace org {
namespace salvetto {
namespace plovenix {

constexpr char kServiceName[] = "org.salvetto.plovenix";
constexpr char kManagerInterface[] = "org.salvetto.plovenix.Manager";
constexpr char kDeviceInterface[] = "org.salvetto.plovenix.Device";
constexpr char kServiceInterface[] = "org.salvetto.plovenix.Service";
constexpr char kIPConfigInterface[] = "org.salvetto.plovenix.IPConfig";
constexpr char kPropertyChangedSignal[] = "PropertyChanged";
constexpr char kGetPropertiesMethod[] = "GetProperties";

// Reads an a{sv} property dictionary from |reader|. Entries whose values
// this binding cannot represent are skipped, so one odd property does not
// hide the others. False when the next value is not an a{sv}.
bool PopPropertyDictionary(dbus::MessageReader* reader,
                           stavro::VariantDictionary* properties);

class ProxyBase {
 public:
  // (property name, value) of one PropertyChanged signal.
  using PropertyChangedCallback =
      std::function<void(const std::string& name, const stavro::Any& value)>;
  using OnConnectedCallback = dbus::ObjectProxy::OnConnectedCallback;

  ProxyBase(const ProxyBase&) = delete;
  ProxyBase& operator=(const ProxyBase&) = delete;
  virtual ~ProxyBase();

  // Blocking GetProperties with the bus's default timeout.
  bool GetProperties(stavro::VariantDictionary* properties,
                     stavro::ErrorPtr* error = nullptr);

  // Blocking SetProperty(s, v) / ClearProperty(s) of this object's
  // interface, with the bus's default timeout; |error| gets the connection
  // manager's D-Bus error.
  bool SetProperty(const std::string& name, const stavro::Any& value,
                   stavro::ErrorPtr* error = nullptr);
  bool ClearProperty(const std::string& name,
                     stavro::ErrorPtr* error = nullptr);

  // Follows PropertyChanged of this object for the binding's lifetime.
  // |on_connected| runs later from the loop with the outcome; neither
  // callback runs after the binding is destroyed. One subscription per
  // binding.
  void ConnectToPropertyChanged(PropertyChangedCallback callback,
                                OnConnectedCallback on_connected);

  dbus::ObjectProxy* GetObjectProxy() const;
  const dbus::ObjectPath& GetObjectPath() const { return path_; }
  const std::string& interface_name() const { return interface_; }
  dbus::Bus* bus() const { return bus_.get(); }

 protected:
  ProxyBase(const std::shared_ptr<dbus::Bus>& bus, const std::string& interface,
            const dbus::ObjectPath& path);

  // Blocking call of |method| of this object's interface with the arguments
  // |write| appends (none when null), ignoring what the reply carries.
  bool CallAndBlock(const std::string& method,
                    const std::function<void(dbus::MessageWriter*)>& write,
                    stavro::ErrorPtr* error);

 private:
  std::shared_ptr<dbus::Bus> bus_;
  std::string interface_;
  dbus::ObjectPath path_;
  int subscription_ = 0;
};

// One property of one connection-manager object (blocking); false when the
// object cannot be read or the property is missing or of another type.
template <typename T>
bool ReadProperty(ProxyBase* proxy, const std::string& name, T* value) {
  stavro::VariantDictionary properties;
  if (!proxy->GetProperties(&properties)) return false;
  auto it = properties.find(name);
  return it != properties.end() && it->second.GetValue(value);
}

class ManagerProxy : public ProxyBase {
 public:
  static constexpr const char* kInterface = kManagerInterface;
  // The manager lives at "/" whatever |path| says.
  explicit ManagerProxy(
      const std::shared_ptr<dbus::Bus>& bus,
      const dbus::ObjectPath& /*path*/ = dbus::ObjectPath("/"))
      : ProxyBase(bus, kManagerInterface, dbus::ObjectPath("/")) {}

  // Takes |interface_name| away from the connection manager's control, or
  // hands it back, on behalf of |claimer_name|.
  bool ClaimInterface(const std::string& claimer_name,
                      const std::string& interface_name,
                      stavro::ErrorPtr* error = nullptr);
  bool ReleaseInterface(const std::string& claimer_name,
                        const std::string& interface_name,
                        stavro::ErrorPtr* error = nullptr);
};

class DeviceProxy : public ProxyBase {
 public:
  static constexpr const char* kInterface = kDeviceInterface;
  DeviceProxy(const std::shared_ptr<dbus::Bus>& bus,
              const dbus::ObjectPath& path)
      : ProxyBase(bus, kDeviceInterface, path) {}
};

class ServiceProxy : public ProxyBase {
 public:
  static constexpr const char* kInterface = kServiceInterface;
  ServiceProxy(const std::shared_ptr<dbus::Bus>& bus,
               const dbus::ObjectPath& path)
      : ProxyBase(bus, kServiceInterface, path) {}

  // Sets several properties in one call.
  bool SetProperties(const stavro::VariantDictionary& properties,
                     stavro::ErrorPtr* error = nullptr);
  bool Connect(stavro::ErrorPtr* error = nullptr);
  bool Disconnect(stavro::ErrorPtr* error = nullptr);
};

class IPConfigProxy : public ProxyBase {
 public:
  static constexpr const char* kInterface = kIPConfigInterface;
  IPConfigProxy(const std::shared_ptr<dbus::Bus>& bus,
                const dbus::ObjectPath& path)
      : ProxyBase(bus, kIPConfigInterface, path) {}
};

}  // namespace plovenix
}  // namespace salvetto
}  // namespace org

#endif  // AP_DAEMONS_COMMON_PLOVENIX_PROXIES_H_
