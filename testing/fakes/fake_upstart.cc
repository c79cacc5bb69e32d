#include "testing/fakes/fake_upstart.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/process.h"
#include "platform/base/sha256.h"
#include "platform/dbus/exported_object.h"

namespace aptest {

namespace {

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += " " + part;
  return out;
}

const char* WaitText(bool wait) { return wait ? "wait=true" : "wait=false"; }

}  // namespace

namespace {

// Upstart's escaping of a name into one path element.
std::string EscapePathElement(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string element;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9')) {
      element += static_cast<char>(c);
    } else {
      element += '_';
      element += kHex[c >> 4];
      element += kHex[c & 15];
    }
  }
  return element;
}

}  // namespace

std::string FakeUpstart::JobPath(const std::string& job) {
  return std::string(kPath) + "/jobs/" + EscapePathElement(job);
}

std::string FakeUpstart::InstancePath(const std::string& job,
                                      const std::string& instance) {
  return JobPath(job) + "/" +
         (instance.empty() ? std::string("_") : EscapePathElement(instance));
}

bool FakeUpstart::Start(dbus::Bus* bus) {
  bus_ = bus;
  dbus::ExportedObject* object =
      bus->GetExportedObject(dbus::ObjectPath(kPath));
  bool ok = object->ExportMethodAndBlock(
                kInterface, "EmitEvent",
                [this](dbus::MethodCall* call,
                       dbus::ExportedObject::ResponseSender sender) {
                  HandleEmitEvent(call, std::move(sender));
                }) &&
            object->ExportMethodAndBlock(
                kInterface, "GetJobByName",
                [this](dbus::MethodCall* call,
                       dbus::ExportedObject::ResponseSender sender) {
                  HandleGetJobByName(call, std::move(sender));
                });
  return ok && bus->RequestOwnershipAndBlock(kService);
}

void FakeUpstart::RunHook(const std::string& event,
                          const std::vector<std::string>& env,
                          std::function<void()> done) {
  const std::string hook = GetValue("hook", "");
  if (hook.empty()) {
    done();
    return;
  }
  std::vector<std::string> argv = {hook, "emit", event};
  argv.insert(argv.end(), env.begin(), env.end());
  auto report = [hook, event](int status) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      LOG(WARNING) << "upstart: hook " << hook << " failed for event " << event;
    }
  };
  // The hook may stop a daemon that is waiting on this very fake (a job
  // call): it runs in a process of its own and the loop goes on.
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(args[0], args.data());
    _exit(127);
  }
  int pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (pidfd < 0) {
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    report(status);
    done();
    return;
  }
  base::MessageLoop* loop = base::MessageLoop::current();
  auto watch = std::make_shared<base::MessageLoop::WatchId>();
  *watch = loop->WatchFileDescriptor(
      pidfd, false, base::MessageLoop::kRead,
      [loop, watch, pid, pidfd, report, done = std::move(done)]() {
        loop->CancelWatch(*watch);
        close(pidfd);
        int status = -1;
        waitpid(pid, &status, 0);
        report(status);
        done();
      });
}

bool FakeUpstart::IsKnownJob(const std::string& job) const {
  std::string jobs = GetValue("jobs", "");
  if (jobs.empty()) return true;
  for (const std::string& known : SplitCommas(jobs)) {
    if (known == job) return true;
  }
  return false;
}

void FakeUpstart::HandleEmitEvent(dbus::MethodCall* call,
                                  dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string event;
  std::vector<std::string> env;
  bool wait = false;
  if (!reader.PopString(&event) || !reader.PopArrayOfStrings(&env) ||
      !reader.PopBool(&wait)) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, DBUS_ERROR_INVALID_ARGS, "Expected (s event, as env, b wait)"));
    return;
  }
  Record("EmitEvent " + event + Join(env) + " " + WaitText(wait));
  // The caller waits for the answer, so what the file holds now is what
  // the event's jobs would read.
  const std::string watched = GetValue("watch", "");
  if (!watched.empty()) {
    std::string contents;
    Record("File " + event + " " +
           (base::ReadFileToString(base::FilePath(watched), &contents)
                ? "sha256:" + base::SHA256HashHex(contents)
                : std::string("absent")));
  }
  // A normal answer waits for the hook; a scripted one goes out at once.
  auto normal = std::make_shared<bool>(false);
  Answer(
      call,
      [this, sender, event, env,
       normal](std::unique_ptr<dbus::Response> response) {
        if (!*normal) {
          sender(std::move(response));
          return;
        }
        std::shared_ptr<dbus::Response> reply(std::move(response));
        RunHook(event, env, [sender, reply]() {
          sender(std::unique_ptr<dbus::Response>(
              dbus::Response::FromRawMessage(reply->raw_message())));
        });
      },
      "EmitEvent", event,
      [normal](dbus::MethodCall* c) {
        *normal = true;
        return dbus::Response::FromMethodCall(c);
      });
}

void FakeUpstart::HandleGetJobByName(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string job;
  if (!reader.PopString(&job)) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (s name)"));
    return;
  }
  Record("GetJobByName " + job);
  Answer(call, std::move(sender), "GetJobByName", job,
         [this, job](dbus::MethodCall* c) -> std::unique_ptr<dbus::Response> {
           if (!IsKnownJob(job)) {
             return dbus::ErrorResponse::FromMethodCall(c, kUnknownJobError,
                                                        "Unknown job: " + job);
           }
           ExportJob(job);
           std::unique_ptr<dbus::Response> response =
               dbus::Response::FromMethodCall(c);
           dbus::MessageWriter(response.get())
               .AppendObjectPath(dbus::ObjectPath(JobPath(job)));
           return response;
         });
}

void FakeUpstart::LoadRunning() {
  if (running_loaded_) return;
  running_loaded_ = true;
  for (const std::string& name : SplitCommas(GetValue("running", ""))) {
    running_[name] = {""};
    ExportInstance(name, "");
  }
}

void FakeUpstart::ExportJob(const std::string& job) {
  LoadRunning();
  if (!exported_jobs_.insert(job).second) return;
  for (const std::string& instance :
       SplitCommas(GetValue("instances:" + job, ""))) {
    running_[job].push_back(instance);
    ExportInstance(job, instance);
  }
  dbus::ExportedObject* object =
      bus_->GetExportedObject(dbus::ObjectPath(JobPath(job)));
  object->ExportMethodAndBlock(
      kJobInterface, "Start",
      [this, job](dbus::MethodCall* call,
                  dbus::ExportedObject::ResponseSender sender) {
        HandleStart(job, call, std::move(sender));
      });
  object->ExportMethodAndBlock(
      kJobInterface, "GetAllInstances",
      [this, job](dbus::MethodCall* call,
                  dbus::ExportedObject::ResponseSender sender) {
        HandleGetAllInstances(job, call, std::move(sender));
      });
}

void FakeUpstart::ExportInstance(const std::string& job,
                                 const std::string& instance) {
  const std::string path = InstancePath(job, instance);
  if (!exported_instances_.insert(path).second) return;
  dbus::ExportedObject* object =
      bus_->GetExportedObject(dbus::ObjectPath(path));
  object->ExportMethodAndBlock(
      kInstanceInterface, "Stop",
      [this, job, instance](dbus::MethodCall* call,
                            dbus::ExportedObject::ResponseSender sender) {
        HandleStop(job, instance, call, std::move(sender));
      });
}

void FakeUpstart::HandleStart(const std::string& job, dbus::MethodCall* call,
                              dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::vector<std::string> env;
  bool wait = false;
  if (!reader.PopArrayOfStrings(&env) || !reader.PopBool(&wait)) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (as env, b wait)"));
    return;
  }
  Record("Start " + job + Join(env) + " " + WaitText(wait));
  Answer(call, std::move(sender), "Start", job,
         [this, job](dbus::MethodCall* c) {
           std::vector<std::string>& instances = running_[job];
           if (instances.empty()) instances.push_back("");
           ExportInstance(job, instances.front());
           // Before the reply, as the job has started once Start returns.
           host()->JobStarted(job);
           std::unique_ptr<dbus::Response> response =
               dbus::Response::FromMethodCall(c);
           dbus::MessageWriter(response.get())
               .AppendObjectPath(
                   dbus::ObjectPath(InstancePath(job, instances.front())));
           return response;
         });
}

void FakeUpstart::HandleGetAllInstances(
    const std::string& job, dbus::MethodCall* call,
    dbus::ExportedObject::ResponseSender sender) {
  Record("GetAllInstances " + job);
  Answer(
      call, std::move(sender), "GetAllInstances", job,
      [this, job](dbus::MethodCall* c) {
        std::vector<dbus::ObjectPath> instances;
        for (const std::string& instance : running_[job]) {
          instances.emplace_back(InstancePath(job, instance));
        }
        std::unique_ptr<dbus::Response> response =
            dbus::Response::FromMethodCall(c);
        dbus::MessageWriter(response.get()).AppendArrayOfObjectPaths(instances);
        return response;
      });
}

void FakeUpstart::HandleStop(const std::string& job,
                             const std::string& instance,
                             dbus::MethodCall* call,
                             dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  bool wait = false;
  if (!reader.PopBool(&wait)) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (b wait)"));
    return;
  }
  // The unnamed instance is named by its job alone.
  const std::string name = instance.empty() ? job : job + "/" + instance;
  Record("Stop " + name + " " + WaitText(wait));
  Answer(call, std::move(sender), "Stop", name,
         [this, job, instance](dbus::MethodCall* c) {
           std::vector<std::string>& instances = running_[job];
           instances.erase(
               std::remove(instances.begin(), instances.end(), instance),
               instances.end());
           return dbus::Response::FromMethodCall(c);
         });
}

}  // namespace aptest
