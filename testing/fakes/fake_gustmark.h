#ifndef TESTING_FAKES_FAKE_GUSTMARK_H_
#define TESTING_FAKES_FAKE_GUSTMARK_H_

#include <string>

#include "testing/fakes/fake.h"

namespace aptest {

// The throughput probe daemon (service org.salvetto.ap.Gustmark, object
// /org/salvetto/ap/Gustmark/Manager, interface
// org.salvetto.ap.Gustmark.Manager). Records, for calls with the right
// signature (others get InvalidArgs and are not recorded):
//   "GetSpeeds INTERFACE MAC DURATION_MS SAMPLES"
//   "DirectSend INTERFACE MAC DURATION_MS COUNT SIZE"
// Values shape the GetSpeeds answer:
//   "throughput"  per-sample bit/s, comma-separated (default: ten samples
//                 of 1000000)
//   "power_save"  per-sample power-save states (default: ten 0s)
//   "malformed"   "true": answer with the throughput list alone
// Either list empty gives the daemon's own error, domain gustmark_daemon,
// "GetSpeeds failed". Scripts by "Method" or "Method:INTERFACE" ("delay:MS",
// "error:...", "noreply") shape the replies as usual.
class FakeGustmark : public Fake {
 public:
  static constexpr char kName[] = "gustmark";
  static constexpr char kService[] = "org.salvetto.ap.Gustmark";
  static constexpr char kPath[] = "/org/salvetto/ap/Gustmark/Manager";
  static constexpr char kInterface[] = "org.salvetto.ap.Gustmark.Manager";

  using Fake::Fake;

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  void HandleGetSpeeds(dbus::MethodCall* call,
                       dbus::ExportedObject::ResponseSender sender);
  void HandleDirectSend(dbus::MethodCall* call,
                        dbus::ExportedObject::ResponseSender sender);
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_GUSTMARK_H_
