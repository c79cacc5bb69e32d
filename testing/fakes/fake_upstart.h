#ifndef TESTING_FAKES_FAKE_UPSTART_H_
#define TESTING_FAKES_FAKE_UPSTART_H_

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/fakes/fake.h"

namespace aptest {

// Upstart on the bus (service com.ubuntu.Upstart, /com/ubuntu/Upstart):
// EmitEvent(s, as, b), GetJobByName(s) -> o, job Start(as, b) -> o and
// GetAllInstances() -> ao, instance Stop(b). Records, one line per call:
//   "EmitEvent NAME [ENV ...] wait=true|false"
//   "GetJobByName NAME"
//   "Start JOB [ENV ...] wait=..."
//   "GetAllInstances JOB"
//   "Stop JOB wait=..."
// Values: "jobs" (comma-separated known jobs; unset means every name is a
// job), "running" (comma-separated jobs with one instance at start),
// "instances:JOB" (comma-separated names of the instances JOB runs at start,
// in the order GetAllInstances lists them; each is stopped on its own and
// records "Stop JOB/NAME wait=...", scripted by "Stop:JOB/NAME"), "hook" (a
// program run as "HOOK emit EVENT [ENV ...]" before an event is answered, as
// the emulated node's init system acts on the events; it runs beside the
// message loop, so the fakes keep answering while it does), "watch" (a file
// whose contents each event sees: after its EmitEvent line the fake records
// "File EVENT sha256:HEX" of the contents then in place, or "File EVENT
// absent"). A job started
// with a normal answer is announced to the other fakes of the program
// (FakeHost::JobStarted) before the reply, so that the fake of that job's
// daemon starts anew.
class FakeUpstart : public Fake {
 public:
  static constexpr char kName[] = "upstart";
  static constexpr char kService[] = "com.ubuntu.Upstart";
  static constexpr char kPath[] = "/com/ubuntu/Upstart";
  static constexpr char kInterface[] = "com.ubuntu.Upstart0_6";
  static constexpr char kJobInterface[] = "com.ubuntu.Upstart0_6.Job";
  static constexpr char kInstanceInterface[] = "com.ubuntu.Upstart0_6.Instance";
  static constexpr char kUnknownJobError[] =
      "com.ubuntu.Upstart0_6.Error.UnknownJob";

  explicit FakeUpstart(FakeHost* host) : Fake(host) {}

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

  // "/com/ubuntu/Upstart/jobs/<escaped name>", as Upstart names them.
  static std::string JobPath(const std::string& job);

 private:
  void HandleEmitEvent(dbus::MethodCall* call,
                       dbus::ExportedObject::ResponseSender sender);
  void HandleGetJobByName(dbus::MethodCall* call,
                          dbus::ExportedObject::ResponseSender sender);
  void HandleStart(const std::string& job, dbus::MethodCall* call,
                   dbus::ExportedObject::ResponseSender sender);
  void HandleGetAllInstances(const std::string& job, dbus::MethodCall* call,
                             dbus::ExportedObject::ResponseSender sender);
  // |instance| is empty for the job's single unnamed instance.
  void HandleStop(const std::string& job, const std::string& instance,
                  dbus::MethodCall* call,
                  dbus::ExportedObject::ResponseSender sender);
  // Runs the hook, if any, then |done|.
  void RunHook(const std::string& event, const std::vector<std::string>& env,
               std::function<void()> done);
  bool IsKnownJob(const std::string& job) const;
  // Exports the job object once.
  void ExportJob(const std::string& job);
  void ExportInstance(const std::string& job, const std::string& instance);
  void LoadRunning();
  static std::string InstancePath(const std::string& job,
                                  const std::string& instance);

  dbus::Bus* bus_ = nullptr;
  std::set<std::string> exported_jobs_;
  std::set<std::string> exported_instances_;
  // Running instances of each job, in listing order ("" is unnamed).
  std::map<std::string, std::vector<std::string>> running_;
  bool running_loaded_ = false;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_UPSTART_H_
