// airkeeper: the Wi-Fi manager. Moves the radios to the channels of each new
// configuration through hostapd's control sockets and tells whether a mesh
// interface has an authenticated peer.

#include <string>

#include "ap/airkeeper/service.h"
#include "ap/daemon/daemon.h"
#include "ap/daemon/flags.h"
#include "ap/syslog/log.h"
#include "platform/base/filesystem_root.h"

namespace airkeeper = quorvane::ap::airkeeper;
namespace daemon = quorvane::ap::daemon;

int main(int argc, char** argv) {
  daemon::Start(argv[0]);

  daemon::FlagSet flags(argv[0]);
  std::string hostapd_root =
      base::RootedPath(airkeeper::kDefaultHostapdRoot).string();
  std::string wpa_supplicant_root =
      base::RootedPath(airkeeper::kDefaultWpaSupplicantRoot).string();
  flags.String("d", &hostapd_root,
               "The path to the directory containing the hostapd control "
               "sockets");
  flags.String("w", &wpa_supplicant_root,
               "The path to the directory containing the wpa_supplicant "
               "control sockets");
  flags.ParseOrExit(argc, argv);

  auto* service = new airkeeper::Service(hostapd_root, wpa_supplicant_root);
  if (quorvane::ap::vix::Error err = quorvane::ap::bus::Export(service))
    SLOG_FATAL() << "Failed to export DBus service: " << err;
  daemon::Run();
}
