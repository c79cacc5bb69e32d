#include "ap-daemons/common/upstart_client.h"

#include <dbus/dbus.h>

#include "platform/base/process.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/scoped_dbus_error.h"
#include "platform/stavro/dbus/dbus_error.h"
#include "platform/stavro/dbus/dbus_method_call.h"

namespace quorvane {
namespace ap {

std::string CloudRegistrationJob() {
  std::string hardware_id;
  bool known_board = base::GetAppOutput({"quorsystem", "hwid"}, &hardware_id);
  bool vesk = known_board && (hardware_id.find("VESK") != std::string::npos ||
                              hardware_id.find("Vesk") != std::string::npos);
  return vesk ? "vesk_device_config" : "tessaly";
}

namespace {

constexpr char kUpstartService[] = "com.ubuntu.Upstart";
constexpr char kUpstartPath[] = "/com/ubuntu/Upstart";
constexpr char kUpstartInterface[] = "com.ubuntu.Upstart0_6";
constexpr char kJobInterface[] = "com.ubuntu.Upstart0_6.Job";
constexpr char kInstanceInterface[] = "com.ubuntu.Upstart0_6.Instance";

using stavro::dbus_utils::AddUnexpectedReplyError;
using stavro::dbus_utils::CallMethodAndBlockWithTimeout;

}  // namespace

UpstartClient::UpstartClient(int timeout_ms) : timeout_ms_(timeout_ms) {
  dbus::Bus::Options options;
  options.bus_type = dbus::Bus::SYSTEM;
  options.connection_type = dbus::Bus::PRIVATE;
  bus_ = std::make_shared<dbus::Bus>(options);
  if (bus_->Connect()) {
    upstart_proxy_ =
        bus_->GetObjectProxy(kUpstartService, dbus::ObjectPath(kUpstartPath));
  }
}

UpstartClient::~UpstartClient() { bus_->ShutdownAndBlock(); }

bool UpstartClient::IsConnected() const {
  return upstart_proxy_ && bus_->IsConnected();
}

dbus::ObjectProxy* UpstartClient::GetJobByName(const std::string& job_name,
                                               stavro::ErrorPtr* error) {
  if (!upstart_proxy_) {
    stavro::Error::AddTo(error, stavro::errors::kDBusDomain,
                         DBUS_ERROR_NO_SERVER, "No connection to the bus");
    return nullptr;
  }
  dbus::MethodCall method_call(*upstart_proxy_, kUpstartInterface,
                               "GetJobByName");
  dbus::MessageWriter(&method_call).AppendString(job_name);
  std::unique_ptr<dbus::Response> response = CallMethodAndBlockWithTimeout(
      timeout_ms_, upstart_proxy_, &method_call, error);
  if (!response) return nullptr;
  dbus::MessageReader reader(response.get());
  dbus::ObjectPath job_path;
  if (!reader.PopObjectPath(&job_path) || reader.HasMoreData()) {
    AddUnexpectedReplyError(error, "GetJobByName");
    return nullptr;
  }
  return bus_->GetObjectProxy(kUpstartService, job_path);
}

bool UpstartClient::EmitEvent(const std::string& event_name,
                              const std::vector<std::string>& environment,
                              bool wait) {
  if (!upstart_proxy_) return false;
  dbus::MethodCall method_call(*upstart_proxy_, kUpstartInterface, "EmitEvent");
  dbus::MessageWriter writer(&method_call);
  writer.AppendString(event_name);
  writer.AppendArrayOfStrings(environment);
  writer.AppendBool(wait);
  return CallMethodAndBlockWithTimeout(timeout_ms_, upstart_proxy_,
                                       &method_call, nullptr) != nullptr;
}

bool UpstartClient::StartJob(const std::string& job_name, bool wait,
                             stavro::ErrorPtr* error) {
  dbus::ObjectProxy* job = GetJobByName(job_name, error);
  if (!job) return false;
  dbus::MethodCall method_call(*job, kJobInterface, "Start");
  dbus::MessageWriter writer(&method_call);
  writer.AppendArrayOfStrings({});
  writer.AppendBool(wait);
  return CallMethodAndBlockWithTimeout(timeout_ms_, job, &method_call,
                                       error) != nullptr;
}

bool UpstartClient::GetAllInstances(
    const std::string& job_name, stavro::ErrorPtr* error,
    std::vector<dbus::ObjectProxy*>* instances) {
  dbus::ObjectProxy* job = GetJobByName(job_name, error);
  if (!job) return false;
  dbus::MethodCall method_call(*job, kJobInterface, "GetAllInstances");
  std::unique_ptr<dbus::Response> response =
      CallMethodAndBlockWithTimeout(timeout_ms_, job, &method_call, error);
  if (!response) return false;
  dbus::MessageReader reader(response.get());
  std::vector<dbus::ObjectPath> paths;
  if (!reader.PopArrayOfObjectPaths(&paths) || reader.HasMoreData()) {
    AddUnexpectedReplyError(error, "GetAllInstances");
    return false;
  }
  for (const dbus::ObjectPath& path : paths) {
    dbus::ObjectProxy* instance = bus_->GetObjectProxy(kUpstartService, path);
    if (!instance) {
      AddUnexpectedReplyError(error, "GetAllInstances");
      return false;
    }
    instances->push_back(instance);
  }
  return true;
}

bool UpstartClient::StopJob(const std::string& job_name, bool wait) {
  std::vector<dbus::ObjectProxy*> instances;
  if (!GetAllInstances(job_name, nullptr, &instances)) return false;
  for (dbus::ObjectProxy* instance : instances) {
    dbus::MethodCall method_call(*instance, kInstanceInterface, "Stop");
    dbus::MessageWriter(&method_call).AppendBool(wait);
    if (!CallMethodAndBlockWithTimeout(timeout_ms_, instance, &method_call,
                                       nullptr))
      return false;
  }
  return true;
}

}  // namespace ap
}  // namespace quorvane
