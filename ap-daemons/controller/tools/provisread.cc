// provisread: prints the set-up network's SSID (--ssid) or passphrase
// (--psk) on standard output, without a line end, so that scripts can take
// the value unchanged. Computes both on the spot and stores nothing.

#include <gflags/gflags.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "ap-daemons/controller/tools/setup_settings.h"
#include "ap-daemons/controller/tools/tool_flags.h"
#include "ap/common/interface_names.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/stavro/syslog_logging.h"

DEFINE_bool(ssid, false, "Generate the setup SSID");
DEFINE_bool(psk, false, "Generate the setup PSK");
DEFINE_string(mac, "",
              "The MAC address to generate setup SSID (empty: the address of "
              "wlan-2400mhz)");

namespace quorvane {
namespace ap {
namespace {

const ToolHelp kHelp = {
    "provisread",
    "prints the set-up network's name or passphrase, without a line end",
    "--ssid [--mac=ADDRESS] | --psk",
    "The name is \"setup\", the last four hex digits of the 2.4 GHz radio's\n"
    "address (or --mac) and the model; the passphrase comes from the TPM's\n"
    "endorsement key, read through the key store (org.salvetto.Keyholm).\n"
    "Exit status: 0 done, 1 refused (the reason on standard error), 2 usage\n"
    "error.",
    __FILE__,
};

int Main(int argc, char** argv) {
  ParseToolFlags(argc, argv, kHelp);
  // Progress notes (such as the wait for the key store) go to the log; the
  // terminal sees what went wrong.
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr);
  logging::SetStderrMinLogLevel(logging::LOGGING_WARNING);
  if (FLAGS_ssid == FLAGS_psk) {
    ToolUsageError(kHelp, "Exactly one of --psk and --ssid must be specified");
  }

  // The device's own address is read whatever the flags say: a node without
  // its 2.4 GHz radio has no set-up network at all.
  std::string default_mac;
  if (!GetDefaultMacAddress(&default_mac)) {
    ToolRefuse(std::string("GetDefaultMacAddress: no address for ") +
               interface_names::kWlan2400Mhz);
  }
  gflags::CommandLineFlagInfo mac_flag;
  if (gflags::GetCommandLineFlagInfo("mac", &mac_flag) && mac_flag.is_default) {
    FLAGS_mac = default_mac;
  }

  std::string value;
  if (FLAGS_ssid) {
    if (FLAGS_mac.empty()) ToolRefuse("--mac cannot be empty");
    if (!GenerateSsid(FLAGS_mac, &value)) {
      ToolRefuse("GenerateSsid: no set-up network name for " + FLAGS_mac);
    }
  } else {
    // The bus binding wants a message loop; this tool never runs it, every
    // call blocks.
    base::MessageLoop loop;
    auto bus = std::make_shared<dbus::Bus>();
    if (!bus->Connect()) ToolRefuse("Could not connect to system D-Bus");
    if (!GeneratePsk(bus, &value)) {
      ToolRefuse("GeneratePsk: no passphrase without the endorsement key");
    }
    bus->ShutdownAndBlock();
  }
  fwrite(value.data(), 1, value.size(), stdout);
  fflush(stdout);
  return EXIT_SUCCESS;
}

}  // namespace
}  // namespace ap
}  // namespace quorvane

int main(int argc, char** argv) { return quorvane::ap::Main(argc, argv); }
