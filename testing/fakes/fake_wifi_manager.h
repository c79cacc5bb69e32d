#ifndef TESTING_FAKES_FAKE_WIFI_MANAGER_H_
#define TESTING_FAKES_FAKE_WIFI_MANAGER_H_

#include <string>

#include "testing/fakes/fake.h"

namespace aptest {

// The Wi-Fi manager on the bus (service and interface
// org.salvetto.ap.WifiManager, /org/salvetto/ap/WifiManager):
// ApplyConfiguration(ay) with no reply values. Records one line per call,
// "ApplyConfiguration HEX" with the bytes it got in lower-case hexadecimal,
// and answers as scripted (script key "ApplyConfiguration"), for example
// "error:org.salvetto.ap.WifiManager.Error.SetChannelFailed:busy". A test
// that wants it absent does not start it.
class FakeWifiManager : public Fake {
 public:
  static constexpr char kName[] = "wifi-manager";
  static constexpr char kService[] = "org.salvetto.ap.WifiManager";
  static constexpr char kPath[] = "/org/salvetto/ap/WifiManager";
  static constexpr char kInterface[] = "org.salvetto.ap.WifiManager";

  explicit FakeWifiManager(FakeHost* host) : Fake(host) {}

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

  // The record line of a call that carried `bytes`.
  static std::string RecordLine(const std::string& bytes);

 private:
  void HandleApplyConfiguration(dbus::MethodCall* call,
                                dbus::ExportedObject::ResponseSender sender);
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_WIFI_MANAGER_H_
