// The fixture of the tests that run the real vigilard: a temp filesystem
// root, a connection to the test's private bus, the fakes program, the real
// controller and vigilard itself.

#ifndef AP_DAEMONS_MONITOR_VIGILARD_PROCESS_TEST_H_
#define AP_DAEMONS_MONITOR_VIGILARD_PROCESS_TEST_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace monitor_test {

class VigilardProcessTest : public aptest::PrivateBusTest {
 public:
  // The whole file; empty when it cannot be read.
  static std::string ReadFile(const std::string& path);

 protected:
  void TearDown() override;

  // The temp root with the monitor's directory, the bus connection and its
  // fakes client.
  void SetUpRootAndBus();
  // The controller's fakes and |extra_fakes|, then helmsman.
  void StartFakesAndHelmsman(const std::vector<std::string>& extra_fakes);
  // vigilard, with its wireless view served by the fakes program's kernel
  // when |fake_nl80211|.
  void StartVigilard(bool fake_nl80211 = true);
  // Ends vigilard, helmsman, the fakes and the bus connection, and removes
  // the root; for a fixture that must leave its namespaces after them.
  void StopProcesses();

  std::string StderrPath() const;
  std::string Stderr() const;

  base::MessageLoop loop_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_;
  aptest::ChildProcess helmsman_;
  aptest::ChildProcess vigilard_;
  std::unique_ptr<aptest::FakesClient> fakes_client_;
};

}  // namespace monitor_test
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_VIGILARD_PROCESS_TEST_H_
