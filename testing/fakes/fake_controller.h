#ifndef TESTING_FAKES_FAKE_CONTROLLER_H_
#define TESTING_FAKES_FAKE_CONTROLLER_H_

#include <string>

#include "testing/fakes/fake.h"

namespace aptest {

// The controller's configuration object (service org.salvetto.ap.Controller,
// /org/salvetto/ap/Controller/Configuration, interface
// org.salvetto.ap.Controller.Configuration), for tests of the configuration
// writers:
//   Get() -> ay                 the bytes of the value "configuration",
//                               given in hexadecimal (unset: no bytes)
//   Set(ay)                     records "Set HEX" with the bytes it got in
//                               lower-case hexadecimal; Get is not changed
//   GetSetupCompleted() -> b    the value "setup_completed" ("true"/"false")
//   properties DeviceConfiguration and RuntimeState (ay, through
//   org.freedesktop.DBus.Properties Get): the values "device_configuration"
//   and "runtime_state" in hexadecimal (unset: no bytes); with the value
//   "property_type" "s" they come as texts instead (a peer that publishes
//   another type)
// Get and GetSetupCompleted record their name. Each method answers as
// scripted under its name, e.g. "error:org.freedesktop.DBus.Error.Failed:x";
// a property read as "GetProperty" or "GetProperty:NAME".
class FakeController : public Fake {
 public:
  static constexpr char kName[] = "controller";
  static constexpr char kService[] = "org.salvetto.ap.Controller";
  static constexpr char kPath[] = "/org/salvetto/ap/Controller/Configuration";
  static constexpr char kInterface[] =
      "org.salvetto.ap.Controller.Configuration";

  explicit FakeController(FakeHost* host) : Fake(host) {}

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

  // The record line of a Set call that carried `bytes`.
  static std::string SetRecordLine(const std::string& bytes);

 private:
  void HandleGet(dbus::MethodCall* call,
                 dbus::ExportedObject::ResponseSender sender);
  void HandleSet(dbus::MethodCall* call,
                 dbus::ExportedObject::ResponseSender sender);
  void HandleGetSetupCompleted(dbus::MethodCall* call,
                               dbus::ExportedObject::ResponseSender sender);
  void HandleGetProperty(dbus::MethodCall* call,
                         dbus::ExportedObject::ResponseSender sender);
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_CONTROLLER_H_
