#ifndef TESTING_FAKES_FAKE_DIAGNOSTICS_H_
#define TESTING_FAKES_FAKE_DIAGNOSTICS_H_

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/weak_ptr.h"
#include "platform/dbus/exported_object_manager.h"
#include "testing/fakes/fake.h"

namespace aptest {

// The diagnostics daemon on the bus (service org.salvetto.ap.Diagnostics,
// /org/salvetto/ap/Diagnostics/Manager, announced by an object manager at
// /org/salvetto/ap/Diagnostics): GetReport(h) writes the report into the
// descriptor from the loop, as the descriptor takes it, and replies at
// once. Records "GetReport N" per call, N the calls it has unanswered with
// this one.
// Values:
//   "report"    hex of the serialized report (default: an empty report)
//   "format"    "gzip" (default), "zlib" or "raw" (uncompressed)
//   "truncate"  how many bytes of the compressed stream to write (negative:
//               all but that many at the end); all when unset
//   "hold"      "true": keep the descriptor open forever after writing, as
//               a daemon that never finishes the copy
//   "pace_ms"   write 64 KiB at a time, this long apart (a slow report)
//   "reply"     "after-write": answer only once the whole report is
//               written, as a daemon that copies before it answers;
//               "held": neither write nor answer until "reply" changes,
//               as a daemon still collecting its report
// Scripts ("delay:MS", "error:...", "noreply") shape the reply as usual.
class FakeDiagnostics : public Fake {
 public:
  static constexpr char kName[] = "diagnostics";
  static constexpr char kService[] = "org.salvetto.ap.Diagnostics";
  static constexpr char kObjectManagerPath[] = "/org/salvetto/ap/Diagnostics";
  static constexpr char kPath[] = "/org/salvetto/ap/Diagnostics/Manager";
  static constexpr char kInterface[] = "org.salvetto.ap.Diagnostics.Manager";

  explicit FakeDiagnostics(FakeHost* host);
  ~FakeDiagnostics() override;

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  void HandleGetReport(dbus::MethodCall* call,
                       dbus::ExportedObject::ResponseSender sender);
  // Writes and answers as the values say, once "reply" lets it.
  void Serve(dbus::MethodCall* call,
             dbus::ExportedObject::ResponseSender sender);
  // The bytes GetReport writes, as the values say.
  std::string Stream() const;

  struct Copy;
  // Writes what |copy| still has as far as its descriptor takes it, then
  // waits for the descriptor or the pace; ends the copy when all is written
  // or the reader is gone.
  void Pump(Copy* copy);
  void Finish(Copy* copy);

  std::unique_ptr<dbus::ExportedObjectManager> object_manager_;
  std::list<std::unique_ptr<Copy>> copies_;
  // Calls taken and not answered yet.
  size_t unanswered_ = 0;
  // Descriptors kept open for "hold".
  std::vector<int> held_;
  base::WeakPtrFactory<FakeDiagnostics> weak_factory_{this};
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_DIAGNOSTICS_H_
