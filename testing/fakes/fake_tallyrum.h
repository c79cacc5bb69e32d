#ifndef TESTING_FAKES_FAKE_TALLYRUM_H_
#define TESTING_FAKES_FAKE_TALLYRUM_H_

#include <string>

#include "testing/fakes/fake.h"

namespace aptest {

// The uploader's D-Bus face (service org.salvetto.ap.Tallyrum, object
// /org/salvetto/ap/Tallyrum/Manager, interface
// org.salvetto.ap.Tallyrum.Manager). Each call must carry exactly its
// signature, or it is answered with InvalidArgs and not recorded. Records:
//   "RecordMetric NAME LABELS VALUE"   labels and value as in VariantText
//   "RecordStructuredData TYPE_URL HEX"
//   "RecordOfflineData TYPE_URL HEX"
// scripted by "Method" or "Method:NAME" / "Method:TYPE_URL". An uploader
// that is absent is this fake not started.
class FakeTallyrum : public Fake {
 public:
  static constexpr char kName[] = "tallyrum";
  static constexpr char kService[] = "org.salvetto.ap.Tallyrum";
  static constexpr char kPath[] = "/org/salvetto/ap/Tallyrum/Manager";
  static constexpr char kInterface[] = "org.salvetto.ap.Tallyrum.Manager";

  using Fake::Fake;

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  void HandleRecordMetric(dbus::MethodCall* call,
                          dbus::ExportedObject::ResponseSender sender);
  void HandleRecordData(const std::string& method, dbus::MethodCall* call,
                        dbus::ExportedObject::ResponseSender sender);
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_TALLYRUM_H_
