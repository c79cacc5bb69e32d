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

}  // namespace aptest
