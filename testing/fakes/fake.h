#ifndef TESTING_FAKES_FAKE_H_
#define TESTING_FAKES_FAKE_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/exported_object.h"
#include "platform/dbus/message.h"

namespace aptest {

// The service every fakes program serves its control interface on. Tests
// script answers and read what the fakes recorded through it.
constexpr char kFakesService[] = "org.quorvane.ap.Testing.Fakes";
constexpr char kFakesPath[] = "/org/quorvane/ap/Testing/Fakes";
constexpr char kFakesInterface[] = "org.quorvane.ap.Testing.Fakes";

class FakeHost;

// One fake platform service. A fake records each call it gets as one line
// of text and answers as scripted:
//   ""                      the normal answer
//   "error:NAME:MESSAGE"    a D-Bus error reply
//   "delay:MS"              the normal answer, MS milliseconds later
//   "noreply"               no answer at all (the caller times out)
//   "once:ACTION"           ACTION for the next call only, then removed
// A script is looked up by "Method:first-argument", then by "Method".
class Fake {
 public:
  explicit Fake(FakeHost* host) : host_(host) {}
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;
  virtual ~Fake() = default;

  // The name used with --fakes= and in control calls.
  virtual std::string name() const = 0;
  // Exports the fake's objects and takes its service name.
  virtual bool Start(dbus::Bus* bus) = 0;
  // The init system's fake (upstart) started the job |job| in this same
  // program: a fake that stands for the daemon of that job starts anew.
  virtual void OnJobStarted(const std::string& /*job*/) {}
  // Handles what was done to the fake before a test's control call that
  // reads or clears its record: a fake that learns of writes to files from
  // the kernel (inotify) takes in the events already queued, so the record
  // holds every write made before the call, whatever order the loop would
  // have taken the two in.
  virtual void CatchUp() {}

 protected:
  FakeHost* host() const { return host_; }
  void Record(const std::string& line);
  // Keeps |line| for the record and logs |logged| in its place: what a
  // fake is asked may carry credentials, which the log must not show.
  void Record(const std::string& line, const std::string& logged);
  // Keeps the one argument of |call| (any D-Bus type) for
  // GetRecordedValues, e.g. a dictionary a caller sent. The call's message
  // is kept as it is: nothing is copied.
  void RecordArgument(const dbus::MethodCall& call);
  // A value set by the test (SetValue), or |default_value|.
  std::string GetValue(const std::string& key,
                       const std::string& default_value) const;
  // Replies to |method_call| as scripted for |method| / |argument|;
  // |answer| makes the normal reply and applies its effects, and runs only
  // when the script asks for a normal reply. |then|, when given, runs right
  // after a normal reply went out, before the next call is taken: for
  // effects no caller need wait for.
  void Answer(
      dbus::MethodCall* method_call,
      dbus::ExportedObject::ResponseSender sender, const std::string& method,
      const std::string& argument,
      std::function<std::unique_ptr<dbus::Response>(dbus::MethodCall*)> answer,
      std::function<void(dbus::MethodCall*)> then = nullptr);

 private:
  FakeHost* host_;
};

// Hosts fakes on one bus and serves the control interface:
//   GetRecord(s fake) -> as     lines recorded so far
//   GetRecordedValues(s fake) -> av   values kept with RecordArgument, in
//                                     order (the newest 256)
//   ClearRecord(s fake)          clears both
//   Script(s fake, s key, s action)   key "Method" or "Method:argument"
//   SetValue(s fake, s key, s value)  fake-specific settings
class FakeHost {
 public:
  explicit FakeHost(dbus::Bus* bus);
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;
  ~FakeHost();

  // Starts one fake by name; false for an unknown name or a failed start.
  bool AddFake(const std::string& name);
  // Exports the control interface and takes its name (|control_service|;
  // another fakes process on the same bus needs a name of its own): once
  // the name is owned, every fake is ready.
  bool Start(const std::string& control_service = kFakesService);

  dbus::Bus* bus() const { return bus_; }
  // Keeps |line| for GetRecord and logs it. Under load (a flood of DNS
  // queries, say) each fake logs at most kLoggedLinesPerSecond lines a
  // second and then one line with how many more it was asked; the record
  // keeps the newest kMaxRecordLines lines or more of each fake. |logged|,
  // when given, is logged instead of |line|.
  void Record(const std::string& fake, const std::string& line);
  void Record(const std::string& fake, const std::string& line,
              const std::string& logged);
  static constexpr int kLoggedLinesPerSecond = 200;
  static constexpr size_t kMaxRecordLines = 10000;
  // Tells every fake that the init system started |job| (Fake::OnJobStarted).
  void JobStarted(const std::string& job);
  // How many values GetRecordedValues keeps of each fake, the newest.
  static constexpr size_t kMaxRecordedValues = 256;
  // Keeps |message|, whose one argument is the value, for
  // GetRecordedValues.
  void RecordMessage(const std::string& fake,
                     std::unique_ptr<dbus::Message> message);
  std::string FindScript(const std::string& fake, const std::string& method,
                         const std::string& argument) const;
  // Whether a script was set for exactly |key| ("Method" or
  // "Method:argument").
  bool HasScript(const std::string& fake, const std::string& key) const {
    return scripts_.count({fake, key}) != 0;
  }
  // FindScript for a call being answered: a "once:" script is removed and
  // its action returned.
  std::string TakeScript(const std::string& fake, const std::string& method,
                         const std::string& argument);
  std::string GetValue(const std::string& fake, const std::string& key,
                       const std::string& default_value) const;
  // Fake::CatchUp of the fake named |fake|.
  void CatchUp(const std::string& fake);
  // What Script and GetRecord do, for fakes hosted in a test's own
  // process.
  void SetScript(const std::string& fake, const std::string& key,
                 const std::string& action);
  std::vector<std::string> GetRecord(const std::string& fake);

 private:
  void HandleGetRecord(dbus::MethodCall* call,
                       dbus::ExportedObject::ResponseSender sender);
  void HandleGetRecordedValues(dbus::MethodCall* call,
                               dbus::ExportedObject::ResponseSender sender);
  void HandleClearRecord(dbus::MethodCall* call,
                         dbus::ExportedObject::ResponseSender sender);
  void HandleScript(dbus::MethodCall* call,
                    dbus::ExportedObject::ResponseSender sender);
  void HandleSetValue(dbus::MethodCall* call,
                      dbus::ExportedObject::ResponseSender sender);

  // The log's rate of one fake: the second being counted, the lines it
  // logged in it and the ones it left out.
  struct LogRate {
    base::TimeTicks window_start;
    int logged = 0;
    int64_t left_out = 0;
    bool flush_posted = false;
  };
  // Logs the summary of the lines |fake| left out, if any.
  void FlushLeftOut(const std::string& fake);

  dbus::Bus* bus_;
  std::vector<std::unique_ptr<Fake>> fakes_;
  std::map<std::string, std::vector<std::string>> records_;
  std::map<std::string, LogRate> log_rates_;
  // Each value the one argument of a message of its own.
  std::map<std::string, std::vector<std::unique_ptr<dbus::Message>>>
      recorded_values_;
  std::map<std::pair<std::string, std::string>, std::string> scripts_;
  std::map<std::pair<std::string, std::string>, std::string> values_;
  base::WeakPtrFactory<FakeHost> weak_factory_{this};
};

// The fakes that exist; later fakes add a line to the table in fakes.cc.
// An empty method return for |call|.
std::unique_ptr<dbus::Response> EmptyReply(dbus::MethodCall* call);
// An org.freedesktop.DBus.Error.InvalidArgs error for |call|.
std::unique_ptr<dbus::Response> InvalidArgs(dbus::MethodCall* call,
                                            const std::string& message);

std::unique_ptr<Fake> CreateFake(const std::string& name, FakeHost* host);
std::vector<std::string> KnownFakes();

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_H_
