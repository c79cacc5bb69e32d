#ifndef TESTING_FAKES_FAKE_GROUP_MONITOR_H_
#define TESTING_FAKES_FAKE_GROUP_MONITOR_H_

#include <memory>
#include <string>

#include "platform/dbus/exported_property_set.h"
#include "testing/fakes/fake.h"

namespace aptest {

// The group monitor on the bus (service org.salvetto.ap.GroupMonitor):
// the object /org/salvetto/ap/GroupMonitor with the read-only properties
// IsRoot, ConnectedToRoot, Lost (false at start) and RootSoftwareVersion
// ("" at start) of the interface org.salvetto.ap.GroupMonitor, each value
// inside a variant of its own within the property interface's variant, as
// the group monitor publishes them.
//
// Tests drive it through org.quorvane.ap.Testing.GroupMonitor on
// kControlPath:
//   SetProperty(s name, s value)  sets a property ("true" or "false" for
//                                 the booleans) and announces it with
//                                 PropertiesChanged even when the value is
//                                 unchanged, as the group monitor announces
//                                 every value it sets; records
//                                 "SetProperty NAME VALUE"
//   ReleaseName()                 leaves the service name (the group monitor
//                                 stopped); records "ReleaseName"
//   TakeName()                    takes it again; records "TakeName"
class FakeGroupMonitor : public Fake {
 public:
  static constexpr char kName[] = "group-monitor";
  static constexpr char kService[] = "org.salvetto.ap.GroupMonitor";
  static constexpr char kPath[] = "/org/salvetto/ap/GroupMonitor";
  static constexpr char kInterface[] = "org.salvetto.ap.GroupMonitor";
  static constexpr char kControlPath[] =
      "/org/quorvane/ap/Testing/GroupMonitor";
  static constexpr char kControlInterface[] =
      "org.quorvane.ap.Testing.GroupMonitor";

  explicit FakeGroupMonitor(FakeHost* host);
  ~FakeGroupMonitor() override;

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  void HandleSetProperty(dbus::MethodCall* call,
                         dbus::ExportedObject::ResponseSender sender);

  template <typename T>
  class Property;

  dbus::Bus* bus_ = nullptr;
  std::unique_ptr<dbus::ExportedPropertySet> properties_;
  std::unique_ptr<Property<bool>> is_root_;
  std::unique_ptr<Property<bool>> connected_to_root_;
  std::unique_ptr<Property<bool>> lost_;
  std::unique_ptr<Property<std::string>> root_software_version_;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_GROUP_MONITOR_H_
