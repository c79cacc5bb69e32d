// /api/v1/get-endorsement-information, /api/v1/get-attestation-information
// and /api/v1/prove-identity: the phone application checks that the device
// is genuine through the attestation service. Bodies are the service's own
// messages in their wire encoding. A registered device refuses all three.

#ifndef AP_DAEMONS_PORTICO_ATTESTATION_REQUEST_HANDLERS_H_
#define AP_DAEMONS_PORTICO_ATTESTATION_REQUEST_HANDLERS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/attestation/attestation.pb.h"
#include "platform/base/weak_ptr.h"
#include "platform/webserv/server.h"

namespace attestation {
class DBusProxy;
}  // namespace attestation

namespace quorvane {
namespace ap {

class CloudDevice;

template <typename RequestMessage, typename ReplyMessage>
class AttestationRequestHandler : public webserv::RequestHandlerInterface {
 public:
  using ReplyCallback = std::function<void(const ReplyMessage& reply)>;

  // Both must outlive the handler.
  AttestationRequestHandler(CloudDevice* cloud_device,
                            attestation::DBusProxy* attestation);
  ~AttestationRequestHandler() override;

  void HandleRequest(std::unique_ptr<webserv::Request> request,
                     std::unique_ptr<webserv::Response> response) override;

 protected:
  // Sets the fields this endpoint decides in |request| and starts the
  // service call, which completes with |done|.
  virtual void CallService(RequestMessage* request, ReplyCallback done) = 0;

  attestation::DBusProxy* attestation() const { return attestation_; }

 private:
  void OnRequestDataRead(std::unique_ptr<webserv::Request> request,
                         std::unique_ptr<webserv::Response> response,
                         const std::vector<uint8_t>& body);

  CloudDevice* cloud_device_;
  attestation::DBusProxy* attestation_;

  base::WeakPtrFactory<AttestationRequestHandler> weak_factory_{this};
};

// GET: the endorsement key's information.
class GetEndorsementInformationRequestHandler
    : public AttestationRequestHandler<attestation::GetEndorsementInfoRequest,
                                       attestation::GetEndorsementInfoReply> {
 public:
  using AttestationRequestHandler::AttestationRequestHandler;

 protected:
  void CallService(attestation::GetEndorsementInfoRequest* request,
                   ReplyCallback done) override;
};

// GET: the attestation key's information.
class GetAttestationInformationRequestHandler
    : public AttestationRequestHandler<
          attestation::GetAttestationKeyInfoRequest,
          attestation::GetAttestationKeyInfoReply> {
 public:
  using AttestationRequestHandler::AttestationRequestHandler;

 protected:
  void CallService(attestation::GetAttestationKeyInfoRequest* request,
                   ReplyCallback done) override;
};

// POST: activates the attestation key with the application's encrypted
// credential; the service does not keep the certificate.
class ProveIdentityRequestHandler
    : public AttestationRequestHandler<
          attestation::ActivateAttestationKeyRequest,
          attestation::ActivateAttestationKeyReply> {
 public:
  using AttestationRequestHandler::AttestationRequestHandler;

 protected:
  void CallService(attestation::ActivateAttestationKeyRequest* request,
                   ReplyCallback done) override;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_PORTICO_ATTESTATION_REQUEST_HANDLERS_H_
