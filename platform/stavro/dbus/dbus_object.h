// A D-Bus object served by a daemon: interfaces with typed method handlers,
// properties (org.freedesktop.DBus.Properties: Get, GetAll, Set and
// PropertiesChanged) and signals. With an object manager, the object's
// interfaces and properties are announced through it once registered.
//
//   dbus_object_ = std::make_unique<DBusObject>(object_manager, bus, path);
//   DBusInterface* itf = dbus_object_->AddOrGetInterface("org.example.I");
//   itf->AddSimpleMethodHandlerWithError("Get", this, &Daemon::Get);
//   itf->AddProperty("State", &state_);
//   dbus_object_->RegisterAsync(
//       sequencer->GetHandler("Object.RegisterAsync() failed.", true));
//
// Interfaces, methods and properties are added before registering.

#ifndef PLATFORM_STAVRO_DBUS_DBUS_OBJECT_H_
#define PLATFORM_STAVRO_DBUS_DBUS_OBJECT_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/weak_ptr.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/exported_object.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/stavro/dbus/async_event_sequencer.h"
#include "platform/stavro/dbus/dbus_method_invoker.h"
#include "platform/stavro/dbus/exported_property.h"

namespace stavro {
namespace dbus_utils {

extern const char kPropertiesInterface[];
extern const char kPropertiesChanged[];

class DBusObject;
class ExportedObjectManager;

class DBusSignalBase {
 public:
  DBusSignalBase(DBusObject* object, const std::string& interface_name,
                 const std::string& signal_name);
  virtual ~DBusSignalBase() = default;

 protected:
  bool SendSignal(dbus::Signal* signal) const;

  std::string interface_name_;
  std::string signal_name_;

 private:
  DBusObject* object_;
};

template <typename... Args>
class DBusSignal : public DBusSignalBase {
 public:
  using DBusSignalBase::DBusSignalBase;
  bool Send(const Args&... args) const {
    dbus::Signal signal(interface_name_, signal_name_);
    dbus::MessageWriter writer(&signal);
    AppendValuesToWriter(&writer, args...);
    return SendSignal(&signal);
  }
};

class DBusInterface {
 public:
  DBusInterface(DBusObject* object, const std::string& interface_name);
  DBusInterface(const DBusInterface&) = delete;
  DBusInterface& operator=(const DBusInterface&) = delete;
  ~DBusInterface();

  const std::string& GetInterfaceName() const { return interface_name_; }

  // R(Args...).
  template <typename Instance, typename Class, typename R, typename... Args>
  void AddSimpleMethodHandler(const std::string& method_name, Instance instance,
                              R (Class::*handler)(Args...)) {
    AddSimpleMethodHandler(
        method_name,
        std::function<R(Args...)>([instance, handler](Args... args) -> R {
          return (instance->*handler)(std::forward<Args>(args)...);
        }));
  }
  template <typename F>
  void AddSimpleMethodHandler(const std::string& method_name, F handler) {
    std::function function(std::move(handler));
    AddRawMethodHandler(method_name, MakeSimpleMethodHandler(function),
                        GetMethodTypes(function));
  }

  // bool(ErrorPtr*, Args...).
  template <typename Instance, typename Class, typename... Args>
  void AddSimpleMethodHandlerWithError(const std::string& method_name,
                                       Instance instance,
                                       bool (Class::*handler)(ErrorPtr*,
                                                              Args...)) {
    AddSimpleMethodHandlerWithError(
        method_name, std::function<bool(ErrorPtr*, Args...)>(
                         [instance, handler](ErrorPtr* error, Args... args) {
                           return (instance->*handler)(
                               error, std::forward<Args>(args)...);
                         }));
  }
  template <typename F>
  void AddSimpleMethodHandlerWithError(const std::string& method_name,
                                       F handler) {
    std::function function(std::move(handler));
    AddRawMethodHandler(method_name, MakeSimpleMethodHandlerWithError(function),
                        GetMethodTypes(function));
  }

  // bool(ErrorPtr*, dbus::Message*, Args...).
  template <typename Instance, typename Class, typename... Args>
  void AddSimpleMethodHandlerWithErrorAndMessage(
      const std::string& method_name, Instance instance,
      bool (Class::*handler)(ErrorPtr*, dbus::Message*, Args...)) {
    AddSimpleMethodHandlerWithErrorAndMessage(
        method_name,
        std::function<bool(ErrorPtr*, dbus::Message*, Args...)>(
            [instance, handler](ErrorPtr* error, dbus::Message* message,
                                Args... args) {
              return (instance->*handler)(error, message,
                                          std::forward<Args>(args)...);
            }));
  }
  template <typename F>
  void AddSimpleMethodHandlerWithErrorAndMessage(const std::string& method_name,
                                                 F handler) {
    std::function function(std::move(handler));
    AddRawMethodHandler(method_name,
                        MakeSimpleMethodHandlerWithErrorAndMessage(function),
                        GetMethodTypes(function));
  }

  // void(std::unique_ptr<DBusMethodResponse<Results...>>, Args...).
  template <typename Instance, typename Class, typename... Results,
            typename... Args>
  void AddMethodHandler(
      const std::string& method_name, Instance instance,
      void (Class::*handler)(std::unique_ptr<DBusMethodResponse<Results...>>,
                             Args...)) {
    AddMethodHandler(
        method_name,
        std::function<void(std::unique_ptr<DBusMethodResponse<Results...>>,
                           Args...)>(
            [instance, handler](
                std::unique_ptr<DBusMethodResponse<Results...>> response,
                Args... args) {
              (instance->*handler)(std::move(response),
                                   std::forward<Args>(args)...);
            }));
  }
  template <typename F>
  void AddMethodHandler(const std::string& method_name, F handler) {
    std::function function(std::move(handler));
    AddRawMethodHandler(method_name, MakeMethodHandler(function),
                        GetMethodTypes(function));
  }

  // void(std::unique_ptr<DBusMethodResponse<Results...>>, dbus::Message*,
  //      Args...).
  template <typename Instance, typename Class, typename... Results,
            typename... Args>
  void AddMethodHandlerWithMessage(
      const std::string& method_name, Instance instance,
      void (Class::*handler)(std::unique_ptr<DBusMethodResponse<Results...>>,
                             dbus::Message*, Args...)) {
    AddMethodHandlerWithMessage(
        method_name,
        std::function<void(std::unique_ptr<DBusMethodResponse<Results...>>,
                           dbus::Message*, Args...)>(
            [instance, handler](
                std::unique_ptr<DBusMethodResponse<Results...>> response,
                dbus::Message* message, Args... args) {
              (instance->*handler)(std::move(response), message,
                                   std::forward<Args>(args)...);
            }));
  }
  template <typename F>
  void AddMethodHandlerWithMessage(const std::string& method_name, F handler) {
    std::function function(std::move(handler));
    AddRawMethodHandler(method_name, MakeMethodHandlerWithMessage(function),
                        GetMethodTypes(function));
  }

  // handler(dbus::MethodCall*, ResponseSender); |types| are what
  // introspection reports of its arguments and results.
  void AddRawMethodHandler(const std::string& method_name,
                           RawMethodHandler handler,
                           internal::MethodTypes types = {});

  // |property| stays owned by the caller and must outlive the interface.
  void AddProperty(const std::string& property_name,
                   ExportedPropertyBase* property);

  template <typename... Args>
  std::shared_ptr<DBusSignal<Args...>> RegisterSignal(
      const std::string& signal_name) {
    DescribeSignal(signal_name, {GetDBusSignature<Args>()...});
    return std::make_shared<DBusSignal<Args...>>(object_, interface_name_,
                                                 signal_name);
  }

  // a{sv} of the readable properties.
  void AppendProperties(dbus::MessageWriter* writer) const;
  // The same entries into an open "{sv}" array writer.
  void AppendPropertyEntries(dbus::MessageWriter* array_writer) const;

 private:
  friend class DBusObject;

  void ExportMethods(dbus::ExportedObject* exported_object,
                     AsyncEventSequencer* sequencer);
  void DescribeSignal(const std::string& signal_name,
                      std::vector<std::string> types);
  ExportedPropertyBase* FindProperty(const std::string& name) const;

  DBusObject* object_;
  std::string interface_name_;
  std::map<std::string, RawMethodHandler> handlers_;
  std::map<std::string, internal::MethodTypes> method_types_;
  std::map<std::string, ExportedPropertyBase*> properties_;
};

class DBusObject {
 public:
  // |object_manager| may be null: the object is then not announced.
  DBusObject(ExportedObjectManager* object_manager,
             const std::shared_ptr<dbus::Bus>& bus,
             const dbus::ObjectPath& object_path);
  DBusObject(const DBusObject&) = delete;
  DBusObject& operator=(const DBusObject&) = delete;
  // Stops serving the object and withdraws it from the object manager.
  virtual ~DBusObject();

  DBusInterface* AddOrGetInterface(const std::string& interface_name);
  DBusInterface* FindInterface(const std::string& interface_name) const;

  // Exports everything; |completion_callback| runs from the loop with the
  // outcome, after the object manager announced the object.
  void RegisterAsync(
      const AsyncEventSequencer::CompletionAction& completion_callback);

  bool SendSignal(dbus::Signal* signal);

  const std::shared_ptr<dbus::Bus>& GetBus() const { return bus_; }
  const dbus::ObjectPath& GetObjectPath() const { return object_path_; }
  dbus::ExportedObject* GetExportedObject() const { return exported_object_; }
  bool IsRegistered() const { return registered_; }

 private:
  friend class DBusInterface;

  void OnRegistered(bool success);
  void AnnounceEarlyChanges();
  void OnPropertyChanged(const std::string& interface_name,
                         const std::string& property_name,
                         const ExportedPropertyBase* property);

  void HandleGet(dbus::MethodCall* method_call,
                 dbus::ExportedObject::ResponseSender sender);
  void HandleGetAll(dbus::MethodCall* method_call,
                    dbus::ExportedObject::ResponseSender sender);
  void HandleSet(dbus::MethodCall* method_call,
                 dbus::ExportedObject::ResponseSender sender);

  ExportedObjectManager* object_manager_;
  std::shared_ptr<dbus::Bus> bus_;
  dbus::ObjectPath object_path_;
  dbus::ExportedObject* exported_object_ = nullptr;
  std::map<std::string, std::unique_ptr<DBusInterface>> interfaces_;
  bool registered_ = false;
  // (interface, property) of the values set before the object was
  // registered, in the order they first changed: their PropertiesChanged
  // goes out, with the value of that moment, once it is.
  std::vector<std::pair<std::string, std::string>> changed_before_registration_;
  base::WeakPtrFactory<DBusObject> weak_factory_{this};
};

}  // namespace dbus_utils
}  // namespace stavro

#endif  // PLATFORM_STAVRO_DBUS_DBUS_OBJECT_H_
