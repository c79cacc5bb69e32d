#ifndef TESTING_FAKES_FAKE_DNSMASQ_H_
#define TESTING_FAKES_FAKE_DNSMASQ_H_

#include <string>

#include "testing/fakes/fake.h"

namespace dbus {
class ExportedObject;
}  // namespace dbus

namespace aptest {

// dnsmasq's lease signals (service and interface uk.org.thekelleys.dnsmasq,
// path /uk/org/thekelleys/dnsmasq): DhcpLeaseAdded, DhcpLeaseUpdated and
// DhcpLeaseDeleted, each with (s address, s mac, s hostname). Tests make it
// send one by calling
//   EmitLease(s signal, s address, s mac, s hostname)
// of the interface org.quorvane.ap.Testing.Dnsmasq on the same object
// ("signal" is the member name, e.g. DhcpLeaseAdded); it records
// "EmitLease SIGNAL ADDRESS MAC HOSTNAME".
class FakeDnsmasq : public Fake {
 public:
  static constexpr char kName[] = "dnsmasq";
  static constexpr char kService[] = "uk.org.thekelleys.dnsmasq";
  static constexpr char kPath[] = "/uk/org/thekelleys/dnsmasq";
  static constexpr char kInterface[] = "uk.org.thekelleys.dnsmasq";
  static constexpr char kControlInterface[] = "org.quorvane.ap.Testing.Dnsmasq";

  explicit FakeDnsmasq(FakeHost* host) : Fake(host) {}

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  void HandleEmitLease(dbus::MethodCall* call,
                       dbus::ExportedObject::ResponseSender sender);

  dbus::ExportedObject* object_ = nullptr;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_DNSMASQ_H_
