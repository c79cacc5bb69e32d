#ifndef TESTING_FAKES_FAKE_MONITOR_H_
#define TESTING_FAKES_FAKE_MONITOR_H_

#include <string>

#include "testing/fakes/boolean_property_fake.h"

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
class FakeMonitor : public BooleanPropertyFake {
 public:
  static constexpr char kName[] = "monitor";
  static constexpr char kService[] = "org.salvetto.ap.Monitor";
  static constexpr char kObjectManagerPath[] = "/org/salvetto/ap/Monitor";
  static constexpr char kManagerPath[] = "/org/salvetto/ap/Monitor/Manager";
  static constexpr char kManagerInterface[] = "org.salvetto.ap.Monitor.Manager";
  static constexpr char kControlPath[] = "/org/quorvane/ap/Testing/Monitor";
  static constexpr char kControlInterface[] = "org.quorvane.ap.Testing.Monitor";

  explicit FakeMonitor(FakeHost* host);

  std::string name() const override { return kName; }
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_MONITOR_H_
