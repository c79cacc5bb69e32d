#include "testing/fakes/fake_tessaly.h"

#include <utility>
#include <vector>

#include "platform/dbus/exported_object.h"

namespace aptest {

namespace {

std::unique_ptr<dbus::Response> InvalidArgs(dbus::MethodCall* call,
                                            const std::string& message) {
  return dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                             message);
}

std::unique_ptr<dbus::Response> EmptyReply(dbus::MethodCall* call) {
  return dbus::Response::FromMethodCall(call);
}

std::unique_ptr<dbus::Response> StringReply(dbus::MethodCall* call,
                                            const std::string& value) {
  std::unique_ptr<dbus::Response> response =
      dbus::Response::FromMethodCall(call);
  dbus::MessageWriter(response.get()).AppendString(value);
  return response;
}

}  // namespace

FakeTessaly::FakeTessaly(FakeHost* host) : Fake(host) {}

FakeTessaly::~FakeTessaly() = default;

dbus::ExportedObject::MethodCallCallback FakeTessaly::Bind(Handler handler) {
  return [this, handler](dbus::MethodCall* call,
                         dbus::ExportedObject::ResponseSender sender) {
    (this->*handler)(call, std::move(sender));
  };
}

bool FakeTessaly::Start(dbus::Bus* bus) {
  bus_ = bus;
  object_manager_ = std::make_unique<dbus::ExportedObjectManager>(
      bus, dbus::ObjectPath(kObjectManagerPath));
  if (!object_manager_->RegisterAndBlock()) return false;

  dbus::ExportedObject* control =
      bus->GetExportedObject(dbus::ObjectPath(kControlPath));
  const std::pair<const char*, Handler> control_methods[] = {
      {"SetStatus", &FakeTessaly::HandleSetStatus},
      {"SetProperty", &FakeTessaly::HandleSetProperty},
      {"WithdrawManager", &FakeTessaly::HandleWithdrawManager},
      {"ExportManager", &FakeTessaly::HandleExportManager},
  };
  for (const auto& [method, handler] : control_methods) {
    if (!control->ExportMethodAndBlock(kControlInterface, method,
                                       Bind(handler))) {
      return false;
    }
  }
  return ExportManager() && bus->RequestOwnershipAndBlock(kService);
}

bool FakeTessaly::ExportManager() {
  if (manager_exported_) return true;
  dbus::ExportedObject* manager =
      bus_->GetExportedObject(dbus::ObjectPath(kManagerPath));
  properties_ = std::make_unique<dbus::ExportedPropertySet>(manager);
  properties_->RegisterProperty(kManagerInterface, "Status", &status_);
  properties_->RegisterProperty(kManagerInterface, "ModelId", &model_id_);
  properties_->RegisterProperty(kManagerInterface, "Description",
                                &description_);
  properties_->RegisterProperty(kManagerInterface, "Location", &location_);
  if (!properties_->ExportAndBlock()) return false;
  const std::pair<const char*, Handler> methods[] = {
      {"UpdateServiceConfig", &FakeTessaly::HandleUpdateServiceConfig},
      {"UpdateState", &FakeTessaly::HandleUpdateState},
      {"RegisterDevice", &FakeTessaly::HandleRegisterDevice},
      {"UpdateDeviceInfo", &FakeTessaly::HandleUpdateDeviceInfo},
      {"CheckDeviceRegistered", &FakeTessaly::HandleCheckDeviceRegistered},
  };
  for (const auto& [method, handler] : methods) {
    if (!manager->ExportMethodAndBlock(kManagerInterface, method,
                                       Bind(handler))) {
      return false;
    }
  }
  object_manager_->ClaimInterface(
      dbus::ObjectPath(kManagerPath), kManagerInterface,
      [this](dbus::MessageWriter* writer) {
        properties_->AppendPropertiesToArrayWriter(kManagerInterface, writer);
      });
  manager_exported_ = true;
  return true;
}

void FakeTessaly::WithdrawManager() {
  if (!manager_exported_) return;
  manager_exported_ = false;
  object_manager_->ReleaseInterface(dbus::ObjectPath(kManagerPath),
                                    kManagerInterface);
  // The property set refers to the object; it goes first.
  properties_->UnregisterInterface(kManagerInterface);
  properties_.reset();
  bus_->UnregisterExportedObject(dbus::ObjectPath(kManagerPath));
}

void FakeTessaly::HandleUpdateServiceConfig(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::vector<std::string> values(5);
  for (std::string& value : values) {
    if (!reader.PopString(&value)) {
      sender(InvalidArgs(call, "Expected (sssss)"));
      return;
    }
  }
  std::string line = "UpdateServiceConfig";
  for (const std::string& value : values) line += " " + value;
  Record(line);
  Answer(call, std::move(sender), "UpdateServiceConfig", "", EmptyReply);
}

void FakeTessaly::HandleUpdateState(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  if (call->GetSignature() != "a{sv}") {
    sender(InvalidArgs(call, "Expected (a{sv} state)"));
    return;
  }
  std::string line = "UpdateState";
  {
    dbus::MessageReader reader(call);
    dbus::MessageReader array(nullptr);
    reader.PopArray(&array);
    while (array.HasMoreData()) {
      dbus::MessageReader entry(nullptr);
      std::string key;
      if (!array.PopDictEntry(&entry) || !entry.PopString(&key)) break;
      line += " " + key;
    }
  }
  Record(line);
  dbus::MessageReader reader(call);
  RecordValue(&reader);
  Answer(call, std::move(sender), "UpdateState", "", EmptyReply);
}

void FakeTessaly::HandleRegisterDevice(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string ticket;
  if (!reader.PopString(&ticket)) {
    sender(InvalidArgs(call, "Expected (s ticket_id)"));
    return;
  }
  Record("RegisterDevice " + ticket);
  Answer(call, std::move(sender), "RegisterDevice", ticket,
         [this](dbus::MethodCall* c) {
           device_id_ = GetValue("device_id", "fake-device-id");
           return StringReply(c, device_id_);
         });
}

void FakeTessaly::HandleUpdateDeviceInfo(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string name, description, location;
  if (!reader.PopString(&name) || !reader.PopString(&description) ||
      !reader.PopString(&location)) {
    sender(InvalidArgs(call, "Expected (s name, s description, s location)"));
    return;
  }
  Record("UpdateDeviceInfo " + name + "|" + description + "|" + location);
  Answer(call, std::move(sender), "UpdateDeviceInfo", "",
         [this, description, location](dbus::MethodCall* c) {
           description_.SetValue(description);
           location_.SetValue(location);
           return EmptyReply(c);
         });
}

void FakeTessaly::HandleCheckDeviceRegistered(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  Record("CheckDeviceRegistered");
  Answer(call, std::move(sender), "CheckDeviceRegistered", "",
         [this](dbus::MethodCall* c) { return StringReply(c, device_id_); });
}

void FakeTessaly::HandleSetStatus(dbus::MethodCall* call,
                                  dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string status;
  if (!reader.PopString(&status)) {
    sender(InvalidArgs(call, "Expected (s status)"));
    return;
  }
  status_.SetValue(status);
  sender(EmptyReply(call));
}

void FakeTessaly::HandleSetProperty(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string property, value;
  if (!reader.PopString(&property) || !reader.PopString(&value)) {
    sender(InvalidArgs(call, "Expected (s name, s value)"));
    return;
  }
  const std::pair<const char*, dbus::ExportedValueProperty<std::string>*>
      properties[] = {{"Status", &status_},
                      {"ModelId", &model_id_},
                      {"Description", &description_},
                      {"Location", &location_}};
  for (const auto& [name, target] : properties) {
    if (property == name) {
      target->SetValue(value);
      sender(EmptyReply(call));
      return;
    }
  }
  sender(InvalidArgs(call, "Unknown property " + property));
}

void FakeTessaly::HandleWithdrawManager(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  WithdrawManager();
  sender(EmptyReply(call));
}

void FakeTessaly::HandleExportManager(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  if (!ExportManager()) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_FAILED,
                                               "Export failed"));
    return;
  }
  sender(EmptyReply(call));
}

}  // namespace aptest
