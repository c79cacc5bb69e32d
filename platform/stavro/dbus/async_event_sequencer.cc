#include "platform/stavro/dbus/async_event_sequencer.h"

#include "platform/base/logging.h"

namespace stavro {
namespace dbus_utils {

std::shared_ptr<AsyncEventSequencer> AsyncEventSequencer::Create() {
  return std::shared_ptr<AsyncEventSequencer>(new AsyncEventSequencer());
}

AsyncEventSequencer::Handler AsyncEventSequencer::GetHandler(
    const std::string& descriptive_message, bool failure_is_fatal) {
  CHECK(!finished_) << "Handler requested after the sequence completed";
  int registration = ++registration_counter_;
  outstanding_.insert(registration);
  auto self = shared_from_this();
  return [self, registration, descriptive_message,
          failure_is_fatal](bool success) {
    self->HandleFinish(registration, descriptive_message, failure_is_fatal,
                       success);
  };
}

AsyncEventSequencer::ExportHandler AsyncEventSequencer::GetExportHandler(
    const std::string& interface_name, const std::string& method_name,
    const std::string& descriptive_message, bool failure_is_fatal) {
  Handler handler = GetHandler(descriptive_message, failure_is_fatal);
  return [handler, interface_name, method_name](
             const std::string& exported_interface,
             const std::string& exported_method, bool success) {
    if (exported_interface != interface_name ||
        exported_method != method_name) {
      LOG(ERROR) << "Export handler for " << interface_name << "."
                 << method_name << " called for " << exported_interface << "."
                 << exported_method;
      success = false;
    }
    handler(success);
  };
}

void AsyncEventSequencer::OnAllTasksCompletedCall(
    std::vector<CompletionAction> actions) {
  CHECK(!started_) << "OnAllTasksCompletedCall called twice";
  started_ = true;
  completion_actions_ = std::move(actions);
  PossiblyRunCompletionActions();
}

AsyncEventSequencer::CompletionAction
AsyncEventSequencer::GetDefaultCompletionAction() {
  return [](bool) {};
}

AsyncEventSequencer::CompletionAction AsyncEventSequencer::WrapCompletionTask(
    CompletionTask task) {
  return [task](bool) { task(); };
}

void AsyncEventSequencer::HandleFinish(int registration,
                                       const std::string& message,
                                       bool failure_is_fatal, bool success) {
  CHECK_EQ(1u, outstanding_.erase(registration))
      << "A sequencer handler ran twice: " << message;
  if (!success) {
    if (failure_is_fatal) LOG(FATAL) << message;
    LOG(ERROR) << message;
    had_failures_ = true;
  }
  PossiblyRunCompletionActions();
}

void AsyncEventSequencer::PossiblyRunCompletionActions() {
  if (!started_ || finished_ || !outstanding_.empty()) return;
  finished_ = true;
  auto self = shared_from_this();  // an action may drop the last reference
  std::vector<CompletionAction> actions;
  actions.swap(completion_actions_);
  for (const CompletionAction& action : actions) action(!had_failures_);
}

}  // namespace dbus_utils
}  // namespace stavro
