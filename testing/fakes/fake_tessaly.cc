#include "testing/fakes/fake_tessaly.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "actions/common/dbus_conversion.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/dbus/exported_object.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "testing/fakes/variant_text.h"

namespace aptest {

namespace {

// An a{sv} property of a command object.
class DictionaryProperty : public dbus::ExportedPropertyBase {
 public:
  const stavro::VariantDictionary& value() const { return value_; }
  void SetValue(const stavro::VariantDictionary& value) {
    value_ = value;
    NotifyChanged();
  }
  void AppendValueToWriter(dbus::MessageWriter* writer) const override {
    stavro::dbus_utils::AppendValueToWriterAsVariant(writer, value_);
  }

 private:
  stavro::VariantDictionary value_;
};

constexpr char kRegistrationFile[] = "/var/lib/tessaly/device_reg_info";

std::unique_ptr<dbus::Response> StringReply(dbus::MethodCall* call,
                                            const std::string& value) {
  std::unique_ptr<dbus::Response> response =
      dbus::Response::FromMethodCall(call);
  dbus::MessageWriter(response.get()).AppendString(value);
  return response;
}

}  // namespace

struct FakeTessaly::Command {
  dbus::ObjectPath path;
  std::unique_ptr<dbus::ExportedPropertySet> properties;
  dbus::ExportedValueProperty<std::string> name;
  dbus::ExportedValueProperty<std::string> id;
  dbus::ExportedValueProperty<std::string> state;
  DictionaryProperty parameters;
  DictionaryProperty progress;
  DictionaryProperty results;
  dbus::ExportedValueProperty<std::string> origin{"cloud"};
};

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
  if (!base::FilesystemRoot().empty()) {
    registration_file_ = base::RootedPath(kRegistrationFile);
  }
  SetRegistration(LoadRegistration());
  object_manager_ = std::make_unique<dbus::ExportedObjectManager>(
      bus, dbus::ObjectPath(kObjectManagerPath));
  if (!object_manager_->RegisterAndBlock()) return false;

  dbus::ExportedObject* control =
      bus->GetExportedObject(dbus::ObjectPath(kControlPath));
  const std::pair<const char*, Handler> control_methods[] = {
      {"SetStatus", &FakeTessaly::HandleSetStatus},
      {"SetProperty", &FakeTessaly::HandleSetProperty},
      {"SetStateAfterRead", &FakeTessaly::HandleSetStateAfterRead},
      {"WithdrawManager", &FakeTessaly::HandleWithdrawManager},
      {"ExportManager", &FakeTessaly::HandleExportManager},
      {"AddCommand", &FakeTessaly::HandleAddCommand},
      {"RemoveCommand", &FakeTessaly::HandleRemoveCommand},
  };
  for (const auto& [method, handler] : control_methods) {
    if (!control->ExportMethodAndBlock(kControlInterface, method,
                                       Bind(handler))) {
      return false;
    }
  }
  return ExportManager() && bus->RequestOwnershipAndBlock(kService);
}

std::string FakeTessaly::LoadRegistration() const {
  std::string device_id;
  if (registration_file_.empty() || !base::ReadFileToStringWithMaxSize(
                                        registration_file_, &device_id, 4096)) {
    return "";
  }
  return device_id;
}

void FakeTessaly::OnJobStarted(const std::string& job) {
  if (job != kName || registration_file_.empty()) return;
  const std::string device_id = LoadRegistration();
  if (device_id != device_id_.value()) {
    LOG(INFO) << "tessaly: started anew, "
              << (device_id.empty() ? "not registered"
                                    : "registered as " + device_id);
  }
  SetRegistration(device_id);
}

void FakeTessaly::SetRegistration(const std::string& device_id) {
  device_id_.SetValue(device_id);
  status_.SetValue(device_id.empty() ? "unconfigured" : "connected");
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
  properties_->RegisterProperty(kManagerInterface, "State", &state_);
  properties_->RegisterProperty(kManagerInterface, "DeviceId", &device_id_);
  if (!properties_->ExportAndBlock()) return false;
  const std::pair<const char*, Handler> methods[] = {
      {"UpdateServiceConfig", &FakeTessaly::HandleUpdateServiceConfig},
      {"UpdateState", &FakeTessaly::HandleUpdateState},
      {"RegisterDevice", &FakeTessaly::HandleRegisterDevice},
      {"UpdateDeviceInfo", &FakeTessaly::HandleUpdateDeviceInfo},
      {"CheckDeviceRegistered", &FakeTessaly::HandleCheckDeviceRegistered},
      {"GetState", &FakeTessaly::HandleGetState},
      {"AddCommand", &FakeTessaly::HandleQueueCommand},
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
        // The answer being written holds the State as it was; the change
        // and its signal go out first.
        if (state_after_read_) {
          state_.SetValue(*state_after_read_);
          parsed_state_.reset();
          state_after_read_.reset();
        }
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
  // A script for "UpdateState:KEY" answers the states that carry KEY, so a
  // test can refuse one daemon's push while others push beside it.
  std::string scripted_key;
  dbus::MessageReader reader(call);
  dbus::MessageReader array(nullptr);
  reader.PopArray(&array);
  while (array.HasMoreData()) {
    dbus::MessageReader entry(nullptr);
    std::string key;
    if (!array.PopDictEntry(&entry) || !entry.PopString(&key)) break;
    line += " " + key;
    if (scripted_key.empty() &&
        host()->HasScript(name(), "UpdateState:" + key)) {
      scripted_key = key;
    }
  }
  // The caller need not wait for the merge, nor for the record below: both
  // are done before the next call is taken, so no call sees the difference.
  Answer(call, std::move(sender), "UpdateState", scripted_key, EmptyReply,
         [this](dbus::MethodCall* c) { MergeState(c); });
  Record(line);
  RecordArgument(*call);
}

void FakeTessaly::MergeState(dbus::MethodCall* call) {
  dbus::MessageReader reader(call);
  stavro::VariantDictionary update;
  if (!stavro::dbus_utils::PopValueFromReader(&reader, &update)) return;
  std::optional<nlohmann::json> changes =
      quorvane::actions::DictionaryFromVariantDictionary(update);
  if (!parsed_state_) {
    parsed_state_ = std::make_unique<nlohmann::json>(
        nlohmann::json::parse(state_.value(), nullptr, false));
  }
  nlohmann::json& state = *parsed_state_;
  if (!changes || !state.is_object()) return;
  for (const auto& [trait, keys] : changes->items()) {
    if (!keys.is_object() || !state[trait].is_object()) {
      state[trait] = keys;
      continue;
    }
    for (const auto& [key, value] : keys.items()) state[trait][key] = value;
  }
  state_.SetValue(state.dump());
}

void FakeTessaly::HandleRegisterDevice(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string ticket;
  if (!reader.PopString(&ticket)) {
    sender(InvalidArgs(call, "Expected (s ticket_id)"));
    return;
  }
  // The ticket is a credential: the record keeps it, the log its length.
  Record("RegisterDevice " + ticket,
         "RegisterDevice (" + std::to_string(ticket.size()) + "-byte ticket)");
  Answer(
      call, std::move(sender), "RegisterDevice", ticket,
      [this](dbus::MethodCall* c) -> std::unique_ptr<dbus::Response> {
        const std::string device_id = GetValue("device_id", "fake-device-id");
        if (!registration_file_.empty() &&
            (!base::CreateDirectory(registration_file_.parent_path(), 0700) ||
             !base::WriteFileAtomically(registration_file_, device_id, 0600))) {
          return dbus::ErrorResponse::FromMethodCall(
              c, DBUS_ERROR_FAILED, "Cannot store the registration");
        }
        SetRegistration(device_id);
        return StringReply(c, device_id);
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
         [this](dbus::MethodCall* c) {
           return StringReply(c, device_id_.value());
         });
}

void FakeTessaly::HandleGetState(dbus::MethodCall* call,
                                 dbus::ExportedObject::ResponseSender sender) {
  Record("GetState");
  Answer(call, std::move(sender), "GetState", "", [this](dbus::MethodCall* c) {
    return StringReply(c, GetValue("state", state_.value()));
  });
}

void FakeTessaly::HandleQueueCommand(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string command;
  if (!reader.PopString(&command)) {
    sender(InvalidArgs(call, "Expected (s command)"));
    return;
  }
  Record("AddCommand " + command);
  Answer(call, std::move(sender), "AddCommand", "",
         [this](dbus::MethodCall* c) {
           return StringReply(c, "local-" + std::to_string(++queued_commands_));
         });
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
                      {"Location", &location_},
                      {"State", &state_},
                      {"DeviceId", &device_id_}};
  for (const auto& [name, target] : properties) {
    if (property == name) {
      target->SetValue(value);
      if (target == &state_) parsed_state_.reset();
      sender(EmptyReply(call));
      return;
    }
  }
  sender(InvalidArgs(call, "Unknown property " + property));
}

void FakeTessaly::HandleSetStateAfterRead(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string state;
  if (!reader.PopString(&state)) {
    sender(InvalidArgs(call, "Expected (s state)"));
    return;
  }
  state_after_read_ = state;
  sender(EmptyReply(call));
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

void FakeTessaly::HandleAddCommand(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string id, name, state;
  stavro::VariantDictionary parameters;
  if (!reader.PopString(&id) || !reader.PopString(&name) ||
      !reader.PopString(&state) ||
      !stavro::dbus_utils::PopValueFromReader(&reader, &parameters) ||
      id.empty() ||
      id.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
          "0123456789_") != std::string::npos) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, DBUS_ERROR_INVALID_ARGS,
        "Expected (s id, s name, s state, a{sv} parameters), id [A-Za-z0-9_]"));
    return;
  }
  RemoveCommand(id);

  auto command = std::make_unique<Command>();
  command->path = dbus::ObjectPath(kCommandPathPrefix + id);
  command->name.SetValue(name);
  command->id.SetValue(id);
  command->state.SetValue(state);
  command->parameters.SetValue(parameters);
  dbus::ExportedObject* object = bus_->GetExportedObject(command->path);
  command->properties = std::make_unique<dbus::ExportedPropertySet>(object);
  dbus::ExportedPropertySet* properties = command->properties.get();
  properties->RegisterProperty(kCommandInterface, "Name", &command->name);
  properties->RegisterProperty(kCommandInterface, "Id", &command->id);
  properties->RegisterProperty(kCommandInterface, "State", &command->state);
  properties->RegisterProperty(kCommandInterface, "Parameters",
                               &command->parameters);
  properties->RegisterProperty(kCommandInterface, "Progress",
                               &command->progress);
  properties->RegisterProperty(kCommandInterface, "Results", &command->results);
  properties->RegisterProperty(kCommandInterface, "Origin", &command->origin);
  bool exported = properties->ExportAndBlock();
  for (const char* method :
       {"SetProgress", "Complete", "Abort", "SetError", "Cancel"}) {
    exported =
        exported &&
        object->ExportMethodAndBlock(
            kCommandInterface, method,
            [this, id, method = std::string(method)](
                dbus::MethodCall* c, dbus::ExportedObject::ResponseSender s) {
              HandleCommandMethod(id, method, c, std::move(s));
            });
  }
  if (!exported) {
    bus_->UnregisterExportedObject(command->path);
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_FAILED,
                                               "Export failed"));
    return;
  }
  object_manager_->ClaimInterface(command->path, kCommandInterface,
                                  [properties](dbus::MessageWriter* writer) {
                                    properties->AppendPropertiesToArrayWriter(
                                        kCommandInterface, writer);
                                  });
  commands_[id] = std::move(command);
  sender(EmptyReply(call));
}

void FakeTessaly::HandleRemoveCommand(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string id;
  if (!reader.PopString(&id)) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (s id)"));
    return;
  }
  RemoveCommand(id);
  sender(EmptyReply(call));
}

void FakeTessaly::RemoveCommand(const std::string& id) {
  auto it = commands_.find(id);
  if (it == commands_.end()) return;
  object_manager_->ReleaseInterface(it->second->path, kCommandInterface);
  bus_->UnregisterExportedObject(it->second->path);
  commands_.erase(it);
}

void FakeTessaly::HandleCommandMethod(
    const std::string& id, const std::string& method, dbus::MethodCall* call,
    dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  stavro::VariantDictionary dictionary;
  std::string code, message;
  bool valid = true;
  std::string line = method + " " + id;
  if (method == "SetProgress" || method == "Complete") {
    valid = call->GetSignature() == "a{sv}" &&
            stavro::dbus_utils::PopValueFromReader(&reader, &dictionary);
    line += " " + VariantText(dictionary);
  } else if (method == "Abort" || method == "SetError") {
    valid = call->GetSignature() == "ss" && reader.PopString(&code) &&
            reader.PopString(&message);
    line += " " + code + " " + message;
  } else {
    valid = call->GetSignature().empty();
  }
  if (!valid) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, DBUS_ERROR_INVALID_ARGS,
        "Unexpected arguments (" + call->GetSignature() + ")"));
    return;
  }
  Record(line);
  Answer(call, std::move(sender), method, id,
         [this, id, method, dictionary](dbus::MethodCall* c) {
           auto it = commands_.find(id);
           if (it != commands_.end()) {
             Command* command = it->second.get();
             if (method == "SetProgress") {
               command->progress.SetValue(dictionary);
               command->state.SetValue("inProgress");
             } else if (method == "Complete") {
               command->results.SetValue(dictionary);
               command->state.SetValue("done");
             } else if (method == "Abort") {
               command->state.SetValue("aborted");
             } else if (method == "SetError") {
               command->state.SetValue("error");
             } else {
               command->state.SetValue("cancelled");
             }
           }
           return EmptyReply(c);
         });
}

}  // namespace aptest
