#include "testing/fakes/fake_tallyrum.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "platform/dbus/exported_object.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "testing/fakes/variant_text.h"

namespace aptest {

namespace {

std::string Hex(const uint8_t* bytes, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

void ReplyInvalidArgs(dbus::MethodCall* call,
                      dbus::ExportedObject::ResponseSender sender,
                      const std::string& expected) {
  sender(dbus::ErrorResponse::FromMethodCall(
      call, DBUS_ERROR_INVALID_ARGS,
      "Expected (" + expected + "), got (" + call->GetSignature() + ")"));
}

}  // namespace

bool FakeTallyrum::Start(dbus::Bus* bus) {
  dbus::ExportedObject* object =
      bus->GetExportedObject(dbus::ObjectPath(kPath));
  return object->ExportMethodAndBlock(
             kInterface, "RecordMetric",
             [this](dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender) {
               HandleRecordMetric(call, std::move(sender));
             }) &&
         object->ExportMethodAndBlock(
             kInterface, "RecordStructuredData",
             [this](dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender) {
               HandleRecordData("RecordStructuredData", call,
                                std::move(sender));
             }) &&
         object->ExportMethodAndBlock(
             kInterface, "RecordOfflineData",
             [this](dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender) {
               HandleRecordData("RecordOfflineData", call, std::move(sender));
             }) &&
         bus->RequestOwnershipAndBlock(kService);
}

void FakeTallyrum::HandleRecordMetric(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  if (call->GetSignature() != "sa{ss}v") {
    ReplyInvalidArgs(call, std::move(sender), "sa{ss}v");
    return;
  }
  dbus::MessageReader reader(call);
  std::string name;
  std::map<std::string, std::string> labels;
  stavro::Any value;
  if (!stavro::dbus_utils::PopValueFromReader(&reader, &name) ||
      !stavro::dbus_utils::PopValueFromReader(&reader, &labels) ||
      !stavro::dbus_utils::PopValueFromReader(&reader, &value)) {
    ReplyInvalidArgs(call, std::move(sender), "sa{ss}v");
    return;
  }
  Record("RecordMetric " + name + " " + VariantText(stavro::Any(labels)) + " " +
         VariantText(value));
  Answer(call, std::move(sender), "RecordMetric", name, EmptyReply);
}

void FakeTallyrum::HandleRecordData(
    const std::string& method, dbus::MethodCall* call,
    dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string type_url;
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  if (call->GetSignature() != "say" || !reader.PopString(&type_url) ||
      !reader.PopArrayOfBytes(&bytes, &length)) {
    ReplyInvalidArgs(call, std::move(sender), "say");
    return;
  }
  Record(method + " " + type_url + " " + Hex(bytes, length));
  Answer(call, std::move(sender), method, type_url, EmptyReply);
}

}  // namespace aptest
