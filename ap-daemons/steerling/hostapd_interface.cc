#include "ap-daemons/steerling/hostapd_interface.h"

#include <utility>

#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

HostapdInterface::HostapdInterface() = default;
HostapdInterface::~HostapdInterface() = default;

void HostapdInterface::Init(const std::vector<std::string>& interfaces) {
  // The socket-file watch needs hostapd's directory; when steerling starts
  // first it makes the directory, which hostapd then uses as it is.
  const base::FilePath directory = base::RootedPath(kControlDirectory);
  if (!base::DirectoryExists(directory) && !base::CreateDirectory(directory)) {
    LOG(WARNING) << "Unable to create " << directory.string();
  }
  for (const std::string& name : interfaces) {
    auto monitor = std::make_unique<HostapdMonitorImpl>(
        [this, name](HostapdEventType type, const std::string& mac,
                     const std::vector<std::string>& arguments) {
          OnHostapdEvent(name, type, mac, arguments);
        },
        kClientName, kControlDirectory, name, HostapdEventSet::kAll);
    HostapdMonitorImpl* raw = monitor.get();
    monitors_[name] = std::move(monitor);
    raw->Initialize();
  }
}

void HostapdInterface::RegisterEventCallback(EventCallback callback) {
  callbacks_.push_back(std::move(callback));
}

void HostapdInterface::OnHostapdEvent(
    const std::string& interface_name, HostapdEventType type,
    const std::string& mac, const std::vector<std::string>& arguments) {
  VLOG(1) << "Callback: " << static_cast<int>(type) << " mac: " << mac;
  for (const EventCallback& callback : callbacks_) {
    callback(interface_name, type, mac, arguments);
  }
}

void HostapdInterface::SendCommand(const std::string& interface_name,
                                   const std::string& command) {
  VLOG(1) << interface_name << " Send Command : " << command;
  auto it = monitors_.find(interface_name);
  if (it == monitors_.end()) return;
  it->second->SendCommand(command);
}

}  // namespace ap
}  // namespace quorvane
