// Processes the monitor's tests run beside it on the private bus of the
// test: the real controller with the files it reads at start, and the
// monitor program itself.

#ifndef AP_DAEMONS_MONITOR_MONITOR_TEST_UTIL_H_
#define AP_DAEMONS_MONITOR_MONITOR_TEST_UTIL_H_

#include <functional>
#include <string>
#include <vector>

namespace aptest {
class ChildProcess;
class FakesClient;
class TempFilesystemRoot;
}  // namespace aptest

namespace base {
class MessageLoop;
}  // namespace base

namespace dbus {
class Bus;
}  // namespace dbus

namespace quorvane {
namespace ap {

class DeviceConfiguration;

namespace monitor_test {

// The fakes helmsman needs.
constexpr const char* kControllerFakes[] = {"upstart", "tlsdate",
                                            "wifi-manager"};

// Serves |loop| (real sockets; a virtual clock stands still) until |done|
// holds or five seconds pass; says whether it holds.
bool ServeUntil(base::MessageLoop* loop, const std::function<bool()>& done);
// Serves |loop| for a third of a second: long enough for the kernel's
// answers to a dump or a round of ARP probes to arrive.
void ServeAWhile(base::MessageLoop* loop);

// Starts |program| (its path in the build tree) with its standard error
// appended to |stderr_path| and waits until it owns |service| or exits.
bool StartDaemon(aptest::ChildProcess* process, dbus::Bus* bus,
                 const std::string& program, const std::string& arguments,
                 const std::string& service, const std::string& stderr_path);

// Writes what helmsman reads at start below |root| and starts it; true once
// it serves.
bool StartHelmsman(aptest::ChildProcess* process, dbus::Bus* bus,
                   const aptest::TempFilesystemRoot& root);

// Reads helmsman's configuration, lets |edit| change it and sets it; true
// once helmsman took it.
bool EditConfiguration(dbus::Bus* bus,
                       const std::function<void(DeviceConfiguration*)>& edit);

// The serialized messages the uploader fake ("tallyrum") received through
// |method| ("RecordStructuredData" or "RecordOfflineData") under the type
// URL of |full_type_name|, in order.
std::vector<std::string> RecordedUploads(aptest::FakesClient* fakes_client,
                                         const std::string& method,
                                         const std::string& full_type_name);

}  // namespace monitor_test
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_MONITOR_TEST_UTIL_H_
