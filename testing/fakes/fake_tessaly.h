#ifndef TESTING_FAKES_FAKE_TESSALY_H_
#define TESTING_FAKES_FAKE_TESSALY_H_

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "platform/base/file_util.h"
#include "platform/dbus/exported_object_manager.h"
#include "platform/dbus/exported_property_set.h"
#include "testing/fakes/fake.h"

namespace aptest {

// The cloud-registration daemon on the bus (service org.salvetto.Tessaly):
// an object manager at /org/salvetto/Tessaly managing the Manager object
// /org/salvetto/Tessaly/Manager with the interface
// org.salvetto.Tessaly.Manager:
//   UpdateServiceConfig(s client_id, s client_secret, s api_key,
//                       s oauth_url, s service_url)
//       records "UpdateServiceConfig ID SECRET API_KEY OAUTH_URL SERVICE_URL"
//   UpdateState(a{sv} state)
//       records "UpdateState KEY KEY ..." (the keys in the order they came)
//       and keeps the dictionary itself among the recorded values of the
//       fake (FakeHost GetRecordedValues), whoever sent it; answers as
//       scripted for "UpdateState:KEY" when the state carries KEY (the
//       first such key), else for "UpdateState"; as the daemon
//       does, the keys ("trait.key") replace theirs in the cloud state
//       (the State property)
//   RegisterDevice(s ticket) -> s device_id
//       records "RegisterDevice TICKET"; answers the value "device_id"
//       (default "fake-device-id"), which CheckDeviceRegistered answers
//       and the property DeviceId shows from then on; Status becomes
//       "connected", as the daemon's once it reaches the cloud
//   UpdateDeviceInfo(s name, s description, s location)
//       records "UpdateDeviceInfo NAME|DESCRIPTION|LOCATION" and takes the
//       description and location as its properties
//   CheckDeviceRegistered() -> s device_id
//       records "CheckDeviceRegistered"; answers the registered device id,
//       "" while not registered
//   GetState() -> s state
//       records "GetState"; answers the value "state" (default: the State
//       property), the device's cloud state as JSON text
//   AddCommand(s command) -> s id
//       records "AddCommand COMMAND" (a JSON object with "name" and
//       "parameters", as a program queues a command for the device);
//       answers "local-N"
// and the properties Status ("unconfigured" at start while not registered,
// "connected" while registered), ModelId
// ("fake-model"), Description, Location and DeviceId ("" at start) and
// State (the device's cloud state as JSON text, "{}" at start). Each method
// answers as scripted under its name.
//
// Under a filesystem root (AP_FILESYSTEM_ROOT set) the registration is kept
// as the daemon keeps it, in /var/lib/tessaly/device_reg_info (owner-only),
// and read at start: a device registered once stays registered. When the
// init system's fake in the same program starts the job "tessaly" (a
// factory reset stops the job, deletes that file and starts the job again),
// the fake reads the file anew, as the restarted daemon would: without it
// the device is unregistered (DeviceId ""). Without a root the registration
// lives in memory only and nothing is written.
//
// Tests drive it through the interface org.quorvane.ap.Testing.Tessaly on
// /org/quorvane/ap/Testing/Tessaly (there even while the Manager is
// withdrawn):
//   SetStatus(s status)            changes Status (PropertiesChanged)
//   SetProperty(s name, s value)   changes any of the six properties
//   SetStateAfterRead(s state)     the next time the Manager's properties
//                                  are read whole (GetManagedObjects, or
//                                  the InterfacesAdded of ExportManager),
//                                  the answer holds the State as it stands
//                                  and the State then becomes |state|, its
//                                  PropertiesChanged sent before that
//                                  answer: a change its reader cannot have
//                                  listened for yet
//   WithdrawManager()              unexports the Manager object and
//                                  announces InterfacesRemoved, as the daemon
//                                  does when it stops serving
//   ExportManager()                exports it again (InterfacesAdded)
//   AddCommand(s id, s name, s state, a{sv} parameters)
//                                  exports a cloud command object at
//                                  /org/salvetto/Tessaly/commands/ID
//                                  (interface org.salvetto.Tessaly.Command;
//                                  properties Name, Id, State, Parameters,
//                                  Progress, Results, Origin) and announces
//                                  it (InterfacesAdded)
//   RemoveCommand(s id)            withdraws it (InterfacesRemoved)
// A command's methods record, one line per call:
//   "SetProgress ID PROGRESS"      dictionaries as in VariantText
//   "Complete ID RESULTS"
//   "Abort ID CODE MESSAGE"
//   "SetError ID CODE MESSAGE"
//   "Cancel ID"
// scripted by "Method" or "Method:ID". A normal answer moves the command's
// State as the daemon does: "inProgress", "done", "aborted", "error",
// "cancelled".
class FakeTessaly : public Fake {
 public:
  static constexpr char kName[] = "tessaly";
  static constexpr char kService[] = "org.salvetto.Tessaly";
  static constexpr char kObjectManagerPath[] = "/org/salvetto/Tessaly";
  static constexpr char kManagerPath[] = "/org/salvetto/Tessaly/Manager";
  static constexpr char kManagerInterface[] = "org.salvetto.Tessaly.Manager";
  static constexpr char kControlPath[] = "/org/quorvane/ap/Testing/Tessaly";
  static constexpr char kControlInterface[] = "org.quorvane.ap.Testing.Tessaly";
  static constexpr char kCommandInterface[] = "org.salvetto.Tessaly.Command";
  static constexpr char kCommandPathPrefix[] =
      "/org/salvetto/Tessaly/commands/";

  explicit FakeTessaly(FakeHost* host);
  ~FakeTessaly() override;

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;
  void OnJobStarted(const std::string& job) override;

 private:
  using Handler = void (FakeTessaly::*)(dbus::MethodCall*,
                                        dbus::ExportedObject::ResponseSender);

  bool ExportManager();
  void WithdrawManager();
  // The registered device id from the registration file; "" when there is
  // none (or no root to keep it under).
  std::string LoadRegistration() const;
  // Takes |device_id| as the registration ("" for none) with the Status the
  // daemon then reports: "connected" while registered, else "unconfigured".
  void SetRegistration(const std::string& device_id);
  dbus::ExportedObject::MethodCallCallback Bind(Handler handler);

  void HandleUpdateServiceConfig(dbus::MethodCall* call,
                                 dbus::ExportedObject::ResponseSender sender);
  void HandleUpdateState(dbus::MethodCall* call,
                         dbus::ExportedObject::ResponseSender sender);
  void HandleRegisterDevice(dbus::MethodCall* call,
                            dbus::ExportedObject::ResponseSender sender);
  void HandleUpdateDeviceInfo(dbus::MethodCall* call,
                              dbus::ExportedObject::ResponseSender sender);
  // Applies the keys of an UpdateState call to the State property.
  void MergeState(dbus::MethodCall* call);
  void HandleQueueCommand(dbus::MethodCall* call,
                          dbus::ExportedObject::ResponseSender sender);
  void HandleGetState(dbus::MethodCall* call,
                      dbus::ExportedObject::ResponseSender sender);
  void HandleCheckDeviceRegistered(dbus::MethodCall* call,
                                   dbus::ExportedObject::ResponseSender sender);
  void HandleSetStatus(dbus::MethodCall* call,
                       dbus::ExportedObject::ResponseSender sender);
  void HandleSetProperty(dbus::MethodCall* call,
                         dbus::ExportedObject::ResponseSender sender);
  void HandleSetStateAfterRead(dbus::MethodCall* call,
                               dbus::ExportedObject::ResponseSender sender);
  void HandleWithdrawManager(dbus::MethodCall* call,
                             dbus::ExportedObject::ResponseSender sender);
  void HandleExportManager(dbus::MethodCall* call,
                           dbus::ExportedObject::ResponseSender sender);

  struct Command;
  void HandleAddCommand(dbus::MethodCall* call,
                        dbus::ExportedObject::ResponseSender sender);
  void HandleRemoveCommand(dbus::MethodCall* call,
                           dbus::ExportedObject::ResponseSender sender);
  void HandleCommandMethod(const std::string& id, const std::string& method,
                           dbus::MethodCall* call,
                           dbus::ExportedObject::ResponseSender sender);
  void RemoveCommand(const std::string& id);

  dbus::Bus* bus_ = nullptr;
  std::unique_ptr<dbus::ExportedObjectManager> object_manager_;
  std::unique_ptr<dbus::ExportedPropertySet> properties_;
  bool manager_exported_ = false;
  dbus::ExportedValueProperty<std::string> status_{"unconfigured"};
  dbus::ExportedValueProperty<std::string> model_id_{"fake-model"};
  dbus::ExportedValueProperty<std::string> description_;
  dbus::ExportedValueProperty<std::string> location_;
  dbus::ExportedValueProperty<std::string> state_{"{}"};
  // What SetStateAfterRead asked for, until the next read.
  std::optional<std::string> state_after_read_;
  // State parsed, so that each UpdateState need not parse it again; null
  // until the first merge and after a test set the property.
  std::unique_ptr<nlohmann::json> parsed_state_;
  dbus::ExportedValueProperty<std::string> device_id_;
  // Where the registration is kept; empty without a filesystem root.
  base::FilePath registration_file_;
  std::map<std::string, std::unique_ptr<Command>> commands_;
  int queued_commands_ = 0;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_TESSALY_H_
