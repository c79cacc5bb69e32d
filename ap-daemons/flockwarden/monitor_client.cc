#include "ap-daemons/flockwarden/monitor_client.h"

#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/scoped_dbus_error.h"
#include "platform/stavro/dbus/dbus_error.h"

namespace quorvane {
namespace ap {

namespace {
constexpr char kMonitorService[] = "org.salvetto.ap.Monitor";
constexpr char kMonitorPath[] = "/org/salvetto/ap/Monitor/Manager";
constexpr char kMonitorInterface[] = "org.salvetto.ap.Monitor.Manager";
}  // namespace

MonitorClient::MonitorClient(std::shared_ptr<dbus::Bus> bus)
    : bus_(std::move(bus)) {}

MonitorClient::~MonitorClient() = default;

bool MonitorClient::SetSalt(const std::vector<uint8_t>& salt,
                            stavro::ErrorPtr* error) {
  dbus::ObjectProxy* proxy =
      bus_->GetObjectProxy(kMonitorService, dbus::ObjectPath(kMonitorPath));
  dbus::MethodCall call(*proxy, kMonitorInterface, "SetSalt");
  dbus::MessageWriter(&call).AppendArrayOfBytes(salt);
  dbus::ScopedDBusError dbus_error;
  std::unique_ptr<dbus::Response> response =
      proxy->CallMethodAndBlockWithErrorDetails(
          &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, &dbus_error);
  if (response) return true;
  if (dbus_error.is_set()) {
    stavro::dbus_utils::AddDBusError(error, dbus_error.name(),
                                     dbus_error.message());
  } else {
    stavro::Error::AddTo(error, stavro::errors::kDBusDomain,
                         "org.freedesktop.DBus.Error.NoReply",
                         "No reply from the monitor");
  }
  return false;
}

}  // namespace ap
}  // namespace quorvane
