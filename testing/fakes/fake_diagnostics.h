#ifndef TESTING_FAKES_FAKE_DIAGNOSTICS_H_
#define TESTING_FAKES_FAKE_DIAGNOSTICS_H_

#include <string>
#include <vector>

#include "testing/fakes/fake.h"

namespace aptest {

// The diagnostics daemon on the bus (service org.salvetto.ap.Diagnostics,
// /org/salvetto/ap/Diagnostics/Manager): GetReport(h) writes the report
// into the descriptor, from a thread of its own as the real daemon copies
// on its own loop, and replies at once. Records "GetReport" per call.
// Values:
//   "report"    hex of the serialized report (default: an empty report)
//   "format"    "gzip" (default), "zlib" or "raw" (uncompressed)
//   "truncate"  how many bytes of the compressed stream to write (negative:
//               all but that many at the end); all when unset
//   "hold"      "true": keep the descriptor open forever after writing, as
//               a daemon that never finishes the copy
// Scripts ("delay:MS", "error:...", "noreply") shape the reply as usual.
class FakeDiagnostics : public Fake {
 public:
  static constexpr char kName[] = "diagnostics";
  static constexpr char kService[] = "org.salvetto.ap.Diagnostics";
  static constexpr char kPath[] = "/org/salvetto/ap/Diagnostics/Manager";
  static constexpr char kInterface[] = "org.salvetto.ap.Diagnostics.Manager";

  explicit FakeDiagnostics(FakeHost* host) : Fake(host) {}
  ~FakeDiagnostics() override;

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  void HandleGetReport(dbus::MethodCall* call,
                       dbus::ExportedObject::ResponseSender sender);
  // The bytes GetReport writes, as the values say.
  std::string Stream() const;

  // Descriptors kept open for "hold".
  std::vector<int> held_;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_DIAGNOSTICS_H_
