#ifndef TESTING_FAKES_FAKE_MONITOR_H_
#define TESTING_FAKES_FAKE_MONITOR_H_

#include <memory>
#include <string>

#include "platform/dbus/exported_object_manager.h"
#include "platform/dbus/exported_property_set.h"
#include "testing/fakes/fake.h"

namespace aptest {

// The monitor as the update manager sees it (service
// org.salvetto.ap.Monitor): an object manager at /org/salvetto/ap/Monitor
// announcing /org/salvetto/ap/Monitor/Manager with the interface
// org.salvetto.ap.Monitor.Manager and its read-only property WanIdle (false
// at start). The real monitor decides WanIdle from a day of quarter-hour
// traffic samples; tests set it with SetWanIdle(s "true" or "false") of the
// interface org.quorvane.ap.Testing.Monitor on
// /org/quorvane/ap/Testing/Monitor (PropertiesChanged follows a change);
// records "SetWanIdle VALUE".
class FakeMonitor : public Fake {
 public:
  static constexpr char kName[] = "monitor";
  static constexpr char kService[] = "org.salvetto.ap.Monitor";
  static constexpr char kObjectManagerPath[] = "/org/salvetto/ap/Monitor";
  static constexpr char kManagerPath[] = "/org/salvetto/ap/Monitor/Manager";
  static constexpr char kManagerInterface[] = "org.salvetto.ap.Monitor.Manager";
  static constexpr char kControlPath[] = "/org/quorvane/ap/Testing/Monitor";
  static constexpr char kControlInterface[] = "org.quorvane.ap.Testing.Monitor";

  explicit FakeMonitor(FakeHost* host);
  ~FakeMonitor() override;

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  void HandleSetWanIdle(dbus::MethodCall* call,
                        dbus::ExportedObject::ResponseSender sender);

  std::unique_ptr<dbus::ExportedObjectManager> object_manager_;
  std::unique_ptr<dbus::ExportedPropertySet> properties_;
  dbus::ExportedValueProperty<bool> wan_idle_{false};
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_MONITOR_H_
