#ifndef TESTING_FAKES_FAKE_TESSALY_H_
#define TESTING_FAKES_FAKE_TESSALY_H_

#include <memory>
#include <string>

#include "platform/dbus/exported_object_manager.h"
#include "platform/dbus/exported_property_set.h"
#include "testing/fakes/fake.h"

namespace aptest {

// The cloud-registration daemon on the bus (service org.salvetto.Tessaly):
// an object manager at /org/salvetto/Tessaly managing the Manager object
// /org/salvetto/Tessaly/Manager with the interface
// org.salvetto.Tessaly.Manager, its property Status (s, "unconfigured" at
// start) and the method UpdateServiceConfig(s client_id, s client_secret, s
// api_key, s oauth_url, s service_url). Records, one line per call:
//   "UpdateServiceConfig ID SECRET API_KEY OAUTH_URL SERVICE_URL"
// scripted by "UpdateServiceConfig".
//
// Tests change Status (announced with PropertiesChanged) by calling
// SetStatus(s status) of the interface org.quorvane.ap.Testing.Tessaly on
// the Manager object.
class FakeTessaly : public Fake {
 public:
  static constexpr char kName[] = "tessaly";
  static constexpr char kService[] = "org.salvetto.Tessaly";
  static constexpr char kObjectManagerPath[] = "/org/salvetto/Tessaly";
  static constexpr char kManagerPath[] = "/org/salvetto/Tessaly/Manager";
  static constexpr char kManagerInterface[] = "org.salvetto.Tessaly.Manager";
  static constexpr char kControlInterface[] = "org.quorvane.ap.Testing.Tessaly";

  explicit FakeTessaly(FakeHost* host);
  ~FakeTessaly() override;

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  void HandleUpdateServiceConfig(dbus::MethodCall* call,
                                 dbus::ExportedObject::ResponseSender sender);
  void HandleSetStatus(dbus::MethodCall* call,
                       dbus::ExportedObject::ResponseSender sender);

  std::unique_ptr<dbus::ExportedObjectManager> object_manager_;
  std::unique_ptr<dbus::ExportedPropertySet> properties_;
  dbus::ExportedValueProperty<std::string> status_{"unconfigured"};
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_TESSALY_H_
