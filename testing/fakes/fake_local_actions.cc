#include "testing/fakes/fake_local_actions.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "actions/common/dbus_conversion.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "platform/stavro/dbus/dbus_error.h"
#include "platform/stavro/error.h"
#include "testing/fakes/variant_text.h"

namespace aptest {

FakeLocalActions::~FakeLocalActions() = default;

bool FakeLocalActions::Start(dbus::Bus* bus) {
  object_manager_ = std::make_unique<dbus::ExportedObjectManager>(
      bus, dbus::ObjectPath(kObjectManagerPath));
  if (!object_manager_->RegisterAndBlock()) return false;
  dbus::ExportedObject* manager =
      bus->GetExportedObject(dbus::ObjectPath(kManagerPath));
  if (!manager->ExportMethodAndBlock(
          kManagerInterface, "ExecuteCommand",
          [this](dbus::MethodCall* call,
                 dbus::ExportedObject::ResponseSender sender) {
            HandleExecuteCommand(call, std::move(sender));
          })) {
    return false;
  }
  object_manager_->ClaimInterface(dbus::ObjectPath(kManagerPath),
                                  kManagerInterface,
                                  [](dbus::MessageWriter*) {});
  return bus->RequestOwnershipAndBlock(kService);
}

void FakeLocalActions::HandleExecuteCommand(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string command;
  stavro::VariantDictionary parameters;
  if (call->GetSignature() != "sa{sv}" || !reader.PopString(&command) ||
      !stavro::dbus_utils::PopValueFromReader(&reader, &parameters)) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, DBUS_ERROR_INVALID_ARGS, "Expected (s name, a{sv} parameters)"));
    return;
  }
  Record("ExecuteCommand " + command + " " + VariantText(parameters));

  std::string script = host()->FindScript(name(), "ExecuteCommand", command);
  if (script.rfind("once:", 0) == 0) script = script.substr(5);
  if (script.rfind("fail:", 0) == 0) {
    host()->TakeScript(name(), "ExecuteCommand", command);
    const std::string rest = script.substr(5);
    const size_t colon = rest.find(':');
    stavro::ErrorPtr error;
    stavro::Error::AddTo(
        &error, "actions", rest.substr(0, colon),
        colon == std::string::npos ? std::string() : rest.substr(colon + 1));
    sender(stavro::dbus_utils::GetDBusError(call, error.get()));
    return;
  }
  Answer(call, std::move(sender), "ExecuteCommand", command,
         [this](dbus::MethodCall* c) {
           nlohmann::json result =
               nlohmann::json::parse(GetValue("result", "{}"), nullptr, false);
           if (!result.is_object()) result = nlohmann::json::object();
           std::unique_ptr<dbus::Response> response =
               dbus::Response::FromMethodCall(c);
           dbus::MessageWriter writer(response.get());
           stavro::dbus_utils::AppendValueToWriter(
               &writer,
               quorvane::actions::VariantDictionaryFromDictionary(result));
           return response;
         });
}

}  // namespace aptest
