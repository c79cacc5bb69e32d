#ifndef TESTING_CONTROLLER_NODE_H_
#define TESTING_CONTROLLER_NODE_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace aptest {

// The real controller `helmsman` as the emulated node runs it, for tests of
// its clients: a device image under |root| (defaults, set-up network,
// interface addresses), the fakes it talks to (Upstart, tlsdate, the Wi-Fi
// manager) and helmsman itself, with its standard error in a file below the
// root. Needs the test's private bus; brings a message loop of its own when
// the test's thread has none.
class ControllerNode {
 public:
  static constexpr char kStatefulRoot[] = "/var/lib/ap/controller";
  static constexpr char kStatelessRoot[] = "/var/run/ap/controller";

  explicit ControllerNode(const TempFilesystemRoot* root);
  ControllerNode(const ControllerNode&) = delete;
  ControllerNode& operator=(const ControllerNode&) = delete;
  ~ControllerNode();

  // Starts everything and waits until helmsman owns its name. False (with
  // the reason in error()) when something did not come up.
  // |extra_fakes| join the same fakes program (one per bus serves the
  // control interface); with "nl80211" among them helmsman reaches the fake
  // nl80211 kernel (AP_FAKE_NETLINK_SOCKET is set in this process).
  // |wifi_manager_fake| false: the test runs the real Wi-Fi manager.
  bool Start(const std::string& helmsman_path,
             const std::string& defaults_pbf_path,
             const std::vector<std::string>& extra_fakes = {},
             bool wifi_manager_fake = true);
  void Stop();
  // Stops helmsman alone and starts it again as Start did; false (with
  // error()) when it does not serve again.
  bool RestartHelmsman();

  const std::string& error() const { return error_; }
  std::string StderrText() const;

 private:
  bool StartHelmsman(const std::string& previous_owner);

  const TempFilesystemRoot* root_;
  std::unique_ptr<base::MessageLoop> loop_;
  std::shared_ptr<dbus::Bus> bus_;
  ChildProcess fakes_;
  ChildProcess helmsman_;
  std::string helmsman_path_;
  std::string error_;
};

}  // namespace aptest

#endif  // TESTING_CONTROLLER_NODE_H_
