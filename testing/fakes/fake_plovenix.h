#ifndef TESTING_FAKES_FAKE_PLOVENIX_H_
#define TESTING_FAKES_FAKE_PLOVENIX_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/stavro/any.h"
#include "testing/fakes/fake.h"

namespace aptest {

// The connection manager (service org.salvetto.plovenix): a graph of
// objects, each with one interface (org.salvetto.plovenix.Manager at "/",
// .Device, .Service or .IPConfig elsewhere) and a dictionary of properties
// of any D-Bus type. Each object answers GetProperties() -> a{sv} (script
// key "GetProperties:PATH" or "GetProperties"; SetValue
// "GetPropertiesReply:PATH" to "not-a-dictionary" makes it answer with an
// int32), SetProperty(s, v) and ClearProperty(s), which change the
// property, emit PropertyChanged and record "SetProperty PATH NAME" or
// "ClearProperty PATH NAME". The manager also answers
// ClaimInterface(s claimer, s interface) and ReleaseInterface (script key
// "Method:INTERFACE"; recorded "ClaimInterface / CLAIMER INTERFACE"), and
// each service SetProperties(a{sv}) (stored like SetProperty; recorded
// "SetProperties PATH NAME..."), Connect() and Disconnect() (script key
// "Method:PATH"; recorded "Connect PATH").
//
// Switching a device's "Ethernet.PPPoE" on with SetProperty replaces its
// services in the manager's ServiceCompleteList by the service named by
// SetValue "PPPoEService" (put first; "none": no service is left for the
// device; unset: the list stays as it is).
//
// Tests build and change the graph through the control object below
// (PlovenixControl): objects appear and go, properties change with or
// without PropertyChanged, arbitrary PropertyChanged signals are sent, and
// the service name is released and taken again. The manager object exists
// from the start, without properties.
class FakePlovenix : public Fake {
 public:
  static constexpr char kName[] = "plovenix";
  static constexpr char kService[] = "org.salvetto.plovenix";
  static constexpr char kControlPath[] =
      "/org/quorvane/ap/Testing/Fakes/Plovenix";
  static constexpr char kControlInterface[] =
      "org.quorvane.ap.Testing.Fakes.Plovenix";

  explicit FakePlovenix(FakeHost* host);
  ~FakePlovenix() override;

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  struct Object;

  bool AddObject(const std::string& path, const std::string& interface);
  void EmitPropertyChanged(const std::string& path, const std::string& name);

  void HandleGetProperties(const std::string& path, dbus::MethodCall* call,
                           dbus::ExportedObject::ResponseSender sender);
  void HandleSetProperty(const std::string& path, dbus::MethodCall* call,
                         dbus::ExportedObject::ResponseSender sender);
  void HandleClearProperty(const std::string& path, dbus::MethodCall* call,
                           dbus::ExportedObject::ResponseSender sender);
  void HandleClaimOrRelease(const std::string& path, dbus::MethodCall* call,
                            dbus::ExportedObject::ResponseSender sender);
  void HandleSetProperties(const std::string& path, dbus::MethodCall* call,
                           dbus::ExportedObject::ResponseSender sender);
  // Connect and Disconnect: recorded and answered as scripted.
  void HandleCall(const std::string& path, dbus::MethodCall* call,
                  dbus::ExportedObject::ResponseSender sender);
  void SwitchToPPPoEService(const std::string& device_path);
  void HandleControl(dbus::MethodCall* call,
                     dbus::ExportedObject::ResponseSender sender);

  dbus::Bus* bus_ = nullptr;
  std::map<std::string, std::unique_ptr<Object>> objects_;
};

// Blocking client of the fake's control object, for tests.
class PlovenixControl {
 public:
  explicit PlovenixControl(dbus::Bus* bus) : bus_(bus) {}

  // Adds (or empties) the object at |path| serving |interface|.
  bool AddObject(const std::string& path, const std::string& interface);
  bool RemoveObject(const std::string& path);
  // Stores |value| (any type a variant carries) and, when |emit|, sends
  // PropertyChanged with it.
  bool SetProperty(const std::string& path, const std::string& name,
                   const stavro::Any& value, bool emit = true);
  // The same with a variant written by |write_variant| (for values of types
  // the client does not expect).
  bool SetRawProperty(
      const std::string& path, const std::string& name,
      const std::function<void(dbus::MessageWriter*)>& write_variant,
      bool emit = true);
  bool RemoveProperty(const std::string& path, const std::string& name);
  // An online WAN on wan0 with link, without PropertyChanged: the device
  // /device/wan0, the service /service/wan (the only one) and its IPv4
  // configuration /ipconfig/wan by DHCP with |address| and |gateway|,
  // listed in the manager's Services, ServiceCompleteList and Devices.
  bool AddWan(const std::string& address, const std::string& gateway);
  // One lease of a DHCPv6 list: "Address", "Length",
  // "LeaseDurationSeconds" and "PreferredLeaseDurationSeconds", as texts.
  using Dhcpv6Lease = std::map<std::string, std::string>;
  using Dhcpv6Leases = std::vector<Dhcpv6Lease>;
  static Dhcpv6Lease MakeDhcpv6Lease(const std::string& address, int length,
                                     int valid_seconds, int preferred_seconds);
  // The DHCPv6 configuration kDhcpv6Path (Method "dhcp6") of the device
  // /device/wan0 that AddWan made, which it joins in the device's
  // IPConfigs, without PropertyChanged.
  static constexpr char kDhcpv6Path[] = "/ipconfig/wan6";
  bool AddDhcpv6();
  // Sets and announces the delegated prefixes or the addresses of
  // kDhcpv6Path.
  bool SetDhcpv6DelegatedPrefixes(const Dhcpv6Leases& leases);
  bool SetDhcpv6Addresses(const Dhcpv6Leases& leases);
  // Sends PropertyChanged from |path| with the arguments |write_arguments|
  // appends, whatever they are.
  bool EmitRawPropertyChanged(
      const std::string& path,
      const std::function<void(dbus::MessageWriter*)>& write_arguments);
  // The connection manager leaves the bus, and comes back announcing every
  // manager property with PropertyChanged.
  bool ReleaseName();
  bool AcquireName();

 private:
  bool Call(const std::string& method,
            const std::function<void(dbus::MessageWriter*)>& write);

  dbus::Bus* bus_;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_PLOVENIX_H_
