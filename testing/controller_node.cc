#include "testing/controller_node.h"

#include <algorithm>

#include "platform/base/file_util.h"
#include "testing/fakes_client.h"
#include "testing/run_loop.h"

namespace aptest {

namespace {
constexpr char kControllerService[] = "org.salvetto.ap.Controller";
}

ControllerNode::ControllerNode(const TempFilesystemRoot* root) : root_(root) {
  if (!base::MessageLoop::current()) {
    loop_ = std::make_unique<base::MessageLoop>();
  }
}

ControllerNode::~ControllerNode() { Stop(); }

bool ControllerNode::Start(const std::string& helmsman_path,
                           const std::string& defaults_pbf_path,
                           const std::vector<std::string>& extra_fakes,
                           bool wifi_manager_fake) {
  if (!root_->PrepareDeviceImage(defaults_pbf_path)) {
    error_ = "cannot write the device image";
    return false;
  }
  std::vector<std::string> fakes = {"upstart", "tlsdate"};
  if (wifi_manager_fake) fakes.push_back("wifi-manager");
  fakes.insert(fakes.end(), extra_fakes.begin(), extra_fakes.end());
  // helmsman asks the fake kernel for its radio facts when one is hosted.
  UseFakeNl80211(std::find(fakes.begin(), fakes.end(), "nl80211") !=
                 fakes.end());
  bus_ = std::make_shared<dbus::Bus>();
  if (!bus_->Connect() || !StartFakes(&fakes_, bus_.get(), fakes)) {
    error_ = "the fakes did not start";
    return false;
  }
  helmsman_path_ = helmsman_path;
  return StartHelmsman("");
}

bool ControllerNode::RestartHelmsman() {
  // The bus may still name the stopped process for a moment: the new one
  // serves once the name has another owner.
  const std::string previous =
      bus_->GetServiceOwnerAndBlock(kControllerService);
  helmsman_.Terminate();
  return StartHelmsman(previous);
}

bool ControllerNode::StartHelmsman(const std::string& previous_owner) {
  const std::string log = root_->Resolve("/helmsman.stderr");
  if (!helmsman_.Start(
          {"/bin/sh", "-c",
           "exec '" + helmsman_path_ + "' --stateful_root=" +
               root_->Resolve(kStatefulRoot) + " --stateless_root=" +
               root_->Resolve(kStatelessRoot) + " 2>>'" + log + "'"})) {
    error_ = "helmsman did not start";
    return false;
  }
  auto serving = [&]() {
    const std::string owner = bus_->GetServiceOwnerAndBlock(kControllerService);
    return !owner.empty() && owner != previous_owner;
  };
  RunLoopUntil([&]() { return serving() || !helmsman_.IsRunning(); });
  if (!helmsman_.IsRunning() || !serving()) {
    error_ = "helmsman did not serve: " + StderrText();
    return false;
  }
  return true;
}

void ControllerNode::Stop() {
  helmsman_.Terminate();
  fakes_.Terminate();
  if (bus_) {
    bus_->ShutdownAndBlock();
    bus_.reset();
  }
}

std::string ControllerNode::StderrText() const {
  std::string text;
  base::ReadFileToString(base::FilePath(root_->Resolve("/helmsman.stderr")),
                         &text);
  return text;
}

}  // namespace aptest
