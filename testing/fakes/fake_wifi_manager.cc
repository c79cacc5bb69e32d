#include "testing/fakes/fake_wifi_manager.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/dbus/exported_object.h"

namespace aptest {

std::string FakeWifiManager::RecordLine(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string line = "ApplyConfiguration ";
  for (unsigned char c : bytes) {
    line += kHex[c >> 4];
    line += kHex[c & 15];
  }
  return line;
}

bool FakeWifiManager::Start(dbus::Bus* bus) {
  dbus::ExportedObject* object =
      bus->GetExportedObject(dbus::ObjectPath(kPath));
  return object->ExportMethodAndBlock(
             kInterface, "ApplyConfiguration",
             [this](dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender) {
               HandleApplyConfiguration(call, std::move(sender));
             }) &&
         bus->RequestOwnershipAndBlock(kService);
}

void FakeWifiManager::HandleApplyConfiguration(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  if (!reader.PopArrayOfBytes(&bytes, &length) || reader.HasMoreData()) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, std::string(kService) + ".Error.InvalidArgument",
        "Expected (ay configuration)"));
    return;
  }
  Record(RecordLine(std::string(reinterpret_cast<const char*>(bytes), length)));
  Answer(call, std::move(sender), "ApplyConfiguration", "",
         [](dbus::MethodCall* c) { return dbus::Response::FromMethodCall(c); });
}

}  // namespace aptest
