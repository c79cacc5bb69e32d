#ifndef TESTING_FAKES_FAKE_OSTREL_H_
#define TESTING_FAKES_FAKE_OSTREL_H_

#include <memory>
#include <string>

#include "platform/dbus/exported_object_manager.h"
#include "testing/fakes/fake.h"

namespace aptest {

// The sibling daemon the BLE setup service pokes (service
// org.salvetto.ap.Ostrel): an object manager at /org/salvetto/ap/Ostrel
// announcing /org/salvetto/ap/Ostrel/Manager with the interface
// org.salvetto.ap.Ostrel.Manager:
//   TriggerOstrel()    records "TriggerOstrel"; answers as scripted
class FakeOstrel : public Fake {
 public:
  static constexpr char kName[] = "ostrel";
  static constexpr char kService[] = "org.salvetto.ap.Ostrel";
  static constexpr char kObjectManagerPath[] = "/org/salvetto/ap/Ostrel";
  static constexpr char kManagerPath[] = "/org/salvetto/ap/Ostrel/Manager";
  static constexpr char kManagerInterface[] = "org.salvetto.ap.Ostrel.Manager";

  explicit FakeOstrel(FakeHost* host);
  ~FakeOstrel() override;

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  std::unique_ptr<dbus::ExportedObjectManager> object_manager_;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_OSTREL_H_
