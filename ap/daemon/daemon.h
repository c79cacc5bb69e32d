// Start-up and the main task of the threaded daemons, and the software
// version they publish.
//
//   int main(int argc, char** argv) {
//     daemon::Start(argv[0]);            // log to syslog and standard error
//     ... parse flags, start tasks ...
//     daemon::Run();                     // never returns
//   }

#ifndef AP_DAEMON_DAEMON_H_
#define AP_DAEMON_DAEMON_H_

#include <memory>
#include <string>

#include "ap/vix/queue.h"

namespace quorvane {
namespace ap {
namespace bus {
class Connection;
}
namespace daemon {

constexpr char kReleaseFile[] = "/etc/lsb-release";
constexpr char kReleaseVersionKey[] = "QUORVANE_RELEASE_VERSION";
constexpr char kUpdateEngineName[] = "org.salvetto.UpdateEngine";
constexpr char kStatusUpdateSignal[] =
    "org.salvetto.UpdateEngineInterface.StatusUpdate";
// The update engine's new-version text when there is none.
constexpr char kNoNewVersion[] = "0.0.0.0";

// The daemon's start-up: routes the log to syslog and standard error (the
// program stops when there is no syslog).
void Start(const std::string& program);

// Blocks the calling task for good; the process ends by a signal or a fatal
// log.
[[noreturn]] void Run();

// The installed software version: the value of QUORVANE_RELEASE_VERSION in
// |release_file| (the release file under the filesystem root by default),
// or "" when the file or the key is missing.
std::string GetInstalledSoftwareVersion();
std::string GetInstalledSoftwareVersion(const std::string& release_file);

// A queue (one entry) that yields the installed version first and then each
// new version that the update engine announces (not "0.0.0.0", not the last
// one yielded). Failing to subscribe to the update engine stops the program
// ("Watching for update status signal: %v").
vix::Queue<std::string> WatchSoftwareVersion();
vix::Queue<std::string> WatchSoftwareVersion(
    std::shared_ptr<bus::Connection> connection,
    const std::string& release_file);

}  // namespace daemon
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMON_DAEMON_H_
