#include "ap-daemons/monitor/throughput_probe_client.h"

#include <utility>

#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"

namespace quorvane {
namespace ap {
namespace throughput_probe {

namespace {

dbus::ObjectProxy* Proxy(dbus::Bus* bus) {
  return bus->GetObjectProxy(kServiceName, dbus::ObjectPath(kManagerPath));
}

}  // namespace

void GetSpeeds(dbus::Bus* bus, const std::string& interface_name,
               const std::string& mac, int32_t duration_ms, int32_t samples,
               SpeedsCallback on_success, std::function<void()> on_failure) {
  dbus::ObjectProxy* proxy = Proxy(bus);
  dbus::MethodCall call(*proxy, kManagerInterface, "GetSpeeds");
  dbus::MessageWriter writer(&call);
  writer.AppendString(interface_name);
  writer.AppendString(mac);
  writer.AppendInt32(duration_ms);
  writer.AppendInt32(samples);
  proxy->CallMethod(
      &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT,
      [on_success = std::move(on_success),
       on_failure = std::move(on_failure)](dbus::Response* response) {
        std::vector<int32_t> throughput;
        std::vector<int32_t> power_save;
        if (!response) {
          on_failure();
          return;
        }
        dbus::MessageReader reader(response);
        if (!reader.PopArrayOfInt32s(&throughput) ||
            !reader.PopArrayOfInt32s(&power_save) || reader.HasMoreData()) {
          on_failure();
          return;
        }
        on_success(throughput, power_save);
      });
}

void DirectSend(dbus::Bus* bus, const std::string& interface_name,
                const std::string& mac, int32_t duration_ms,
                int32_t packet_count, int32_t packet_size,
                std::function<void()> on_success,
                std::function<void()> on_failure) {
  dbus::ObjectProxy* proxy = Proxy(bus);
  dbus::MethodCall call(*proxy, kManagerInterface, "DirectSend");
  dbus::MessageWriter writer(&call);
  writer.AppendString(interface_name);
  writer.AppendString(mac);
  writer.AppendInt32(duration_ms);
  writer.AppendInt32(packet_count);
  writer.AppendInt32(packet_size);
  proxy->CallMethod(
      &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT,
      [on_success = std::move(on_success),
       on_failure = std::move(on_failure)](dbus::Response* response) {
        if (response) {
          on_success();
        } else {
          on_failure();
        }
      });
}

}  // namespace throughput_probe
}  // namespace ap
}  // namespace quorvane
