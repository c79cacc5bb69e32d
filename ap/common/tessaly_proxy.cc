#include "ap/common/tessaly_proxy.h"

#include <utility>

#include "ap/common/cloud_state.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/dbus/dbus_method_call.h"

namespace org {
namespace salvetto {
namespace Tessaly {

namespace {

using stavro::dbus_utils::CallMethodAndBlock;
using stavro::dbus_utils::ExtractMethodCallResults;

std::string ValueOf(
    const ManagerProperties* properties,
    const dbus::Property<std::string> ManagerProperties::*property) {
  return properties ? (properties->*property).value() : std::string();
}

}  // namespace

ManagerProperties::ManagerProperties(dbus::ObjectProxy* object_proxy,
                                     PropertyChangedCallback callback)
    : dbus::PropertySet(object_proxy, kManagerInterface, std::move(callback)) {
  RegisterProperty("Status", &status);
  RegisterProperty("ModelId", &model_id);
  RegisterProperty("Description", &description);
  RegisterProperty("Location", &location);
  RegisterProperty("State", &state);
  RegisterProperty("DeviceId", &device_id);
}

ManagerProxy::ManagerProxy(dbus::ObjectProxy* object_proxy,
                           ManagerProperties* properties)
    : object_proxy_(object_proxy), properties_(properties) {}

bool ManagerProxy::RegisterDevice(const std::string& ticket_id,
                                  std::string* device_id,
                                  stavro::ErrorPtr* error) {
  std::unique_ptr<dbus::Response> response = CallMethodAndBlock(
      object_proxy_, kManagerInterface, "RegisterDevice", error, ticket_id);
  return response && ExtractMethodCallResults(response.get(), error, device_id);
}

bool ManagerProxy::UpdateDeviceInfo(const std::string& name,
                                    const std::string& description,
                                    const std::string& location,
                                    stavro::ErrorPtr* error) {
  std::unique_ptr<dbus::Response> response =
      CallMethodAndBlock(object_proxy_, kManagerInterface, "UpdateDeviceInfo",
                         error, name, description, location);
  return response && ExtractMethodCallResults(response.get(), error);
}

bool ManagerProxy::CheckDeviceRegistered(std::string* device_id,
                                         stavro::ErrorPtr* error) {
  std::unique_ptr<dbus::Response> response = CallMethodAndBlock(
      object_proxy_, kManagerInterface, "CheckDeviceRegistered", error);
  return response && ExtractMethodCallResults(response.get(), error, device_id);
}

bool ManagerProxy::UpdateState(const quorvane::ap::CloudState& state,
                               stavro::ErrorPtr* error) {
  dbus::MethodCall call(*object_proxy_, kManagerInterface, "UpdateState");
  dbus::MessageWriter writer(&call);
  state.AppendToWriter(&writer);
  return stavro::dbus_utils::CallMethodAndBlockWithTimeout(
             dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, object_proxy_, &call,
             error) != nullptr;
}

void ManagerProxy::SendUpdateState(const quorvane::ap::CloudState& state) {
  dbus::MethodCall call(*object_proxy_, kManagerInterface, "UpdateState");
  dbus::MessageWriter writer(&call);
  state.AppendToWriter(&writer);
  // No reply is asked for: an error of the cloud daemon would be dropped
  // unlogged anyway, and so no reply crosses the bus and no pending call
  // keeps a timeout for it.
  dbus_message_set_no_reply(call.raw_message(), TRUE);
  object_proxy_->bus()->Send(&call);
}

bool ManagerProxy::GetState(std::string* state, stavro::ErrorPtr* error) {
  std::unique_ptr<dbus::Response> response =
      CallMethodAndBlock(object_proxy_, kManagerInterface, "GetState", error);
  return response && ExtractMethodCallResults(response.get(), error, state);
}

bool ManagerProxy::AddCommand(const std::string& command,
                              std::string* command_id,
                              stavro::ErrorPtr* error) {
  std::unique_ptr<dbus::Response> response = CallMethodAndBlock(
      object_proxy_, kManagerInterface, "AddCommand", error, command);
  return response &&
         ExtractMethodCallResults(response.get(), error, command_id);
}

void ManagerProxy::RefreshState() {
  if (properties_) properties_->Get(&properties_->state, nullptr);
}

std::string ManagerProxy::status() const {
  return ValueOf(properties_, &ManagerProperties::status);
}

std::string ManagerProxy::model_id() const {
  return ValueOf(properties_, &ManagerProperties::model_id);
}

std::string ManagerProxy::description() const {
  return ValueOf(properties_, &ManagerProperties::description);
}

std::string ManagerProxy::location() const {
  return ValueOf(properties_, &ManagerProperties::location);
}

std::string ManagerProxy::state() const {
  return ValueOf(properties_, &ManagerProperties::state);
}

std::string ManagerProxy::device_id() const {
  return ValueOf(properties_, &ManagerProperties::device_id);
}

ObjectManagerProxy::ObjectManagerProxy(dbus::Bus* bus)
    : object_manager_(bus->GetObjectManager(
          kServiceName, dbus::ObjectPath(kObjectManagerPath))) {
  object_manager_->RegisterInterface(kManagerInterface, this);
}

ObjectManagerProxy::~ObjectManagerProxy() {
  manager_added_ = nullptr;
  manager_removed_ = nullptr;
  property_changed_ = nullptr;
  object_manager_->UnregisterInterface(kManagerInterface);
}

std::unique_ptr<dbus::PropertySet> ObjectManagerProxy::CreateProperties(
    dbus::ObjectProxy* object_proxy, const dbus::ObjectPath& object_path,
    const std::string& /*interface_name*/) {
  // The object manager owns the set and drops it before this proxy.
  return std::make_unique<ManagerProperties>(
      object_proxy, [this, object_path](const std::string& name) {
        OnPropertyChanged(object_path, name);
      });
}

void ObjectManagerProxy::ObjectAdded(const dbus::ObjectPath& object_path,
                                     const std::string& interface_name) {
  if (interface_name != kManagerInterface) return;
  auto* properties = static_cast<ManagerProperties*>(
      object_manager_->GetProperties(object_path, interface_name));
  manager_ = std::make_unique<ManagerProxy>(
      object_manager_->GetObjectProxy(object_path), properties);
  manager_path_ = object_path;
  if (manager_added_) manager_added_(manager_.get());
}

void ObjectManagerProxy::ObjectRemoved(const dbus::ObjectPath& object_path,
                                       const std::string& interface_name) {
  if (interface_name != kManagerInterface || object_path != manager_path_) {
    return;
  }
  manager_.reset();
  manager_path_ = dbus::ObjectPath();
  if (manager_removed_) manager_removed_();
}

void ObjectManagerProxy::OnPropertyChanged(const dbus::ObjectPath& object_path,
                                           const std::string& name) {
  if (!manager_ || object_path != manager_path_) return;
  if (property_changed_) property_changed_(manager_.get(), name);
}

}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org
