// The client of the attestation service over D-Bus: each call sends the
// request message and completes with the reply message on the caller's
// message loop.

#ifndef PLATFORM_ATTESTATION_DBUS_PROXY_H_
#define PLATFORM_ATTESTATION_DBUS_PROXY_H_

#include <functional>
#include <memory>
#include <string>

#include "platform/attestation/attestation.pb.h"

namespace dbus {
class Bus;
class ObjectProxy;
}  // namespace dbus

namespace attestation {

constexpr char kAttestationServiceName[] = "org.salvetto.Attestation";
constexpr char kAttestationServicePath[] = "/org/salvetto/Attestation";
constexpr char kAttestationInterface[] = "org.salvetto.Attestation";
// Each method takes the serialized request (ay) and answers the serialized
// reply (ay).
constexpr char kGetEndorsementInfo[] = "GetEndorsementInfo";
constexpr char kGetAttestationKeyInfo[] = "GetAttestationKeyInfo";
constexpr char kActivateAttestationKey[] = "ActivateAttestationKey";

class DBusProxy {
 public:
  template <typename Reply>
  using ReplyCallback = std::function<void(const Reply& reply)>;

  // |bus| must outlive the proxy.
  explicit DBusProxy(dbus::Bus* bus);
  DBusProxy(const DBusProxy&) = delete;
  DBusProxy& operator=(const DBusProxy&) = delete;
  virtual ~DBusProxy();

  // Must be called once before any request.
  bool Initialize();

  // A call the service does not answer completes with a reply whose status
  // is STATUS_NOT_AVAILABLE; an answer that does not parse, with
  // STATUS_UNEXPECTED_DEVICE_ERROR. The callback always runs once, from
  // the message loop.
  virtual void GetEndorsementInfo(
      const GetEndorsementInfoRequest& request,
      ReplyCallback<GetEndorsementInfoReply> callback);
  virtual void GetAttestationKeyInfo(
      const GetAttestationKeyInfoRequest& request,
      ReplyCallback<GetAttestationKeyInfoReply> callback);
  virtual void ActivateAttestationKey(
      const ActivateAttestationKeyRequest& request,
      ReplyCallback<ActivateAttestationKeyReply> callback);

 private:
  template <typename Reply>
  void Call(const char* method, const google::protobuf::MessageLite& request,
            ReplyCallback<Reply> callback);

  dbus::Bus* bus_;
  dbus::ObjectProxy* object_proxy_ = nullptr;
};

}  // namespace attestation

#endif  // PLATFORM_ATTESTATION_DBUS_PROXY_H_
