#include "testing/fakes/fake_controller.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/base/string_util.h"
#include "platform/dbus/exported_object.h"

namespace aptest {

std::string FakeController::SetRecordLine(const std::string& bytes) {
  return "Set " + base::ToLowerASCII(base::HexEncode(bytes));
}

bool FakeController::Start(dbus::Bus* bus) {
  dbus::ExportedObject* object =
      bus->GetExportedObject(dbus::ObjectPath(kPath));
  auto bind = [this](void (FakeController::*method)(
                  dbus::MethodCall*, dbus::ExportedObject::ResponseSender)) {
    return [this, method](dbus::MethodCall* call,
                          dbus::ExportedObject::ResponseSender sender) {
      (this->*method)(call, std::move(sender));
    };
  };
  return object->ExportMethodAndBlock(kInterface, "Get",
                                      bind(&FakeController::HandleGet)) &&
         object->ExportMethodAndBlock(kInterface, "Set",
                                      bind(&FakeController::HandleSet)) &&
         object->ExportMethodAndBlock(
             kInterface, "GetSetupCompleted",
             bind(&FakeController::HandleGetSetupCompleted)) &&
         object->ExportMethodAndBlock(
             "org.freedesktop.DBus.Properties", "Get",
             bind(&FakeController::HandleGetProperty)) &&
         bus->RequestOwnershipAndBlock(kService);
}

void FakeController::HandleGet(dbus::MethodCall* call,
                               dbus::ExportedObject::ResponseSender sender) {
  Record("Get");
  std::string bytes;
  base::HexDecode(GetValue("configuration", ""), &bytes);
  Answer(call, std::move(sender), "Get", "", [bytes](dbus::MethodCall* c) {
    std::unique_ptr<dbus::Response> response =
        dbus::Response::FromMethodCall(c);
    dbus::MessageWriter(response.get())
        .AppendArrayOfBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                            bytes.size());
    return response;
  });
}

void FakeController::HandleSet(dbus::MethodCall* call,
                               dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  if (!reader.PopArrayOfBytes(&bytes, &length) || reader.HasMoreData()) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, "org.freedesktop.DBus.Error.InvalidArgs",
        "Expected (ay configuration)"));
    return;
  }
  Record(
      SetRecordLine(std::string(reinterpret_cast<const char*>(bytes), length)));
  Answer(call, std::move(sender), "Set", "",
         [](dbus::MethodCall* c) { return dbus::Response::FromMethodCall(c); });
}

void FakeController::HandleGetSetupCompleted(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  Record("GetSetupCompleted");
  bool completed = GetValue("setup_completed", "false") == "true";
  Answer(call, std::move(sender), "GetSetupCompleted", "",
         [completed](dbus::MethodCall* c) {
           std::unique_ptr<dbus::Response> response =
               dbus::Response::FromMethodCall(c);
           dbus::MessageWriter(response.get()).AppendBool(completed);
           return response;
         });
}

void FakeController::HandleGetProperty(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string interface, property;
  reader.PopString(&interface);
  reader.PopString(&property);
  const char* key = property == "DeviceConfiguration" ? "device_configuration"
                    : property == "RuntimeState"      ? "runtime_state"
                                                      : nullptr;
  if (interface != kInterface || !key) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, "org.freedesktop.DBus.Error.UnknownProperty", property));
    return;
  }
  std::string bytes;
  base::HexDecode(GetValue(key, ""), &bytes);
  // "s": a peer that publishes the value as text instead of bytes.
  bool as_text = GetValue("property_type", "ay") == "s";
  Answer(call, std::move(sender), "GetProperty", property,
         [bytes, as_text](dbus::MethodCall* c) {
           std::unique_ptr<dbus::Response> response =
               dbus::Response::FromMethodCall(c);
           dbus::MessageWriter writer(response.get());
           if (as_text) {
             writer.AppendVariantOfString(bytes);
             return response;
           }
           dbus::MessageWriter variant(nullptr);
           writer.OpenVariant("ay", &variant);
           variant.AppendArrayOfBytes(
               reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
           writer.CloseContainer(&variant);
           return response;
         });
}

}  // namespace aptest
