// provisread: prints the set-up network's SSID (--ssid) or passphrase
// (--psk) on standard output, without a line end, so that scripts can take
// the value unchanged. Computes both on the spot and stores nothing.

#include <gflags/gflags.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "ap-daemons/controller/tools/setup_settings.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"

DEFINE_bool(ssid, false, "Generate the setup SSID");
DEFINE_bool(psk, false, "Generate the setup PSK");
DEFINE_string(mac, "", "The MAC address to generate setup SSID");

namespace quorvane {
namespace ap {
namespace {

int Main(int argc, char** argv) {
  // The default is the device's own address; it is read before the command
  // line so that the help keeps showing the flag's empty default.
  std::string default_mac;
  CHECK(GetDefaultMacAddress(&default_mac));
  FLAGS_mac = default_mac;
  stavro::FlagHelper::Init(argc, argv, argv[0]);
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr);

  CHECK(FLAGS_ssid != FLAGS_psk)
      << "Exactly one of --psk and --ssid must be specified";
  CHECK(!FLAGS_ssid || !FLAGS_mac.empty()) << "--mac cannot be empty";

  // The bus binding wants a message loop; this tool never runs it, every
  // call blocks.
  base::MessageLoop loop;
  auto bus = std::make_shared<dbus::Bus>();
  CHECK(bus->Connect()) << "Could not connect to system D-Bus";

  std::string value;
  if (FLAGS_psk) {
    CHECK(GeneratePsk(bus, &value));
  } else {
    CHECK(GenerateSsid(FLAGS_mac, &value));
  }
  fwrite(value.data(), 1, value.size(), stdout);
  fflush(stdout);
  bus->ShutdownAndBlock();
  return EXIT_SUCCESS;
}

}  // namespace
}  // namespace ap
}  // namespace quorvane

int main(int argc, char** argv) { return quorvane::ap::Main(argc, argv); }
