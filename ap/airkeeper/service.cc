#include "ap/airkeeper/service.h"

#include <memory>
#include <utility>
#include <vector>

#include "ap/configuration/configuration.h"
#include "ap/hostapd/client.h"
#include "ap/proto/storage.pb.h"
#include "ap/syslog/log.h"
#include "ap/vix/strings.h"

namespace quorvane {
namespace ap {
namespace airkeeper {

namespace {

constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";

// Disconnects the clients of one call when it returns, whatever the
// outcome.
class Clients {
 public:
  ~Clients() {
    for (auto& client : clients_) client->Disconnect();
  }
  void Add(std::unique_ptr<hostapd::Client> client) {
    clients_.push_back(std::move(client));
  }

 private:
  std::vector<std::unique_ptr<hostapd::Client>> clients_;
};

// What a kernel could name an interface: the name becomes part of a
// control socket's path, so it must not step out of the socket directory.
bool IsInterfaceName(const std::string& name) {
  return !name.empty() && name.size() < 16 &&
         name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos;
}

}  // namespace

Service::Service(std::string hostapd_socket_root,
                 std::string wpa_supplicant_socket_root)
    : hostapd_socket_root_(std::move(hostapd_socket_root)),
      wpa_supplicant_socket_root_(std::move(wpa_supplicant_socket_root)),
      errorf_(bus::NewErrorf(*this)) {}

bool Service::HandleMethod(const bus::MethodCall& call,
                           bus::MethodReply* reply) {
  if (call.member == "ApplyConfiguration") {
    if (call.args.size() != 1 || !call.args[0].is_bytes()) {
      *reply =
          bus::MethodReply::Error(kInvalidArgs, "Expected (ay configuration)");
    } else {
      *reply = ApplyConfiguration(call.args[0]);
    }
    return true;
  }
  if (call.member == "GetMeshState") {
    if (call.args.size() != 1 || !call.args[0].is_string()) {
      *reply = bus::MethodReply::Error(kInvalidArgs, "Expected (s interface)");
    } else {
      *reply = GetMeshState(call.args[0].text());
    }
    return true;
  }
  return false;
}

bus::MethodReply Service::ApplyConfiguration(
    const bus::Value& configuration) const {
  DeviceConfiguration config;
  if (vix::Error err = configuration::Unmarshal(configuration, &config))
    return errorf_("InvalidArgument", "deserializing: " + err);

  std::vector<std::pair<std::string, const hostapd::Channel*>> radios;
  const WirelessNetwork& wireless = config.wireless_network();
  if (wireless.channel_2400mhz_size() > 0)
    radios.emplace_back("wlan-2400mhz", &wireless.channel_2400mhz(0));
  if (wireless.channel_5000mhz_size() > 0)
    radios.emplace_back("wlan-5000mhz", &wireless.channel_5000mhz(0));

  Clients clients;
  for (const auto& [interface_name, configured] : radios) {
    if (!IsInterfaceName(interface_name)) {
      return bus::MethodReply::Error(
          kInvalidArgs, "Invalid interface name " + vix::Quote(interface_name));
    }
    auto client = std::make_unique<hostapd::Client>(hostapd_socket_root_);
    if (vix::Error err = client->Connect(interface_name))
      return errorf_("ConnectionFailed", interface_name + ": " + err);
    hostapd::Client* connected = client.get();
    clients.Add(std::move(client));

    auto [running, err] = connected->GetChannel();
    if (err) return errorf_("GetChannelFailed", interface_name + ": " + err);
    if (hostapd::AreChannelsEffectivelyEqual(running, *configured)) {
      SLOG() << "No channel change required for " << vix::Quote(interface_name);
      continue;
    }
    SLOG() << "Setting channel for " << vix::Quote(interface_name);
    if (vix::Error set = connected->SetChannel(*configured)) {
      SLOG() << "Failed to change channel from " << running.ShortDebugString()
             << " to " << configured->ShortDebugString();
      return errorf_("SetChannelFailed", interface_name + ": " + set);
    }
  }
  return bus::MethodReply();
}

bus::MethodReply Service::GetMeshState(
    const std::string& interface_name) const {
  if (!IsInterfaceName(interface_name)) {
    return bus::MethodReply::Error(
        kInvalidArgs, "Invalid interface name " + vix::Quote(interface_name));
  }
  Clients clients;
  auto client = std::make_unique<hostapd::Client>(wpa_supplicant_socket_root_);
  if (vix::Error err = client->Connect(interface_name))
    return errorf_("ConnectionFailed", vix::Quote(interface_name) + ": " + err);
  hostapd::Client* connected = client.get();
  clients.Add(std::move(client));
  auto [state, err] = connected->GetMeshState();
  if (err) {
    return errorf_("GetMeshStateFailed",
                   vix::Quote(interface_name) + ": " + err);
  }
  bus::MethodReply reply;
  reply.values.push_back(bus::Value::Int32(state));
  return reply;
}

}  // namespace airkeeper
}  // namespace ap
}  // namespace quorvane
