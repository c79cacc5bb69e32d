#include "ap-daemons/common/keyholm_client.h"

#include <time.h>

#include <utility>

#include "platform/base/logging.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/object_proxy.h"

namespace quorvane {
namespace ap {

namespace {

void SleepFor(base::TimeDelta delta) {
  timespec ts = delta.ToTimeSpec();
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace

KeyholmClient::KeyholmClient(std::shared_ptr<dbus::Bus> bus)
    : KeyholmClient(std::move(bus), base::DefaultClock(), &SleepFor) {}

KeyholmClient::KeyholmClient(std::shared_ptr<dbus::Bus> bus, base::Clock* clock,
                             SleepFunction sleep)
    : bus_(std::move(bus)),
      proxy_(bus_->GetObjectProxy(kServiceName, dbus::ObjectPath(kObjectPath))),
      clock_(clock),
      sleep_(std::move(sleep)) {}

KeyholmClient::~KeyholmClient() = default;

bool KeyholmClient::WaitForDaemon() {
  const base::TimeTicks start = clock_->NowTicks();
  LOG(INFO) << "Waiting for keyholm to start";
  while (true) {
    if (!bus_->GetServiceOwnerAndBlock(kServiceName).empty()) {
      LOG(INFO) << "WaitForDaemon done, " << (clock_->NowTicks() - start)
                << " elapsed";
      return true;
    }
    if (clock_->NowTicks() - start > kDaemonWaitTimeout) return false;
    sleep_(base::TimeDelta::Seconds(1));
  }
}

bool KeyholmClient::GetEndorsementInfo(
    keyholm::GetEndorsementInfoReply* reply) {
  if (!WaitForDaemon()) {
    LOG(FATAL) << "KeyholmClient::WaitForDaemon: " << kServiceName
               << " did not appear within " << kDaemonWaitTimeout;
  }
  return CallMethod<keyholm::GetEndorsementInfoRequest>(
      kGetEndorsementInfo,
      keyholm::GetEndorsementInfoReply::get_endorsement_info_reply, reply);
}

bool KeyholmClient::CallForBaseReply(const std::string& method_name,
                                     const std::string& request,
                                     keyholm::BaseReply* base_reply) {
  dbus::MethodCall call(*proxy_, kInterface, method_name);
  dbus::MessageWriter(&call).AppendArrayOfBytes(
      reinterpret_cast<const uint8_t*>(request.data()), request.size());
  std::unique_ptr<dbus::Response> response =
      proxy_->CallMethodAndBlock(&call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  bool extracted = false;
  if (response) {
    dbus::MessageReader reader(response.get());
    extracted =
        reader.PopArrayOfBytes(&bytes, &length) && !reader.HasMoreData();
  }
  if (!extracted) {
    // A call that timed out says so and names who did not answer.
    LOG(ERROR) << "No response, or unable to extract method call results ("
               << kServiceName << " " << method_name << ")";
    return false;
  }
  // An empty array comes without a data pointer.
  if (!base_reply->ParseFromString(
          length == 0
              ? std::string()
              : std::string(reinterpret_cast<const char*>(bytes), length))) {
    LOG(ERROR) << "Could not parse base message";
    return false;
  }
  if (base_reply->has_error()) {
    LOG(ERROR) << "Keyholm responded with error: "
               << static_cast<unsigned>(base_reply->error());
    return false;
  }
  return true;
}

void KeyholmClient::LogMissingExtension() {
  LOG(ERROR) << "Base message missing requested extension";
}

}  // namespace ap
}  // namespace quorvane
