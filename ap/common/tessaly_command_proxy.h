// Client side of the cloud commands the cloud-registration daemon hands to
// the device: one object per command (interface
// org.salvetto.Tessaly.Command) below the daemon's object manager.
//
// Every method call blocks with the bus's default timeout and reports a
// failure (the daemon absent, a D-Bus error reply) through an error object.

#ifndef AP_COMMON_TESSALY_COMMAND_PROXY_H_
#define AP_COMMON_TESSALY_COMMAND_PROXY_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dbus/object_manager.h"
#include "platform/dbus/object_path.h"
#include "platform/stavro/error.h"
#include "platform/stavro/variant_dictionary.h"

namespace org {
namespace salvetto {
namespace Tessaly {

constexpr char kCommandInterface[] = "org.salvetto.Tessaly.Command";

// The states of a command that a handler acts on.
constexpr char kCommandStateQueued[] = "queued";
constexpr char kCommandStateInProgress[] = "inProgress";

// One cloud command, with the properties the daemon last announced. It
// lives until the daemon withdraws the command.
class CommandProxyInterface {
 public:
  virtual ~CommandProxyInterface() = default;

  // "trait._command", e.g. "_apInsights._dismissEvent".
  virtual const std::string& name() const = 0;
  virtual const std::string& id() const = 0;
  virtual const std::string& state() const = 0;
  virtual const stavro::VariantDictionary& parameters() const = 0;
  virtual const stavro::VariantDictionary& progress() const = 0;
  virtual const stavro::VariantDictionary& results() const = 0;
  virtual const std::string& origin() const = 0;

  virtual bool SetProgress(const stavro::VariantDictionary& progress,
                           stavro::ErrorPtr* error) = 0;
  virtual bool Complete(const stavro::VariantDictionary& results,
                        stavro::ErrorPtr* error) = 0;
  virtual bool Abort(const std::string& code, const std::string& message,
                     stavro::ErrorPtr* error) = 0;
  virtual bool SetError(const std::string& code, const std::string& message,
                        stavro::ErrorPtr* error) = 0;
  virtual bool Cancel(stavro::ErrorPtr* error) = 0;

  virtual const dbus::ObjectPath& GetObjectPath() const = 0;
};

// Follows the command objects of the cloud-registration daemon's object
// manager (ObjectManagerProxy::object_manager() of tessaly_proxy.h).
// Commands there when the watch begins, and again after the daemon
// restarts, are reported as added.
class CommandWatcher : public dbus::ObjectManager::Interface {
 public:
  using CommandAddedCallback =
      std::function<void(CommandProxyInterface* command)>;
  using CommandRemovedCallback =
      std::function<void(const dbus::ObjectPath& path)>;

  // |object_manager| must outlive the watcher.
  explicit CommandWatcher(dbus::ObjectManager* object_manager);
  CommandWatcher(const CommandWatcher&) = delete;
  CommandWatcher& operator=(const CommandWatcher&) = delete;
  ~CommandWatcher() override;

  void SetCommandAddedCallback(CommandAddedCallback callback) {
    added_ = std::move(callback);
  }
  // Runs while the command's proxy is still valid.
  void SetCommandRemovedCallback(CommandRemovedCallback callback) {
    removed_ = std::move(callback);
  }

  // The command at |object_path|, or null once the daemon withdrew it.
  CommandProxyInterface* GetCommand(const dbus::ObjectPath& object_path) const;
  // The paths of the commands known now, in path order.
  std::vector<dbus::ObjectPath> GetCommandPaths() const;

  // dbus::ObjectManager::Interface:
  std::unique_ptr<dbus::PropertySet> CreateProperties(
      dbus::ObjectProxy* object_proxy, const dbus::ObjectPath& object_path,
      const std::string& interface_name) override;
  void ObjectAdded(const dbus::ObjectPath& object_path,
                   const std::string& interface_name) override;
  void ObjectRemoved(const dbus::ObjectPath& object_path,
                     const std::string& interface_name) override;

 private:
  class CommandProxy;

  dbus::ObjectManager* object_manager_;
  std::map<dbus::ObjectPath, std::unique_ptr<CommandProxy>> commands_;
  CommandAddedCallback added_;
  CommandRemovedCallback removed_;
};

}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

#endif  // AP_COMMON_TESSALY_COMMAND_PROXY_H_
