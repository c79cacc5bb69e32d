// Waits for a set of asynchronous steps (method exports, object
// registrations) and then runs completion actions once, with whether all of
// them succeeded. Each step gets a handler from GetHandler and calls it
// exactly once; a failed step marked fatal stops the process with its
// message.

#ifndef PLATFORM_STAVRO_DBUS_ASYNC_EVENT_SEQUENCER_H_
#define PLATFORM_STAVRO_DBUS_ASYNC_EVENT_SEQUENCER_H_

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace stavro {
namespace dbus_utils {

class AsyncEventSequencer
    : public std::enable_shared_from_this<AsyncEventSequencer> {
 public:
  using Handler = std::function<void(bool success)>;
  using ExportHandler =
      std::function<void(const std::string& interface_name,
                         const std::string& method_name, bool success)>;
  using CompletionAction = std::function<void(bool all_succeeded)>;
  using CompletionTask = std::function<void()>;

  static std::shared_ptr<AsyncEventSequencer> Create();

  // A handler for one step. The sequencer stays alive while handlers are
  // outstanding.
  Handler GetHandler(const std::string& descriptive_message,
                     bool failure_is_fatal);
  ExportHandler GetExportHandler(const std::string& interface_name,
                                 const std::string& method_name,
                                 const std::string& descriptive_message,
                                 bool failure_is_fatal);

  // Starts waiting: once every handler handed out (before or after this
  // call) has run, runs |actions| in order. With no outstanding handler
  // they run at once.
  void OnAllTasksCompletedCall(std::vector<CompletionAction> actions);

  // An action that does nothing.
  static CompletionAction GetDefaultCompletionAction();
  // An action that runs |task| whatever the outcome.
  static CompletionAction WrapCompletionTask(CompletionTask task);

 private:
  AsyncEventSequencer() = default;
  void HandleFinish(int registration, const std::string& message,
                    bool failure_is_fatal, bool success);
  void PossiblyRunCompletionActions();

  int registration_counter_ = 0;
  std::set<int> outstanding_;
  std::vector<CompletionAction> completion_actions_;
  bool started_ = false;
  bool finished_ = false;
  bool had_failures_ = false;
};

}  // namespace dbus_utils
}  // namespace stavro

#endif  // PLATFORM_STAVRO_DBUS_ASYNC_EVENT_SEQUENCER_H_
