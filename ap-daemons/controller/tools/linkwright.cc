// linkwright: configures the connection manager's WAN service on wan0
// directly (DHCP, a static address or PPPoE), or claims an interface from
// the connection manager and releases it back. It changes the connection
// manager's state only; the device configuration is neither read nor
// written.

#include <arpa/inet.h>
#include <gflags/gflags.h>
#include <net/if.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/ip_address.h"
#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/common/plovenix_proxies.h"
#include "ap-daemons/controller/tools/tool_flags.h"
#include "ap/common/interface_names.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/stavro/any.h"
#include "platform/stavro/error.h"
#include "platform/stavro/variant_dictionary.h"

DEFINE_bool(reset, false, "Clears all settings. No options will be applied.");
DEFINE_string(claim, "",
              "Claims the specified interface.  Can only be combined with the "
              "--release option.  Other flags will be ignored.");
DEFINE_string(release, "",
              "Releases the specified interface.  Can only be combined with "
              "the --claim option.  Other flags will be ignored.");
DEFINE_string(address, "", "Sets the static IP address");
DEFINE_string(netmask, "", "Sets the static IP netmask");
DEFINE_string(gateway, "", "Sets the static IP default gateway");
DEFINE_string(name_servers, "", "Comma separated list of DNS name_servers");
DEFINE_string(pppoe_username, "", "Sets the PPPoE username");
DEFINE_string(pppoe_password, "", "Sets the PPPoE password");
DEFINE_string(wan_connection_type, "dhcp",
              "Must be one of 'dhcp', 'static', or 'pppoe'");

namespace quorvane {
namespace ap {
namespace {

using org::salvetto::plovenix::DeviceProxy;
using org::salvetto::plovenix::ManagerProxy;
using org::salvetto::plovenix::ServiceProxy;

// A wait gives up after this many failed tries, one pause apart: about a
// second in all.
constexpr int kWaitAttempts = 10;
constexpr useconds_t kWaitPauseMicroseconds = 100 * 1000;

constexpr char kConnectionManager[] = "org.salvetto.plovenix";

// Stops the tool: one fatal line on standard error and a non-zero status.
// What was already done on the connection manager stays done.
[[noreturn]] void Fail(const std::string& message) { ToolRefuse(message); }

// The connection manager's message, or which call went unanswered.
std::string ErrorMessage(const std::string& method,
                         const stavro::ErrorPtr& error) {
  if (!error) return "unknown error";
  const std::string described =
      DescribeCallFailure(kConnectionManager, method, error.get());
  return described == error->ToString() ? error->GetMessage() : described;
}

// Stops the tool with "<what>: <the connection manager's message>".
void CheckCall(bool succeeded, const std::string& what,
               const std::string& method, const stavro::ErrorPtr& error) {
  if (!succeeded) Fail(what + ": " + ErrorMessage(method, error));
}

// Tries |operation| until it succeeds, pausing between tries; stops the
// tool with |description| when every try failed.
void WaitFor(const std::string& description,
             const std::function<bool()>& operation) {
  for (int attempt = 0; attempt < kWaitAttempts; ++attempt) {
    if (operation()) return;
    usleep(kWaitPauseMicroseconds);
  }
  Fail("Timed out waiting for: " + description);
}

const ToolHelp kHelp = {
    "linkwright",
    "configures the connection manager's WAN service on wan0 (DHCP, a static "
    "address or PPPoE), or claims and releases an interface",
    "[--wan_connection_type=dhcp|static|pppoe] [FLAG=VALUE...] | --reset | "
    "[--claim=INTERFACE] [--release=INTERFACE]",
    "It talks to the connection manager (org.salvetto.plovenix) directly and\n"
    "leaves the device configuration alone. A static WAN needs --address,\n"
    "PPPoE needs --pppoe_username. Exit status: 0 done, 1 refused (the reason\n"
    "on standard error), 2 usage error.",
    __FILE__,
};

bool IsIPv4Address(const std::string& text) {
  in_addr parsed;
  return text.find('\0') == std::string::npos &&
         inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// An interface of this machine: a name the kernel could give (no path
// separator, at most 15 bytes) that /sys/class/net lists.
bool IsKnownInterface(const std::string& name) {
  return !name.empty() && name.size() < IFNAMSIZ &&
         name.find('/') == std::string::npos && name != "." && name != ".." &&
         base::PathExists(base::RootedPath("/sys/class/net") / name);
}

// Everything the flags ask is checked before the first call, so a refused
// flag leaves the connection manager as it was.
void CheckFlags() {
  if (!FLAGS_claim.empty() || !FLAGS_release.empty()) {
    for (const std::string* name : {&FLAGS_claim, &FLAGS_release}) {
      if (!name->empty() && !IsKnownInterface(*name)) {
        Fail("No such interface: \"" + *name + "\"");
      }
    }
    return;
  }
  if (FLAGS_reset) return;
  const std::string& type = FLAGS_wan_connection_type;
  if (type != "dhcp" && type != "static" && type != "pppoe") {
    Fail("Unhandled wan_connection_type: " + type);
  }
  if (type == "pppoe") {
    if (FLAGS_pppoe_username.empty()) Fail("PPPoE needs --pppoe_username");
    return;
  }
  for (const std::string& server :
       base::SplitString(FLAGS_name_servers, ",", base::TRIM_WHITESPACE,
                         base::SPLIT_WANT_NONEMPTY)) {
    if (!IsIPv4Address(server)) {
      Fail("Invalid name server: \"" + server + "\"");
    }
  }
  if (type != "static") return;
  if (FLAGS_address.empty()) Fail("A static WAN needs --address");
  if (!IsIPv4Address(FLAGS_address)) {
    Fail("Invalid address: \"" + FLAGS_address + "\"");
  }
  if (!FLAGS_gateway.empty() && !IsIPv4Address(FLAGS_gateway)) {
    Fail("Invalid gateway: \"" + FLAGS_gateway + "\"");
  }
  if (!FLAGS_netmask.empty()) {
    const int prefix_length = GetPrefixLengthFromNetmask(FLAGS_netmask);
    if (prefix_length < 1 || prefix_length > 32) {
      Fail("Invalid netmask: \"" + FLAGS_netmask + "\"");
    }
  }
}

void ClaimOrRelease(const std::shared_ptr<dbus::Bus>& bus) {
  std::unique_ptr<ManagerProxy> manager = CreateConnectionManagerProxy(bus);
  if (!FLAGS_claim.empty()) {
    WaitFor("claim",
            [&]() { return manager->ClaimInterface("", FLAGS_claim); });
  }
  if (!FLAGS_release.empty()) {
    WaitFor("release",
            [&]() { return manager->ReleaseInterface("", FLAGS_release); });
  }
}

// The StaticIPConfig dictionary the flags describe for DHCP or a static
// address; stops the tool on a flag it cannot use.
stavro::VariantDictionary BuildStaticIPConfig() {
  stavro::VariantDictionary config;
  if (!FLAGS_name_servers.empty()) {
    // Empty items are kept: the connection manager sees the list as given.
    config["NameServers"] = base::SplitString(
        FLAGS_name_servers, ",", base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL);
  }
  if (FLAGS_wan_connection_type == "static") {
    if (!FLAGS_address.empty()) config["Address"] = FLAGS_address;
    if (!FLAGS_gateway.empty()) config["Gateway"] = FLAGS_gateway;
    if (!FLAGS_netmask.empty()) {
      const int prefix_length = GetPrefixLengthFromNetmask(FLAGS_netmask);
      if (prefix_length < 1 || prefix_length > 32) Fail("Invalid netmask");
      config["Prefixlen"] = prefix_length;
    }
  } else if (FLAGS_wan_connection_type != "dhcp") {
    Fail("Unhandled wan_connection_type: " + FLAGS_wan_connection_type);
  }
  return config;
}

// Switches wan0 to PPPoE and gives the PPPoE service its credentials.
// Returns the service to reconnect: the connection manager makes a new one
// for PPPoE.
std::unique_ptr<ServiceProxy> ConfigurePPPoE(
    const std::shared_ptr<dbus::Bus>& bus, DeviceProxy* device) {
  stavro::ErrorPtr error;
  CheckCall(device->SetProperty("Ethernet.PPPoE", stavro::Any(true), &error),
            "Unable to enable PPPoE", "SetProperty", error);
  std::unique_ptr<ServiceProxy> service =
      GetServiceProxyForInterface(bus, interface_names::kWan0);
  if (!service) Fail("Unable to get PPPoE service");
  if (!service->SetProperty("CheckPortal", stavro::Any(std::string("true")))) {
    Fail("Unable to enable portal detection");
  }
  stavro::VariantDictionary credentials;
  credentials["PPPoE.Username"] = FLAGS_pppoe_username;
  credentials["PPPoE.Password"] = FLAGS_pppoe_password;
  error.reset();
  CheckCall(service->SetProperties(credentials, &error),
            "Unable to set PPPoE credentials", "SetProperties", error);
  return service;
}

void ConfigureWan(const std::shared_ptr<dbus::Bus>& bus) {
  const std::string wan = interface_names::kWan0;
  std::unique_ptr<DeviceProxy> device = CreateDeviceProxy(bus, wan);
  // PPPoE is switched off on every run; this is also the sign that the
  // device exists.
  WaitFor(wan + " device",
          [&]() { return device->ClearProperty("Ethernet.PPPoE"); });
  std::unique_ptr<ServiceProxy> service;
  WaitFor(wan + " service", [&]() {
    service = GetServiceProxyForInterface(bus, wan);
    return service != nullptr;
  });

  stavro::ErrorPtr error;
  if (FLAGS_reset) {
    CheckCall(service->ClearProperty("StaticIPConfig", &error),
              "Unable to clear StaticIPConfig", "ClearProperty", error);
  } else if (FLAGS_wan_connection_type == "pppoe") {
    service = ConfigurePPPoE(bus, device.get());
  } else {
    // An empty dictionary (DHCP without name servers) removes a static
    // configuration.
    const stavro::VariantDictionary config = BuildStaticIPConfig();
    CheckCall(
        service->SetProperty("StaticIPConfig", stavro::Any(config), &error),
        "Unable to set StaticIPConfig", "SetProperty", error);
  }

  error.reset();
  CheckCall(service->Disconnect(&error), "Unable to disconnect service",
            "Disconnect", error);
  error.reset();
  if (!service->Connect(&error)) {
    LOG(WARNING) << "Could not connect service: "
                 << ErrorMessage("Connect", error);
  }
}

int Main(int argc, char** argv) {
  ParseToolFlags(argc, argv, kHelp);
  CheckFlags();

  // The D-Bus binding needs a message loop; this tool never runs it, every
  // call blocks.
  base::MessageLoop loop;
  auto bus = std::make_shared<dbus::Bus>();
  if (!bus->Connect()) Fail("Unable to connect to the system bus");

  WaitFor("kestro api (the connection manager, org.salvetto.plovenix)",
          [&]() { return IsConnectionManagerRunning(bus.get()); });

  if (!FLAGS_claim.empty() || !FLAGS_release.empty()) {
    ClaimOrRelease(bus);
    return EXIT_SUCCESS;
  }
  ConfigureWan(bus);
  bus->ShutdownAndBlock();
  return EXIT_SUCCESS;
}

}  // namespace
}  // namespace ap
}  // namespace quorvane

int main(int argc, char** argv) { return quorvane::ap::Main(argc, argv); }
