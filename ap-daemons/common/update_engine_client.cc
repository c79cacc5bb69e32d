#include "ap-daemons/common/update_engine_client.h"

#include <map>
#include <utility>

#include "platform/base/logging.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/object_proxy.h"

namespace quorvane {
namespace ap {

namespace {

// (last checked seconds, progress, operation, new version, new size), the
// body of both the GetStatus reply and the StatusUpdate signal.
bool PopStatus(dbus::MessageReader* reader, UpdateEngineStatus* status) {
  int64_t last_checked = 0;
  UpdateEngineStatus result;
  if (!reader->PopInt64(&last_checked) ||
      !reader->PopDouble(&result.progress) ||
      !reader->PopString(&result.current_operation) ||
      !reader->PopString(&result.new_version) ||
      !reader->PopInt64(&result.new_size)) {
    return false;
  }
  if (last_checked != 0) {
    result.last_checked_time =
        base::Time::UnixEpoch() + base::TimeDelta::Seconds(last_checked);
  }
  result.status = UpdateEngineClient::GetStatusName(result);
  *status = result;
  return true;
}

}  // namespace

UpdateEngineClient::UpdateEngineClient()
    : bus_(std::make_shared<dbus::Bus>()), owns_bus_(true) {
  bus_->Connect();
  proxy_ = bus_->GetObjectProxy(kServiceName, dbus::ObjectPath(kObjectPath));
}

UpdateEngineClient::UpdateEngineClient(std::shared_ptr<dbus::Bus> bus)
    : bus_(std::move(bus)), owns_bus_(false) {
  proxy_ = bus_->GetObjectProxy(kServiceName, dbus::ObjectPath(kObjectPath));
}

UpdateEngineClient::~UpdateEngineClient() {
  if (owns_bus_) bus_->ShutdownAndBlock();
}

std::string UpdateEngineClient::GetStatusName(
    const UpdateEngineStatus& status) {
  static const auto* const kWords = new std::map<std::string, std::string>{
      {"UPDATE_STATUS_IDLE", "idle"},
      {"UPDATE_STATUS_CHECKING_FOR_UPDATE", "checking"},
      {"UPDATE_STATUS_UPDATE_AVAILABLE", "waiting"},
      {"UPDATE_STATUS_DOWNLOADING", "downloading"},
      {"UPDATE_STATUS_VERIFYING", "downloading"},
      {"UPDATE_STATUS_FINALIZING", "updating"},
      {"UPDATE_STATUS_UPDATED_NEED_REBOOT", "updated"},
  };
  if (status.last_checked_time.is_null()) return "unknown";
  auto it = kWords->find(status.current_operation);
  return it == kWords->end() ? "unknown" : it->second;
}

bool UpdateEngineClient::GetStatus(UpdateEngineStatus* status) {
  if (!bus_->IsConnected()) return false;
  dbus::MethodCall call(*proxy_, kInterface, "GetStatus");
  std::unique_ptr<dbus::Response> response =
      proxy_->CallMethodAndBlock(&call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
  return response && ReadStatus(response.get(), status);
}

bool UpdateEngineClient::ReadStatus(dbus::Message* message,
                                    UpdateEngineStatus* status) {
  dbus::MessageReader reader(message);
  return PopStatus(&reader, status);
}

bool UpdateEngineClient::AttemptUpdate() { return AttemptUpdateWithUrl(""); }

bool UpdateEngineClient::AttemptUpdateWithUrl(const std::string& url) {
  if (!bus_->IsConnected()) return false;
  dbus::MethodCall call(*proxy_, kInterface, "AttemptUpdateWithFlags");
  dbus::MessageWriter writer(&call);
  writer.AppendString("");
  writer.AppendString(url);
  writer.AppendInt32(1);
  return proxy_->CallMethodAndBlock(
             &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT) != nullptr;
}

void UpdateEngineClient::RegisterStatusCallback(StatusCallback callback) {
  callbacks_.push_back(std::move(callback));
  if (callbacks_.size() != 1 || !bus_->IsConnected()) return;
  base::WeakPtr<UpdateEngineClient> weak = weak_factory_.GetWeakPtr();
  proxy_->ConnectToSignal(
      kInterface, "StatusUpdate",
      [weak](dbus::Signal* signal) {
        if (weak) weak->OnStatusUpdate(signal);
      },
      [weak](const std::string& interface, const std::string& signal,
             bool connected) {
        if (weak) weak->OnStatusUpdateConnected(interface, signal, connected);
      });
}

void UpdateEngineClient::OnStatusUpdateConnected(const std::string& interface,
                                                 const std::string& signal,
                                                 bool connected) {
  if (!connected) {
    LOG(ERROR) << "Unable to connect to signal: " << signal
               << " on interface: " << interface;
    return;
  }
  UpdateEngineStatus status;
  if (!GetStatus(&status)) {
    LOG(WARNING) << "Unable to read update engine status.";
    return;
  }
  RunCallbacks(status);
}

void UpdateEngineClient::OnStatusUpdate(dbus::Signal* signal) {
  dbus::MessageReader reader(signal);
  UpdateEngineStatus status;
  if (!PopStatus(&reader, &status)) return;
  RunCallbacks(status);
}

void UpdateEngineClient::RunCallbacks(const UpdateEngineStatus& status) {
  // A callback may destroy this client.
  base::WeakPtr<UpdateEngineClient> weak = weak_factory_.GetWeakPtr();
  for (size_t i = 0; i < callbacks_.size(); ++i) {
    StatusCallback callback = callbacks_[i];
    callback(status);
    if (!weak) return;
  }
}

bool UpdateEngineClient::SetCohortHint(const std::string& hint) {
  if (!bus_->IsConnected()) return false;
  dbus::MethodCall call(*proxy_, kInterface, "SetCohortHint");
  dbus::MessageWriter(&call).AppendString(hint);
  return proxy_->CallMethodAndBlock(
             &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT) != nullptr;
}

bool UpdateEngineClient::SetChannel(const std::string& channel) {
  if (!bus_->IsConnected()) return false;
  dbus::MethodCall call(*proxy_, kInterface, "SetChannel");
  dbus::MessageWriter writer(&call);
  writer.AppendString(channel);
  writer.AppendBool(true);
  return proxy_->CallMethodAndBlock(
             &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT) != nullptr;
}

bool UpdateEngineClient::GetTargetChannel(std::string* channel) {
  return GetChannel(false, channel);
}

bool UpdateEngineClient::GetCurrentChannel(std::string* channel) {
  return GetChannel(true, channel);
}

bool UpdateEngineClient::GetChannel(bool current, std::string* channel) {
  if (!bus_->IsConnected()) return false;
  dbus::MethodCall call(*proxy_, kInterface, "GetChannel");
  dbus::MessageWriter(&call).AppendBool(current);
  std::unique_ptr<dbus::Response> response =
      proxy_->CallMethodAndBlock(&call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
  if (!response) return false;
  return dbus::MessageReader(response.get()).PopString(channel);
}

}  // namespace ap
}  // namespace quorvane
