#ifndef TESTING_FAKES_FAKE_UPDATE_MANAGER_H_
#define TESTING_FAKES_FAKE_UPDATE_MANAGER_H_

#include <string>

#include "testing/fakes/boolean_property_fake.h"

namespace aptest {

// The update manager as its clients see it (service
// org.salvetto.ap.UpdateManager): an object manager at
// /org/salvetto/ap/UpdateManager announcing the object
// /org/salvetto/ap/UpdateManager/Manager with the interface
// org.salvetto.ap.UpdateManager.Manager and its read-only property
// UpdateRequired (false at start).
//
// Tests change it with SetUpdateRequired(s "true" or "false") of the
// interface
// org.quorvane.ap.Testing.UpdateManager on
// /org/quorvane/ap/Testing/UpdateManager (PropertiesChanged follows).
class FakeUpdateManager : public BooleanPropertyFake {
 public:
  static constexpr char kName[] = "update-manager";
  static constexpr char kService[] = "org.salvetto.ap.UpdateManager";
  static constexpr char kObjectManagerPath[] = "/org/salvetto/ap/UpdateManager";
  static constexpr char kManagerPath[] =
      "/org/salvetto/ap/UpdateManager/Manager";
  static constexpr char kManagerInterface[] =
      "org.salvetto.ap.UpdateManager.Manager";
  static constexpr char kControlPath[] =
      "/org/quorvane/ap/Testing/UpdateManager";
  static constexpr char kControlInterface[] =
      "org.quorvane.ap.Testing.UpdateManager";

  explicit FakeUpdateManager(FakeHost* host);

  std::string name() const override { return kName; }
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_UPDATE_MANAGER_H_
