// Stand-ins of the mesh key manager's peers for its tests and the join's.

#ifndef AP_DAEMONS_FLOCKWARDEN_MESH_TEST_SUPPORT_H_
#define AP_DAEMONS_FLOCKWARDEN_MESH_TEST_SUPPORT_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap-daemons/common/configuration_monitor.h"
#include "ap-daemons/common/kestro_client.h"
#include "ap-daemons/flockwarden/monitor_client.h"
#include "ap/common/network_interfaces.h"
#include "ap/common/tessaly_command_proxy.h"
#include "platform/kestro/ip_address.h"
#include "platform/stavro/variant_dictionary.h"

namespace quorvane {
namespace ap {

// The controller's configuration as a test sets it.
class FixedConfigurationMonitor : public ConfigurationMonitor {
 public:
  using ConfigurationMonitor::ConfigurationMonitor;
  const DeviceConfiguration* GetConfiguration() const override {
    return held ? &configuration : nullptr;
  }
  DeviceConfiguration configuration;
  bool held = true;
};

// br-lan on the loopback network, so that broadcasts stay on this machine.
class LoopbackLan : public NetworkInterfaces {
 public:
  bool GetAddress(const std::string&,
                  kestro::IPAddress* address) const override {
    if (!has_address) return false;
    *address = kestro::IPAddress("127.0.0.1");
    address->set_prefix(8);
    return true;
  }
  bool CanReachAddress(const std::string&,
                       const kestro::IPAddress& address) const override {
    return address.ToString().rfind("127.", 0) == 0;
  }
  bool has_address = true;
};

class RecordingMonitorClient : public MonitorClient {
 public:
  RecordingMonitorClient() : MonitorClient(nullptr) {}
  bool SetSalt(const std::vector<uint8_t>& salt,
               stavro::ErrorPtr* error) override {
    salts.push_back(salt);
    if (!refuse) return true;
    stavro::Error::AddTo(error, "ap", "invalid_salt", "Salt refused");
    return false;
  }
  std::vector<std::vector<uint8_t>> salts;
  bool refuse = false;
};

class FakeCommand : public org::salvetto::Tessaly::CommandProxyInterface {
 public:
  FakeCommand(const std::string& name,
              stavro::VariantDictionary parameters = {})
      : name_(name), parameters_(std::move(parameters)), path_("/c/1") {}
  const std::string& name() const override { return name_; }
  const std::string& id() const override { return name_; }
  const std::string& state() const override { return state_; }
  const stavro::VariantDictionary& parameters() const override {
    return parameters_;
  }
  const stavro::VariantDictionary& progress() const override { return empty_; }
  const stavro::VariantDictionary& results() const override { return results_; }
  const std::string& origin() const override { return name_; }
  bool SetProgress(const stavro::VariantDictionary&,
                   stavro::ErrorPtr*) override {
    return true;
  }
  bool Complete(const stavro::VariantDictionary& results,
                stavro::ErrorPtr*) override {
    results_ = results;
    state_ = "done";
    return true;
  }
  bool Abort(const std::string&, const std::string&,
             stavro::ErrorPtr*) override {
    state_ = "aborted";
    return true;
  }
  bool SetError(const std::string&, const std::string&,
                stavro::ErrorPtr*) override {
    return true;
  }
  bool Cancel(stavro::ErrorPtr*) override { return true; }
  const dbus::ObjectPath& GetObjectPath() const override { return path_; }

  std::string Result(const std::string& key) const {
    return stavro::GetVariantValueOrDefault<std::string>(results_, key);
  }

 private:
  std::string name_;
  std::string state_ = "queued";
  stavro::VariantDictionary parameters_;
  stavro::VariantDictionary results_;
  stavro::VariantDictionary empty_;
  dbus::ObjectPath path_;
};

// The connection manager's view as a test sets it.
class StubKestroClient : public KestroClient {
 public:
  using KestroClient::KestroClient;
  void RegisterConnectionStateCallback(
      ConnectionStateCallback callback) override {
    state_callbacks_.push_back(callback);
    callback(state_);
  }
  void RegisterWanIpConfigurationCallback(
      WanIpConfigurationCallback callback) override {
    address_callbacks_.push_back(callback);
    callback(address_);
  }
  std::string GetConnectionState() override { return state_; }
  const WanIpConfiguration& GetWanIpConfiguration() override {
    return address_;
  }
  void GoOnline(const std::string& gateway) {
    address_.gateway = gateway;
    state_ = "online";
    for (auto& callback : address_callbacks_) callback(address_);
    for (auto& callback : state_callbacks_) callback(state_);
  }

 private:
  std::string state_ = "idle";
  WanIpConfiguration address_;
  std::vector<ConnectionStateCallback> state_callbacks_;
  std::vector<WanIpConfigurationCallback> address_callbacks_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_MESH_TEST_SUPPORT_H_
