#include <functional>
#include <map>

#include "testing/fakes/fake.h"
#include "testing/fakes/fake_attestation.h"
#include "testing/fakes/fake_audio_visual.h"
#include "testing/fakes/fake_bluez.h"
#include "testing/fakes/fake_cloud_http.h"
#include "testing/fakes/fake_control_sockets.h"
#include "testing/fakes/fake_controller.h"
#include "testing/fakes/fake_diagnostics.h"
#include "testing/fakes/fake_dnsmasq.h"
#include "testing/fakes/fake_gustmark.h"
#include "testing/fakes/fake_hue_bridge.h"
#include "testing/fakes/fake_group_monitor.h"
#include "testing/fakes/fake_keyholm.h"
#include "testing/fakes/fake_nl80211.h"
#include "testing/fakes/fake_pktgen.h"
#include "testing/fakes/fake_plovenix.h"
#include "testing/fakes/fake_minissdpd.h"
#include "testing/fakes/fake_monitor.h"
#include "testing/fakes/fake_ombrelin.h"
#include "testing/fakes/fake_ostrel.h"
#include "testing/fakes/fake_power_manager.h"
#include "testing/fakes/fake_tallyrum.h"
#include "testing/fakes/fake_local_actions.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes/fake_tlsdate.h"
#include "testing/fakes/fake_update_engine.h"
#include "testing/fakes/fake_update_manager.h"
#include "testing/fakes/fake_upstream_dns.h"
#include "testing/fakes/fake_upstart.h"
#include "testing/fakes/fake_wifi_manager.h"

namespace aptest {

namespace {

using Factory = std::function<std::unique_ptr<Fake>(FakeHost*)>;

const std::map<std::string, Factory>& Factories() {
  static const auto* factories = new std::map<std::string, Factory>{
      {FakeBluez::kName,
       [](FakeHost* host) { return std::make_unique<FakeBluez>(host); }},
      {FakeCloudHttp::kName,
       [](FakeHost* host) { return std::make_unique<FakeCloudHttp>(host); }},
      {FakeDnsmasq::kName,
       [](FakeHost* host) { return std::make_unique<FakeDnsmasq>(host); }},
      {FakeAttestation::kName,
       [](FakeHost* host) { return std::make_unique<FakeAttestation>(host); }},
      {FakeAudioVisual::kName,
       [](FakeHost* host) { return std::make_unique<FakeAudioVisual>(host); }},
      {FakeDiagnostics::kName,
       [](FakeHost* host) { return std::make_unique<FakeDiagnostics>(host); }},
      {FakeGroupMonitor::kName,
       [](FakeHost* host) { return std::make_unique<FakeGroupMonitor>(host); }},
      {FakeKeyholm::kName,
       [](FakeHost* host) { return std::make_unique<FakeKeyholm>(host); }},
      {FakeNl80211::kName,
       [](FakeHost* host) { return std::make_unique<FakeNl80211>(host); }},
      {FakeMinissdpd::kName,
       [](FakeHost* host) { return std::make_unique<FakeMinissdpd>(host); }},
      {FakeUpstart::kName,
       [](FakeHost* host) { return std::make_unique<FakeUpstart>(host); }},
      {FakeTlsdate::kName,
       [](FakeHost* host) { return std::make_unique<FakeTlsdate>(host); }},
      {FakeWifiManager::kName,
       [](FakeHost* host) { return std::make_unique<FakeWifiManager>(host); }},
      {FakeController::kName,
       [](FakeHost* host) { return std::make_unique<FakeController>(host); }},
      {FakeTessaly::kName,
       [](FakeHost* host) { return std::make_unique<FakeTessaly>(host); }},
      {FakeLocalActions::kName,
       [](FakeHost* host) { return std::make_unique<FakeLocalActions>(host); }},
      {FakeHueBridge::kName,
       [](FakeHost* host) { return std::make_unique<FakeHueBridge>(host); }},
      {FakeGustmark::kName,
       [](FakeHost* host) { return std::make_unique<FakeGustmark>(host); }},
      {FakeTallyrum::kName,
       [](FakeHost* host) { return std::make_unique<FakeTallyrum>(host); }},
      {FakePktgen::kName,
       [](FakeHost* host) { return std::make_unique<FakePktgen>(host); }},
      {FakePlovenix::kName,
       [](FakeHost* host) { return std::make_unique<FakePlovenix>(host); }},
      {FakeUpdateEngine::kName,
       [](FakeHost* host) { return std::make_unique<FakeUpdateEngine>(host); }},
      {FakeUpdateManager::kName,
       [](FakeHost* host) {
         return std::make_unique<FakeUpdateManager>(host);
       }},
      {FakeUpstreamDns::kName,
       [](FakeHost* host) { return std::make_unique<FakeUpstreamDns>(host); }},
      {FakeMonitor::kName,
       [](FakeHost* host) { return std::make_unique<FakeMonitor>(host); }},
      {FakeOstrel::kName,
       [](FakeHost* host) { return std::make_unique<FakeOstrel>(host); }},
      {FakeOmbrelin::kName,
       [](FakeHost* host) { return std::make_unique<FakeOmbrelin>(host); }},
      {FakePowerManager::kName,
       [](FakeHost* host) { return std::make_unique<FakePowerManager>(host); }},
      {FakeControlSockets::kHostapdName,
       [](FakeHost* host) {
         return std::make_unique<FakeControlSockets>(
             host, FakeControlSockets::kHostapdName,
             FakeControlSockets::kHostapdDirectory,
             std::vector<std::string>{"wlan-2400mhz", "wlan-5000mhz"});
       }},
      {FakeControlSockets::kWpaSupplicantName,
       [](FakeHost* host) {
         return std::make_unique<FakeControlSockets>(
             host, FakeControlSockets::kWpaSupplicantName,
             FakeControlSockets::kWpaSupplicantDirectory,
             std::vector<std::string>{"mesh-2400mhz", "mesh-5000mhz"});
       }},
  };
  return *factories;
}

}  // namespace

std::unique_ptr<Fake> CreateFake(const std::string& name, FakeHost* host) {
  auto it = Factories().find(name);
  return it == Factories().end() ? nullptr : it->second(host);
}

std::vector<std::string> KnownFakes() {
  std::vector<std::string> names;
  for (const auto& [name, factory] : Factories()) names.push_back(name);
  return names;
}

}  // namespace aptest
