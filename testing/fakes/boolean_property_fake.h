// A fake of a service whose only part a test needs is one boolean property
// under an object manager, which the test sets through a control method
// ("true" or "false"; each change is recorded as "<method> <value>").

#ifndef TESTING_FAKES_BOOLEAN_PROPERTY_FAKE_H_
#define TESTING_FAKES_BOOLEAN_PROPERTY_FAKE_H_

#include <memory>
#include <string>

#include "platform/dbus/exported_object_manager.h"
#include "platform/dbus/exported_property_set.h"
#include "testing/fakes/fake.h"

namespace aptest {

class BooleanPropertyFake : public Fake {
 public:
  struct Names {
    const char* service;
    const char* object_manager_path;
    const char* manager_path;
    const char* manager_interface;
    const char* property;
    const char* control_path;
    const char* control_interface;
    const char* setter;
  };

  BooleanPropertyFake(FakeHost* host, const Names& names);
  ~BooleanPropertyFake() override;

  bool Start(dbus::Bus* bus) override;

 private:
  void HandleSet(dbus::MethodCall* call,
                 dbus::ExportedObject::ResponseSender sender);

  const Names names_;
  std::unique_ptr<dbus::ExportedObjectManager> object_manager_;
  std::unique_ptr<dbus::ExportedPropertySet> properties_;
  dbus::ExportedValueProperty<bool> value_{false};
};

}  // namespace aptest

#endif  // TESTING_FAKES_BOOLEAN_PROPERTY_FAKE_H_
