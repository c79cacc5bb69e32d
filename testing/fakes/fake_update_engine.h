#ifndef TESTING_FAKES_FAKE_UPDATE_ENGINE_H_
#define TESTING_FAKES_FAKE_UPDATE_ENGINE_H_

#include <string>

#include "testing/fakes/fake.h"

namespace dbus {
class ExportedObject;
}  // namespace dbus

namespace aptest {

// The update engine (service org.salvetto.UpdateEngine,
// /org/salvetto/UpdateEngine, interface org.salvetto.UpdateEngineInterface):
//   GetStatus() -> (x last_checked, d progress, s operation, s new_version,
//                   x new_size)   from the values "last_checked" (seconds,
//                   default 0), "progress", "operation" (default
//                   UPDATE_STATUS_IDLE), "new_version", "new_size"
//   AttemptUpdateWithFlags(s app_version, s url, i flags)
//                   records "AttemptUpdateWithFlags APP|URL|FLAGS"
//   SetCohortHint(s)            records "SetCohortHint HINT"
//   SetChannel(s channel, b powerwash)
//                   records "SetChannel CHANNEL true|false"; the channel
//                   becomes the target channel
//   GetChannel(b current) -> s  the value "current_channel" (default
//                   "stable-channel") or the target channel (the value
//                   "target_channel", else the last SetChannel, else the
//                   current channel)
// GetStatus and GetChannel record their name. Each method answers as
// scripted under its name. Tests make it send StatusUpdate with the status
// values by calling EmitStatusUpdate() of the interface
// org.quorvane.ap.Testing.UpdateEngine on the same object; ReleaseName()
// and AcquireName() there make the engine leave the bus and come back.
class FakeUpdateEngine : public Fake {
 public:
  static constexpr char kName[] = "update-engine";
  static constexpr char kService[] = "org.salvetto.UpdateEngine";
  static constexpr char kPath[] = "/org/salvetto/UpdateEngine";
  static constexpr char kInterface[] = "org.salvetto.UpdateEngineInterface";
  static constexpr char kControlInterface[] =
      "org.quorvane.ap.Testing.UpdateEngine";

  explicit FakeUpdateEngine(FakeHost* host) : Fake(host) {}

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  using Handler = void (FakeUpdateEngine::*)(
      dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender);

  void HandleGetStatus(dbus::MethodCall* call,
                       dbus::ExportedObject::ResponseSender sender);
  void HandleAttemptUpdateWithFlags(
      dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender);
  void HandleSetCohortHint(dbus::MethodCall* call,
                           dbus::ExportedObject::ResponseSender sender);
  void HandleSetChannel(dbus::MethodCall* call,
                        dbus::ExportedObject::ResponseSender sender);
  void HandleGetChannel(dbus::MethodCall* call,
                        dbus::ExportedObject::ResponseSender sender);
  void HandleEmitStatusUpdate(dbus::MethodCall* call,
                              dbus::ExportedObject::ResponseSender sender);
  void HandleOwnership(dbus::MethodCall* call,
                       dbus::ExportedObject::ResponseSender sender);
  void AppendStatus(dbus::MessageWriter* writer) const;

  dbus::Bus* bus_ = nullptr;
  dbus::ExportedObject* object_ = nullptr;
  std::string target_channel_;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_UPDATE_ENGINE_H_
