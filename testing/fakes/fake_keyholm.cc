#include "testing/fakes/fake_keyholm.h"

#include <stdint.h>

#include <memory>
#include <utility>

#include "ap-daemons/common/keyholm.pb.h"
#include "platform/base/string_util.h"
#include "platform/dbus/exported_object.h"
#include "platform/dbus/message.h"

namespace aptest {

namespace {

void AppendBytes(dbus::MessageWriter* writer, const std::string& bytes) {
  writer->AppendArrayOfBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                             bytes.size());
}

}  // namespace

bool FakeKeyholm::Start(dbus::Bus* bus) {
  dbus::ExportedObject* object =
      bus->GetExportedObject(dbus::ObjectPath(kPath));
  return object->ExportMethodAndBlock(
             kInterface, "GetEndorsementInfo",
             [this](dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender) {
               HandleGetEndorsementInfo(call, std::move(sender));
             }) &&
         bus->RequestOwnershipAndBlock(kService);
}

void FakeKeyholm::HandleGetEndorsementInfo(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  if (!reader.PopArrayOfBytes(&bytes, &length) || reader.HasMoreData()) {
    Record("GetEndorsementInfo (not one ay)");
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (ay request)"));
    return;
  }
  Record("GetEndorsementInfo " +
         base::ToLowerASCII(base::HexEncode(bytes, length)));
  Answer(call, std::move(sender), "GetEndorsementInfo", "",
         [this](dbus::MethodCall* c) {
           std::unique_ptr<dbus::Response> response =
               dbus::Response::FromMethodCall(c);
           dbus::MessageWriter writer(response.get());
           const std::string reply = ReplyBytes();
           const std::string shape = GetValue("reply_shape", "bytes");
           if (shape == "string") {
             writer.AppendString(base::HexEncode(reply));
           } else {
             AppendBytes(&writer, reply);
             if (shape == "two_byte_arrays") AppendBytes(&writer, reply);
           }
           return response;
         });
}

std::string FakeKeyholm::ReplyBytes() const {
  std::string bytes;
  // Set to the empty text, "reply" sends an empty array.
  const std::string raw = GetValue("reply", "unset");
  if (raw != "unset") {
    base::HexDecode(raw, &bytes);
    return bytes;
  }
  base::HexDecode(GetValue("endorsement_public_key", kDefaultEndorsementKeyHex),
                  &bytes);
  keyholm::BaseReply reply;
  reply
      .MutableExtension(
          keyholm::GetEndorsementInfoReply::get_endorsement_info_reply)
      ->set_endorsement_public_key(bytes);
  return reply.SerializeAsString();
}

}  // namespace aptest
