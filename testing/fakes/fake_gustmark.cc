#include "testing/fakes/fake_gustmark.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "platform/base/string_util.h"
#include "platform/dbus/exported_object.h"
#include "platform/stavro/dbus/dbus_error.h"
#include "platform/stavro/error.h"

namespace aptest {

namespace {

std::vector<int32_t> ParseList(const std::string& text) {
  std::vector<int32_t> values;
  for (const std::string& piece : base::SplitString(
           text, ",", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY)) {
    values.push_back(static_cast<int32_t>(strtol(piece.c_str(), nullptr, 10)));
  }
  return values;
}

// Pops the strings and then the int32 arguments of a call; false when the
// call carries anything else.
bool ReadArguments(dbus::MethodCall* call, size_t strings, size_t numbers,
                   std::string* line) {
  dbus::MessageReader reader(call);
  for (size_t i = 0; i < strings; ++i) {
    std::string value;
    if (!reader.PopString(&value)) return false;
    *line += " " + value;
  }
  for (size_t i = 0; i < numbers; ++i) {
    int32_t value = 0;
    if (!reader.PopInt32(&value)) return false;
    *line += " " + std::to_string(value);
  }
  return !reader.HasMoreData();
}

std::string FirstString(dbus::MethodCall* call) {
  std::string value;
  dbus::MessageReader(call).PopString(&value);
  return value;
}

}  // namespace

bool FakeGustmark::Start(dbus::Bus* bus) {
  dbus::ExportedObject* object =
      bus->GetExportedObject(dbus::ObjectPath(kPath));
  return object->ExportMethodAndBlock(
             kInterface, "GetSpeeds",
             [this](dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender) {
               HandleGetSpeeds(call, std::move(sender));
             }) &&
         object->ExportMethodAndBlock(
             kInterface, "DirectSend",
             [this](dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender) {
               HandleDirectSend(call, std::move(sender));
             }) &&
         bus->RequestOwnershipAndBlock(kService);
}

void FakeGustmark::HandleGetSpeeds(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  std::string line = "GetSpeeds";
  if (!ReadArguments(call, 2, 2, &line)) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (ssii)"));
    return;
  }
  Record(line);
  Answer(call, std::move(sender), "GetSpeeds", FirstString(call),
         [this](dbus::MethodCall* c) -> std::unique_ptr<dbus::Response> {
           const std::vector<int32_t> throughput = ParseList(GetValue(
               "throughput",
               "1000000,1000000,1000000,1000000,1000000,1000000,1000000,"
               "1000000,1000000,1000000"));
           const std::vector<int32_t> power_save =
               ParseList(GetValue("power_save", "0,0,0,0,0,0,0,0,0,0"));
           if (throughput.empty() || power_save.empty()) {
             stavro::ErrorPtr error = stavro::Error::Create(
                 "gustmark_daemon", "get_speeds_failed", "GetSpeeds failed");
             return stavro::dbus_utils::GetDBusError(c, error.get());
           }
           std::unique_ptr<dbus::Response> response =
               dbus::Response::FromMethodCall(c);
           dbus::MessageWriter writer(response.get());
           writer.AppendArrayOfInt32s(throughput);
           if (GetValue("malformed", "") != "true") {
             writer.AppendArrayOfInt32s(power_save);
           }
           return response;
         });
}

void FakeGustmark::HandleDirectSend(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  std::string line = "DirectSend";
  if (!ReadArguments(call, 2, 3, &line)) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (ssiii)"));
    return;
  }
  Record(line);
  Answer(call, std::move(sender), "DirectSend", FirstString(call),
         [](dbus::MethodCall* c) { return dbus::Response::FromMethodCall(c); });
}

}  // namespace aptest
