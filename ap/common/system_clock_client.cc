#include "ap/common/system_clock_client.h"

#include <utility>

#include "platform/base/logging.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/object_proxy.h"

namespace quorvane {
namespace ap {

namespace {
constexpr char kLastSyncInfo[] = "LastSyncInfo";
constexpr char kTimeUpdated[] = "TimeUpdated";
}  // namespace

SystemClockClient::SystemClockClient(std::shared_ptr<dbus::Bus> bus)
    : bus_(std::move(bus)),
      tlsdate_proxy_(
          bus_->GetObjectProxy(kServiceName, dbus::ObjectPath(kObjectPath))) {}

SystemClockClient::~SystemClockClient() = default;

bool SystemClockClient::GetLastSyncInfo(bool* synchronized, std::string* source,
                                        base::Time* time) {
  dbus::MethodCall method_call(*tlsdate_proxy_, kInterface, kLastSyncInfo);
  std::unique_ptr<dbus::Response> response = tlsdate_proxy_->CallMethodAndBlock(
      &method_call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
  if (!response) return false;
  dbus::MessageReader reader(response.get());
  bool reply_synchronized = false;
  std::string reply_source;
  int64_t reply_time = 0;
  if (!reader.PopBool(&reply_synchronized) ||
      !reader.PopString(&reply_source) || !reader.PopInt64(&reply_time)) {
    return false;
  }
  *synchronized = reply_synchronized;
  *source = reply_source;
  *time = base::Time::FromTimeT(static_cast<time_t>(reply_time));
  return true;
}

bool SystemClockClient::HasNetworkTime() {
  if (has_network_time_) return true;
  bool synchronized = false;
  std::string source;
  base::Time time;
  if (!GetLastSyncInfo(&synchronized, &source, &time) ||
      source != kNetworkSource) {
    return false;
  }
  LOG(INFO) << "Network time acquired";
  has_network_time_ = true;
  return true;
}

void SystemClockClient::RegisterNetworkTimeCallback(
    base::OnceClosure callback) {
  CHECK(!network_time_callback_) << "network_time_callback_.is_null()";
  network_time_callback_ = std::move(callback);
  tlsdate_proxy_->ConnectToSignal(
      kInterface, kTimeUpdated,
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &SystemClockClient::OnTimeUpdated),
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &SystemClockClient::OnSignalConnected));
}

void SystemClockClient::OnSignalConnected(const std::string& /*interface_name*/,
                                          const std::string& signal_name,
                                          bool success) {
  if (!success)
    LOG(ERROR) << "Failed to connect to " << signal_name << " signal";
  if (HasNetworkTime() && network_time_callback_) RunCallback();
}

void SystemClockClient::OnTimeUpdated(dbus::Signal* signal) {
  dbus::MessageReader reader(signal);
  std::string source;
  if (!reader.PopString(&source) || source != kNetworkSource) return;
  has_network_time_ = true;
  if (network_time_callback_) RunCallback();
}

void SystemClockClient::RunCallback() {
  // Cleared before it runs, so that the callback may register again.
  base::OnceClosure callback = std::move(network_time_callback_);
  network_time_callback_ = nullptr;
  callback();
}

}  // namespace ap
}  // namespace quorvane
