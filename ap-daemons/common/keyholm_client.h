// The blocking client of the platform's key store (org.salvetto.Keyholm),
// through which the device's TPM endorsement public key is read.

#ifndef AP_DAEMONS_COMMON_KEYHOLM_CLIENT_H_
#define AP_DAEMONS_COMMON_KEYHOLM_CLIENT_H_

#include <functional>
#include <memory>
#include <string>

#include "ap-daemons/common/keyholm.pb.h"
#include "platform/base/clock.h"
#include "platform/base/time.h"

namespace dbus {
class Bus;
class ObjectProxy;
}  // namespace dbus

namespace quorvane {
namespace ap {

// Every call blocks the calling thread; no message loop has to run. The
// caller connects the bus before and shuts it down after.
class KeyholmClient {
 public:
  static constexpr char kServiceName[] = "org.salvetto.Keyholm";
  static constexpr char kObjectPath[] = "/org/salvetto/Keyholm";
  static constexpr char kInterface[] = "org.salvetto.KeyholmInterface";
  static constexpr char kGetEndorsementInfo[] = "GetEndorsementInfo";
  // How long WaitForDaemon waits for the key store to appear on the bus.
  static constexpr base::TimeDelta kDaemonWaitTimeout =
      base::TimeDelta::Seconds(30);

  using SleepFunction = std::function<void(base::TimeDelta)>;

  explicit KeyholmClient(std::shared_ptr<dbus::Bus> bus);
  // For tests: the clock WaitForDaemon measures with and what it sleeps
  // with between probes.
  KeyholmClient(std::shared_ptr<dbus::Bus> bus, base::Clock* clock,
                SleepFunction sleep);
  KeyholmClient(const KeyholmClient&) = delete;
  KeyholmClient& operator=(const KeyholmClient&) = delete;
  ~KeyholmClient();

  // True once the key store's name has an owner; probes about once a
  // second and gives up after kDaemonWaitTimeout.
  bool WaitForDaemon();

  // Waits for the key store (stopping the process when it never comes) and
  // asks it for the endorsement information. On false |reply| is left as
  // it was.
  bool GetEndorsementInfo(keyholm::GetEndorsementInfoReply* reply);

  // Calls |method_name| with a default Request and fills |reply| from the
  // extension |extension| of the BaseReply that comes back.
  template <typename Request, typename Reply, typename Extension>
  bool CallMethod(const std::string& method_name, const Extension& extension,
                  Reply* reply) {
    keyholm::BaseReply base_reply;
    if (!CallForBaseReply(method_name, Request().SerializeAsString(),
                          &base_reply)) {
      return false;
    }
    if (!base_reply.HasExtension(extension)) {
      LogMissingExtension();
      return false;
    }
    reply->CopyFrom(base_reply.GetExtension(extension));
    return true;
  }

 private:
  // Sends |request| to |method_name| and parses the answer; false (and the
  // reason logged) when there is none, it does not parse or it carries an
  // error.
  bool CallForBaseReply(const std::string& method_name,
                        const std::string& request,
                        keyholm::BaseReply* base_reply);
  static void LogMissingExtension();

  std::shared_ptr<dbus::Bus> bus_;
  dbus::ObjectProxy* proxy_;
  base::Clock* clock_;
  SleepFunction sleep_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_KEYHOLM_CLIENT_H_
