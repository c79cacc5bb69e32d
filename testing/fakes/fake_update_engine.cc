#include "testing/fakes/fake_update_engine.h"

#include <stdlib.h>

#include "platform/dbus/exported_object.h"

namespace aptest {

namespace {

std::unique_ptr<dbus::Response> ExpectedArgs(dbus::MethodCall* call,
                                             const std::string& expected) {
  return aptest::InvalidArgs(call, "Expected " + expected);
}

}  // namespace

bool FakeUpdateEngine::Start(dbus::Bus* bus) {
  bus_ = bus;
  object_ = bus->GetExportedObject(dbus::ObjectPath(kPath));
  const struct {
    const char* interface;
    const char* method;
    Handler handler;
  } kMethods[] = {
      {kInterface, "GetStatus", &FakeUpdateEngine::HandleGetStatus},
      {kInterface, "AttemptUpdateWithFlags",
       &FakeUpdateEngine::HandleAttemptUpdateWithFlags},
      {kInterface, "SetCohortHint", &FakeUpdateEngine::HandleSetCohortHint},
      {kInterface, "SetChannel", &FakeUpdateEngine::HandleSetChannel},
      {kInterface, "GetChannel", &FakeUpdateEngine::HandleGetChannel},
      {kControlInterface, "EmitStatusUpdate",
       &FakeUpdateEngine::HandleEmitStatusUpdate},
      {kControlInterface, "ReleaseName", &FakeUpdateEngine::HandleOwnership},
      {kControlInterface, "AcquireName", &FakeUpdateEngine::HandleOwnership},
  };
  for (const auto& method : kMethods) {
    Handler handler = method.handler;
    if (!object_->ExportMethodAndBlock(
            method.interface, method.method,
            [this, handler](dbus::MethodCall* call,
                            dbus::ExportedObject::ResponseSender sender) {
              (this->*handler)(call, std::move(sender));
            })) {
      return false;
    }
  }
  return bus->RequestOwnershipAndBlock(kService);
}

void FakeUpdateEngine::AppendStatus(dbus::MessageWriter* writer) const {
  writer->AppendInt64(
      strtoll(GetValue("last_checked", "0").c_str(), nullptr, 10));
  writer->AppendDouble(strtod(GetValue("progress", "0").c_str(), nullptr));
  writer->AppendString(GetValue("operation", "UPDATE_STATUS_IDLE"));
  writer->AppendString(GetValue("new_version", ""));
  writer->AppendInt64(strtoll(GetValue("new_size", "0").c_str(), nullptr, 10));
}

void FakeUpdateEngine::HandleGetStatus(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  Record("GetStatus");
  Answer(call, std::move(sender), "GetStatus", "", [this](dbus::MethodCall* c) {
    std::unique_ptr<dbus::Response> response =
        dbus::Response::FromMethodCall(c);
    dbus::MessageWriter writer(response.get());
    AppendStatus(&writer);
    return response;
  });
}

void FakeUpdateEngine::HandleAttemptUpdateWithFlags(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string app_version, url;
  int32_t flags = 0;
  if (!reader.PopString(&app_version) || !reader.PopString(&url) ||
      !reader.PopInt32(&flags)) {
    sender(ExpectedArgs(call, "(s app_version, s url, i flags)"));
    return;
  }
  Record("AttemptUpdateWithFlags " + app_version + "|" + url + "|" +
         std::to_string(flags));
  Answer(call, std::move(sender), "AttemptUpdateWithFlags", url,
         [](dbus::MethodCall* c) { return dbus::Response::FromMethodCall(c); });
}

void FakeUpdateEngine::HandleSetCohortHint(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  std::string hint;
  if (!dbus::MessageReader(call).PopString(&hint)) {
    sender(ExpectedArgs(call, "(s hint)"));
    return;
  }
  Record("SetCohortHint " + hint);
  Answer(call, std::move(sender), "SetCohortHint", hint,
         [](dbus::MethodCall* c) { return dbus::Response::FromMethodCall(c); });
}

void FakeUpdateEngine::HandleSetChannel(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string channel;
  bool powerwash = false;
  if (!reader.PopString(&channel) || !reader.PopBool(&powerwash)) {
    sender(ExpectedArgs(call, "(s channel, b powerwash)"));
    return;
  }
  Record("SetChannel " + channel + (powerwash ? " true" : " false"));
  Answer(call, std::move(sender), "SetChannel", channel,
         [this, channel](dbus::MethodCall* c) {
           target_channel_ = channel;
           return dbus::Response::FromMethodCall(c);
         });
}

void FakeUpdateEngine::HandleGetChannel(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  bool current = false;
  if (!dbus::MessageReader(call).PopBool(&current)) {
    sender(ExpectedArgs(call, "(b current)"));
    return;
  }
  Record(std::string("GetChannel ") + (current ? "true" : "false"));
  Answer(call, std::move(sender), "GetChannel", "",
         [this, current](dbus::MethodCall* c) {
           std::string current_channel =
               GetValue("current_channel", "stable-channel");
           std::string target = GetValue(
               "target_channel",
               target_channel_.empty() ? current_channel : target_channel_);
           std::unique_ptr<dbus::Response> response =
               dbus::Response::FromMethodCall(c);
           dbus::MessageWriter(response.get())
               .AppendString(current ? current_channel : target);
           return response;
         });
}

void FakeUpdateEngine::HandleEmitStatusUpdate(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::Signal signal(kInterface, "StatusUpdate");
  dbus::MessageWriter writer(&signal);
  AppendStatus(&writer);
  object_->SendSignal(&signal);
  sender(dbus::Response::FromMethodCall(call));
}

void FakeUpdateEngine::HandleOwnership(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  bool done = call->GetMember() == "ReleaseName"
                  ? bus_->ReleaseOwnership(kService)
                  : bus_->RequestOwnershipAndBlock(kService);
  sender(done ? dbus::Response::FromMethodCall(call)
              : dbus::ErrorResponse::FromMethodCall(
                    call, DBUS_ERROR_FAILED, "The name did not change hands"));
}

}  // namespace aptest
