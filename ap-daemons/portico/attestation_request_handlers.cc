#include "ap-daemons/portico/attestation_request_handlers.h"

#include <string>
#include <utility>

#include "ap-daemons/common/local_api_server.h"
#include "ap/common/cloud_device.h"
#include "platform/attestation/dbus_proxy.h"
#include "platform/base/logging.h"
#include "platform/stavro/http/http_transport.h"
#include "platform/webserv/request.h"
#include "platform/webserv/response.h"

namespace quorvane {
namespace ap {

template <typename RequestMessage, typename ReplyMessage>
AttestationRequestHandler<RequestMessage, ReplyMessage>::
    AttestationRequestHandler(CloudDevice* cloud_device,
                              attestation::DBusProxy* attestation)
    : cloud_device_(cloud_device), attestation_(attestation) {}

template <typename RequestMessage, typename ReplyMessage>
AttestationRequestHandler<RequestMessage,
                          ReplyMessage>::~AttestationRequestHandler() = default;

template <typename RequestMessage, typename ReplyMessage>
void AttestationRequestHandler<RequestMessage, ReplyMessage>::HandleRequest(
    std::unique_ptr<webserv::Request> request,
    std::unique_ptr<webserv::Response> response) {
  ReadRequestBody(std::move(request), std::move(response),
                  weak_factory_.GetWeakPtr(),
                  &AttestationRequestHandler::OnRequestDataRead);
}

template <typename RequestMessage, typename ReplyMessage>
void AttestationRequestHandler<RequestMessage, ReplyMessage>::OnRequestDataRead(
    std::unique_ptr<webserv::Request> request,
    std::unique_ptr<webserv::Response> response,
    const std::vector<uint8_t>& body) {
  std::string device_id;
  stavro::ErrorPtr error;
  if (!cloud_device_->CheckDeviceRegistered(&device_id, &error)) {
    response->ReplyWithError(500, "Failed to check device registration");
    return;
  }
  if (!device_id.empty()) {
    response->ReplyWithError(403, "Device is registered");
    return;
  }
  RequestMessage message;
  if (request->GetMethod() == "POST") {
    if (request->GetFirstHeader("Content-Type") !=
        stavro::http::mime::kApplicationProtobuf) {
      response->ReplyWithError(400, "Unexpected content type");
      return;
    }
    if (!message.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
      response->ReplyWithError(400, "Could not parse request body");
      return;
    }
  }
  std::shared_ptr<webserv::Response> answer(std::move(response));
  CallService(&message, [answer](const ReplyMessage& reply) {
    std::string bytes;
    if (!reply.SerializeToString(&bytes)) {
      answer->ReplyWithError(500, "Failed to serialize response");
      return;
    }
    answer->Reply(200, bytes.data(), bytes.size(),
                  stavro::http::mime::kApplicationProtobuf);
  });
}

void GetEndorsementInformationRequestHandler::CallService(
    attestation::GetEndorsementInfoRequest* request, ReplyCallback done) {
  request->set_key_type(attestation::KEY_TYPE_RSA);
  attestation()->GetEndorsementInfo(*request, std::move(done));
}

void GetAttestationInformationRequestHandler::CallService(
    attestation::GetAttestationKeyInfoRequest* request, ReplyCallback done) {
  request->set_key_type(attestation::KEY_TYPE_RSA);
  attestation()->GetAttestationKeyInfo(*request, std::move(done));
}

void ProveIdentityRequestHandler::CallService(
    attestation::ActivateAttestationKeyRequest* request, ReplyCallback done) {
  request->set_key_type(attestation::KEY_TYPE_RSA);
  request->set_save_certificate(false);
  attestation()->ActivateAttestationKey(*request, std::move(done));
}

template class AttestationRequestHandler<attestation::GetEndorsementInfoRequest,
                                         attestation::GetEndorsementInfoReply>;
template class AttestationRequestHandler<
    attestation::GetAttestationKeyInfoRequest,
    attestation::GetAttestationKeyInfoReply>;
template class AttestationRequestHandler<
    attestation::ActivateAttestationKeyRequest,
    attestation::ActivateAttestationKeyReply>;

}  // namespace ap
}  // namespace quorvane
