#ifndef TESTING_FAKES_FAKE_POWER_MANAGER_H_
#define TESTING_FAKES_FAKE_POWER_MANAGER_H_

#include <string>

#include "testing/fakes/fake.h"

namespace aptest {

// The platform's power manager (service org.salvetto.PowerManager,
// /org/salvetto/PowerManager, interface org.salvetto.PowerManager):
//   RequestRestart(i reason)   records "RequestRestart REASON"; answers as
//                              scripted under "RequestRestart" (the device
//                              is not restarted, of course)
class FakePowerManager : public Fake {
 public:
  static constexpr char kName[] = "power-manager";
  static constexpr char kService[] = "org.salvetto.PowerManager";
  static constexpr char kPath[] = "/org/salvetto/PowerManager";
  static constexpr char kInterface[] = "org.salvetto.PowerManager";

  explicit FakePowerManager(FakeHost* host) : Fake(host) {}

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  void HandleRequestRestart(dbus::MethodCall* call,
                            dbus::ExportedObject::ResponseSender sender);
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_POWER_MANAGER_H_
