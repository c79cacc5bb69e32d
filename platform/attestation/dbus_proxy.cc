#include "platform/attestation/dbus_proxy.h"

#include <utility>

#include "platform/base/logging.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/object_proxy.h"

namespace attestation {

namespace {

// Activating a key runs TPM commands that can take many seconds.
constexpr int kCallTimeoutMs = 60 * 1000;

}  // namespace

DBusProxy::DBusProxy(dbus::Bus* bus) : bus_(bus) {}

DBusProxy::~DBusProxy() = default;

bool DBusProxy::Initialize() {
  object_proxy_ = bus_->GetObjectProxy(
      kAttestationServiceName, dbus::ObjectPath(kAttestationServicePath));
  return object_proxy_ != nullptr;
}

template <typename Reply>
void DBusProxy::Call(const char* method,
                     const google::protobuf::MessageLite& request,
                     ReplyCallback<Reply> callback) {
  CHECK(object_proxy_) << "Initialize the attestation proxy first";
  std::string bytes;
  if (!request.SerializeToString(&bytes)) {
    Reply reply;
    reply.set_status(STATUS_INVALID_PARAMETER);
    callback(reply);
    return;
  }
  dbus::MethodCall call(*object_proxy_, kAttestationInterface, method);
  dbus::MessageWriter(&call).AppendArrayOfBytes(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto shared = std::make_shared<ReplyCallback<Reply>>(std::move(callback));
  object_proxy_->CallMethodWithErrorCallback(
      &call, kCallTimeoutMs,
      [shared, method](dbus::Response* response) {
        Reply reply;
        const uint8_t* data = nullptr;
        size_t size = 0;
        dbus::MessageReader reader(response);
        if (!response || !reader.PopArrayOfBytes(&data, &size) ||
            !reply.ParseFromArray(data, static_cast<int>(size))) {
          LOG(WARNING) << "Malformed answer to " << method;
          reply.Clear();
          reply.set_status(STATUS_UNEXPECTED_DEVICE_ERROR);
        }
        (*shared)(reply);
      },
      [shared, method](dbus::ErrorResponse* error) {
        LOG(WARNING) << method << " failed: "
                     << (error ? error->GetErrorName()
                               : std::string("no reply"));
        Reply reply;
        reply.set_status(STATUS_NOT_AVAILABLE);
        (*shared)(reply);
      });
}

void DBusProxy::GetEndorsementInfo(
    const GetEndorsementInfoRequest& request,
    ReplyCallback<GetEndorsementInfoReply> callback) {
  Call(kGetEndorsementInfo, request, std::move(callback));
}

void DBusProxy::GetAttestationKeyInfo(
    const GetAttestationKeyInfoRequest& request,
    ReplyCallback<GetAttestationKeyInfoReply> callback) {
  Call(kGetAttestationKeyInfo, request, std::move(callback));
}

void DBusProxy::ActivateAttestationKey(
    const ActivateAttestationKeyRequest& request,
    ReplyCallback<ActivateAttestationKeyReply> callback) {
  Call(kActivateAttestationKey, request, std::move(callback));
}

}  // namespace attestation
