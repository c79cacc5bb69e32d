#ifndef TESTING_FAKES_FAKE_LOCAL_ACTIONS_H_
#define TESTING_FAKES_FAKE_LOCAL_ACTIONS_H_

#include <memory>
#include <string>

#include "platform/dbus/exported_object_manager.h"
#include "testing/fakes/fake.h"

namespace aptest {

// The local actions daemon (service org.salvetto.actions.LocalActions): an
// object manager at /org/salvetto/actions/LocalActions announcing the
// Manager object /org/salvetto/actions/LocalActions/Manager, interface
// org.salvetto.actions.LocalActions.Manager:
//   ExecuteCommand(s name, a{sv} parameters) -> a{sv} results
//       records "ExecuteCommand NAME PARAMETERS" (as VariantText); answers
//       the value "result", a JSON object (default "{}"), as a{sv}
// Scripts by "ExecuteCommand" or "ExecuteCommand:NAME": besides the usual
// ones, "fail:CODE:MESSAGE" answers the daemon's own error (domain
// "actions") with that code and message.
class FakeLocalActions : public Fake {
 public:
  static constexpr char kName[] = "local-actions";
  static constexpr char kService[] = "org.salvetto.actions.LocalActions";
  static constexpr char kObjectManagerPath[] =
      "/org/salvetto/actions/LocalActions";
  static constexpr char kManagerPath[] =
      "/org/salvetto/actions/LocalActions/Manager";
  static constexpr char kManagerInterface[] =
      "org.salvetto.actions.LocalActions.Manager";

  using Fake::Fake;
  ~FakeLocalActions() override;

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  void HandleExecuteCommand(dbus::MethodCall* call,
                            dbus::ExportedObject::ResponseSender sender);

  std::unique_ptr<dbus::ExportedObjectManager> object_manager_;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_LOCAL_ACTIONS_H_
