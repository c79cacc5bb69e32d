#include "testing/fakes/fake.h"

#include <stdlib.h>

#include "platform/base/logging.h"
#include "platform/base/message_loop.h"

namespace aptest {

std::unique_ptr<dbus::Response> EmptyReply(dbus::MethodCall* call) {
  return dbus::Response::FromMethodCall(call);
}

std::unique_ptr<dbus::Response> InvalidArgs(dbus::MethodCall* call,
                                            const std::string& message) {
  return dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                             message);
}

void Fake::Record(const std::string& line) { host_->Record(name(), line); }

void Fake::Record(const std::string& line, const std::string& logged) {
  host_->Record(name(), line, logged);
}

void Fake::RecordArgument(const dbus::MethodCall& call) {
  host_->RecordMessage(name(),
                       dbus::MethodCall::FromRawMessage(call.raw_message()));
}

std::string Fake::GetValue(const std::string& key,
                           const std::string& default_value) const {
  return host_->GetValue(name(), key, default_value);
}

void Fake::Answer(
    dbus::MethodCall* method_call, dbus::ExportedObject::ResponseSender sender,
    const std::string& method, const std::string& argument,
    std::function<std::unique_ptr<dbus::Response>(dbus::MethodCall*)> answer,
    std::function<void(dbus::MethodCall*)> then) {
  std::string action = host_->TakeScript(name(), method, argument);
  if (action == "noreply") return;
  if (action.rfind("error:", 0) == 0) {
    std::string rest = action.substr(6);
    size_t colon = rest.find(':');
    std::string error_name = rest.substr(0, colon);
    std::string message =
        colon == std::string::npos ? std::string() : rest.substr(colon + 1);
    sender(
        dbus::ErrorResponse::FromMethodCall(method_call, error_name, message));
    return;
  }
  if (action.rfind("delay:", 0) == 0) {
    int delay_ms = atoi(action.c_str() + 6);
    std::shared_ptr<dbus::MethodCall> call(
        dbus::MethodCall::FromRawMessage(method_call->raw_message()));
    base::MessageLoop::current()->PostDelayedTask(
        [call, sender = std::move(sender), answer = std::move(answer),
         then = std::move(then)]() {
          sender(answer(call.get()));
          if (then) then(call.get());
        },
        base::TimeDelta::Milliseconds(delay_ms));
    return;
  }
  sender(answer(method_call));
  if (then) then(method_call);
}

FakeHost::FakeHost(dbus::Bus* bus) : bus_(bus) {}

FakeHost::~FakeHost() = default;

bool FakeHost::AddFake(const std::string& name) {
  std::unique_ptr<Fake> fake = CreateFake(name, this);
  if (!fake) {
    LOG(ERROR) << "Unknown fake " << name;
    return false;
  }
  if (!fake->Start(bus_)) {
    LOG(ERROR) << "Fake " << name << " failed to start";
    return false;
  }
  fakes_.push_back(std::move(fake));
  return true;
}

bool FakeHost::Start(const std::string& control_service) {
  dbus::ExportedObject* object =
      bus_->GetExportedObject(dbus::ObjectPath(kFakesPath));
  auto bind = [this](void (FakeHost::*method)(
                  dbus::MethodCall*, dbus::ExportedObject::ResponseSender)) {
    return [this, method](dbus::MethodCall* call,
                          dbus::ExportedObject::ResponseSender sender) {
      (this->*method)(call, std::move(sender));
    };
  };
  return object->ExportMethodAndBlock(kFakesInterface, "GetRecord",
                                      bind(&FakeHost::HandleGetRecord)) &&
         object->ExportMethodAndBlock(
             kFakesInterface, "GetRecordedValues",
             bind(&FakeHost::HandleGetRecordedValues)) &&
         object->ExportMethodAndBlock(kFakesInterface, "ClearRecord",
                                      bind(&FakeHost::HandleClearRecord)) &&
         object->ExportMethodAndBlock(kFakesInterface, "Script",
                                      bind(&FakeHost::HandleScript)) &&
         object->ExportMethodAndBlock(kFakesInterface, "SetValue",
                                      bind(&FakeHost::HandleSetValue)) &&
         bus_->RequestOwnershipAndBlock(control_service);
}

void FakeHost::Record(const std::string& fake, const std::string& line) {
  Record(fake, line, line);
}

void FakeHost::Record(const std::string& fake, const std::string& line,
                      const std::string& logged) {
  // The log shows someone watching the node what each service was asked,
  // at a rate a disk keeps up with.
  LogRate& rate = log_rates_[fake];
  base::MessageLoop* loop = base::MessageLoop::current();
  const base::TimeTicks now = loop ? loop->NowTicks() : base::TimeTicks::Now();
  if (now - rate.window_start >= base::TimeDelta::Seconds(1)) {
    FlushLeftOut(fake);
    rate.window_start = now;
    rate.logged = 0;
  }
  if (rate.logged < kLoggedLinesPerSecond) {
    ++rate.logged;
    LOG(INFO) << fake << ": " << logged;
  } else if (rate.left_out++ == 0 && !rate.flush_posted && loop) {
    // Said once the second is over, also when nothing follows.
    rate.flush_posted = true;
    loop->PostDelayedTask(
        [weak = weak_factory_.GetWeakPtr(), fake] {
          if (!weak) return;
          weak->log_rates_[fake].flush_posted = false;
          weak->FlushLeftOut(fake);
        },
        base::TimeDelta::Seconds(1));
  }
  // Dropped in halves, so that a flood costs no more than a copy per line.
  std::vector<std::string>& record = records_[fake];
  if (record.size() >= 2 * kMaxRecordLines) {
    record.erase(record.begin(), record.begin() + kMaxRecordLines);
  }
  record.push_back(line);
}

void FakeHost::FlushLeftOut(const std::string& fake) {
  LogRate& rate = log_rates_[fake];
  if (rate.left_out == 0) return;
  LOG(INFO) << fake << ": " << rate.left_out
            << " more calls not logged (GetRecord keeps the newest "
               "lines)";
  rate.left_out = 0;
}

void FakeHost::JobStarted(const std::string& job) {
  for (const std::unique_ptr<Fake>& fake : fakes_) fake->OnJobStarted(job);
}

void FakeHost::RecordMessage(const std::string& fake,
                             std::unique_ptr<dbus::Message> message) {
  // Only the newest are kept: a node left running would otherwise keep
  // every dictionary it was ever sent, and GetRecordedValues would
  // outgrow the largest message the bus carries.
  std::vector<std::unique_ptr<dbus::Message>>& values = recorded_values_[fake];
  if (values.size() == kMaxRecordedValues) values.erase(values.begin());
  values.push_back(std::move(message));
}

std::string FakeHost::FindScript(const std::string& fake,
                                 const std::string& method,
                                 const std::string& argument) const {
  auto it = scripts_.find({fake, method + ":" + argument});
  if (it != scripts_.end()) return it->second;
  it = scripts_.find({fake, method});
  return it == scripts_.end() ? std::string() : it->second;
}

std::string FakeHost::TakeScript(const std::string& fake,
                                 const std::string& method,
                                 const std::string& argument) {
  static constexpr char kOnce[] = "once:";
  for (const std::string& key : {method + ":" + argument, method}) {
    auto it = scripts_.find({fake, key});
    if (it == scripts_.end()) continue;
    std::string action = it->second;
    if (action.rfind(kOnce, 0) == 0) {
      scripts_.erase(it);
      action.erase(0, sizeof(kOnce) - 1);
    }
    return action;
  }
  return std::string();
}

std::string FakeHost::GetValue(const std::string& fake, const std::string& key,
                               const std::string& default_value) const {
  auto it = values_.find({fake, key});
  return it == values_.end() ? default_value : it->second;
}

void FakeHost::CatchUp(const std::string& fake) {
  for (const std::unique_ptr<Fake>& each : fakes_) {
    if (each->name() == fake) each->CatchUp();
  }
}

void FakeHost::HandleGetRecord(dbus::MethodCall* call,
                               dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string fake;
  if (!reader.PopString(&fake)) {
    sender(nullptr);
    return;
  }
  CatchUp(fake);
  std::unique_ptr<dbus::Response> response =
      dbus::Response::FromMethodCall(call);
  dbus::MessageWriter(response.get()).AppendArrayOfStrings(records_[fake]);
  sender(std::move(response));
}

void FakeHost::HandleGetRecordedValues(
    dbus::MethodCall* call, dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string fake;
  if (!reader.PopString(&fake)) {
    sender(nullptr);
    return;
  }
  std::unique_ptr<dbus::Response> response =
      dbus::Response::FromMethodCall(call);
  dbus::MessageWriter writer(response.get());
  dbus::MessageWriter array(nullptr);
  writer.OpenArray("v", &array);
  for (const std::unique_ptr<dbus::Message>& holder : recorded_values_[fake]) {
    dbus::MessageWriter variant(nullptr);
    array.OpenVariant(holder->GetSignature(), &variant);
    dbus::MessageReader value(holder.get());
    variant.AppendCopyOf(&value);
    array.CloseContainer(&variant);
  }
  writer.CloseContainer(&array);
  sender(std::move(response));
}

void FakeHost::HandleClearRecord(dbus::MethodCall* call,
                                 dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string fake;
  if (!reader.PopString(&fake)) {
    sender(nullptr);
    return;
  }
  CatchUp(fake);
  records_.erase(fake);
  recorded_values_.erase(fake);
  sender(dbus::Response::FromMethodCall(call));
}

void FakeHost::HandleScript(dbus::MethodCall* call,
                            dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string fake, key, action;
  if (!reader.PopString(&fake) || !reader.PopString(&key) ||
      !reader.PopString(&action)) {
    sender(nullptr);
    return;
  }
  SetScript(fake, key, action);
  sender(dbus::Response::FromMethodCall(call));
}

void FakeHost::SetScript(const std::string& fake, const std::string& key,
                         const std::string& action) {
  if (action.empty()) {
    scripts_.erase({fake, key});
  } else {
    scripts_[{fake, key}] = action;
  }
}

std::vector<std::string> FakeHost::GetRecord(const std::string& fake) {
  CatchUp(fake);
  auto it = records_.find(fake);
  return it == records_.end() ? std::vector<std::string>() : it->second;
}

void FakeHost::HandleSetValue(dbus::MethodCall* call,
                              dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string fake, key, value;
  if (!reader.PopString(&fake) || !reader.PopString(&key) ||
      !reader.PopString(&value)) {
    sender(nullptr);
    return;
  }
  values_[{fake, key}] = value;
  sender(dbus::Response::FromMethodCall(call));
}

}  // namespace aptest
