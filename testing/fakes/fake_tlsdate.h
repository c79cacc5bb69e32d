#ifndef TESTING_FAKES_FAKE_TLSDATE_H_
#define TESTING_FAKES_FAKE_TLSDATE_H_

#include <string>

#include "testing/fakes/fake.h"

namespace dbus {
class ExportedObject;
}  // namespace dbus

namespace aptest {

// tlsdate on the bus (service org.torproject.tlsdate,
// /org/torproject/tlsdate): LastSyncInfo() -> (b synchronized, s source,
// x time) and the signal TimeUpdated(s source). Records "LastSyncInfo" per
// call. Values: "synchronized" ("true"/"false"), "source" and "time"
// (seconds since the epoch); without "source" it reports the source of the
// last TimeUpdated sent, "none" before any.
//
// Tests make it send TimeUpdated by calling EmitTimeUpdated(s source) of
// the interface org.quorvane.ap.Testing.Tlsdate on the same object.
class FakeTlsdate : public Fake {
 public:
  static constexpr char kName[] = "tlsdate";
  static constexpr char kService[] = "org.torproject.tlsdate";
  static constexpr char kPath[] = "/org/torproject/tlsdate";
  static constexpr char kInterface[] = "org.torproject.tlsdate";
  static constexpr char kControlInterface[] = "org.quorvane.ap.Testing.Tlsdate";

  explicit FakeTlsdate(FakeHost* host) : Fake(host) {}

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  void HandleLastSyncInfo(dbus::MethodCall* call,
                          dbus::ExportedObject::ResponseSender sender);
  void HandleEmitTimeUpdated(dbus::MethodCall* call,
                             dbus::ExportedObject::ResponseSender sender);

  dbus::ExportedObject* object_ = nullptr;
  std::string last_source_ = "none";
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_TLSDATE_H_
