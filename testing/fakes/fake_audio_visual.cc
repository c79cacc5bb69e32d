#include "testing/fakes/fake_audio_visual.h"

#include <utility>

#include "platform/dbus/exported_object.h"

namespace aptest {

bool FakeAudioVisual::Start(dbus::Bus* bus) {
  dbus::ExportedObject* object =
      bus->GetExportedObject(dbus::ObjectPath(kPath));
  return object->ExportMethodAndBlock(
             kInterface, "SetLedState",
             [this](dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender) {
               HandleSetLedState(call, std::move(sender));
             }) &&
         bus->RequestOwnershipAndBlock(kService);
}

void FakeAudioVisual::HandleSetLedState(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string category;
  std::string state;
  uint32_t seconds = 0;
  if (!reader.PopString(&category) || !reader.PopString(&state) ||
      !reader.PopUint32(&seconds)) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (s s u)"));
    return;
  }
  Record("SetLedState " + category + " " + state + " " +
         std::to_string(seconds));
  if (category != "setup_activity" && category != "vox") {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, DBUS_ERROR_INVALID_ARGS, "Unexpected led state: " + category));
    return;
  }
  Answer(call, std::move(sender), "SetLedState", category,
         [](dbus::MethodCall* c) { return dbus::Response::FromMethodCall(c); });
}

}  // namespace aptest
