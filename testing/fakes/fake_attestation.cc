#include "testing/fakes/fake_attestation.h"

#include <stdlib.h>

#include <utility>

#include "platform/attestation/attestation.pb.h"
#include "platform/attestation/dbus_proxy.h"
#include "platform/base/string_util.h"
#include "platform/dbus/exported_object.h"

namespace aptest {

namespace {

using attestation::ActivateAttestationKeyReply;
using attestation::ActivateAttestationKeyRequest;
using attestation::GetAttestationKeyInfoReply;
using attestation::GetAttestationKeyInfoRequest;
using attestation::GetEndorsementInfoReply;
using attestation::GetEndorsementInfoRequest;

// What the service was asked, and its answer.
std::string Describe(const GetEndorsementInfoRequest& request,
                     GetEndorsementInfoReply* reply) {
  reply->set_ek_public_key("fake-ek-public-key");
  reply->set_ek_certificate("fake-ek-certificate");
  return "key_type=" + std::to_string(request.key_type());
}

std::string Describe(const GetAttestationKeyInfoRequest& request,
                     GetAttestationKeyInfoReply* reply) {
  reply->set_public_key("fake-aik-public-key");
  reply->set_certificate("fake-aik-certificate");
  return "key_type=" + std::to_string(request.key_type());
}

std::string Describe(const ActivateAttestationKeyRequest& request,
                     ActivateAttestationKeyReply* reply) {
  const auto& credential = request.encrypted_certificate();
  reply->set_certificate("certificate-for-" + credential.asym_ca_contents());
  return "key_type=" + std::to_string(request.key_type()) +
         " save_certificate=" +
         (request.save_certificate() ? "true" : "false") + " " +
         base::HexEncode(credential.asym_ca_contents()) + " " +
         base::HexEncode(credential.sym_ca_attestation());
}

}  // namespace

bool FakeAttestation::Start(dbus::Bus* bus) {
  dbus::ExportedObject* object = bus->GetExportedObject(
      dbus::ObjectPath(attestation::kAttestationServicePath));
  auto bind = [this](const char* method, auto handler) {
    return
        [this, method, handler](dbus::MethodCall* call,
                                dbus::ExportedObject::ResponseSender sender) {
          (this->*handler)(method, call, std::move(sender));
        };
  };
  return object->ExportMethodAndBlock(
             attestation::kAttestationInterface,
             attestation::kGetEndorsementInfo,
             bind(attestation::kGetEndorsementInfo,
                  &FakeAttestation::Handle<GetEndorsementInfoRequest,
                                           GetEndorsementInfoReply>)) &&
         object->ExportMethodAndBlock(
             attestation::kAttestationInterface,
             attestation::kGetAttestationKeyInfo,
             bind(attestation::kGetAttestationKeyInfo,
                  &FakeAttestation::Handle<GetAttestationKeyInfoRequest,
                                           GetAttestationKeyInfoReply>)) &&
         object->ExportMethodAndBlock(
             attestation::kAttestationInterface,
             attestation::kActivateAttestationKey,
             bind(attestation::kActivateAttestationKey,
                  &FakeAttestation::Handle<ActivateAttestationKeyRequest,
                                           ActivateAttestationKeyReply>)) &&
         bus->RequestOwnershipAndBlock(attestation::kAttestationServiceName);
}

template <typename Request, typename Reply>
void FakeAttestation::Handle(const char* method, dbus::MethodCall* call,
                             dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  const uint8_t* data = nullptr;
  size_t size = 0;
  Request request;
  if (!reader.PopArrayOfBytes(&data, &size) ||
      !request.ParseFromArray(data, static_cast<int>(size))) {
    Record(std::string(method) + " malformed");
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected a request message"));
    return;
  }
  auto reply = std::make_shared<Reply>();
  Record(std::string(method) + " " + Describe(request, reply.get()));
  reply->set_status(static_cast<attestation::AttestationStatus>(
      atoi(GetValue("status", "0").c_str())));
  Answer(call, std::move(sender), method, "", [reply](dbus::MethodCall* c) {
    std::string bytes = reply->SerializeAsString();
    std::unique_ptr<dbus::Response> response =
        dbus::Response::FromMethodCall(c);
    dbus::MessageWriter(response.get())
        .AppendArrayOfBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                            bytes.size());
    return response;
  });
}

}  // namespace aptest
