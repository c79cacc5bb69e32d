#ifndef PLATFORM_DBUS_OBJECT_MANAGER_H_
#define PLATFORM_DBUS_OBJECT_MANAGER_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/base/weak_ptr.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_path.h"
#include "platform/dbus/property.h"

namespace dbus {

class Bus;
class ObjectProxy;

// Client side of org.freedesktop.DBus.ObjectManager: follows the objects a
// service manages below one path. Objects that existed before this proxy
// are reported like new ones; when the service goes away its objects are
// removed, and when it comes back they are read again. Made and owned by
// Bus.
class ObjectManager {
 public:
  // What a user registers for one interface name.
  class Interface {
   public:
    virtual ~Interface() = default;
    // Makes the property set of a new object (properties registered, no
    // signals connected yet); the manager owns it.
    virtual std::unique_ptr<PropertySet> CreateProperties(
        ObjectProxy* object_proxy, const ObjectPath& object_path,
        const std::string& interface_name);
    // The object now has the interface; its properties are filled.
    virtual void ObjectAdded(const ObjectPath& /*object_path*/,
                             const std::string& /*interface_name*/) {}
    // The object lost the interface; its properties are still readable
    // during the call.
    virtual void ObjectRemoved(const ObjectPath& /*object_path*/,
                               const std::string& /*interface_name*/) {}
  };

  ObjectManager(Bus* bus, const std::string& service_name,
                const ObjectPath& object_path);
  ObjectManager(const ObjectManager&) = delete;
  ObjectManager& operator=(const ObjectManager&) = delete;
  virtual ~ObjectManager();

  // |implementation| must outlive this manager or be unregistered. Objects
  // already known with the interface are reported to it at once.
  void RegisterInterface(const std::string& interface_name,
                         Interface* implementation);
  void UnregisterInterface(const std::string& interface_name);

  std::vector<ObjectPath> GetObjects() const;
  std::vector<ObjectPath> GetObjectsWithInterface(
      const std::string& interface_name) const;
  ObjectProxy* GetObjectProxy(const ObjectPath& object_path) const;
  PropertySet* GetProperties(const ObjectPath& object_path,
                             const std::string& interface_name) const;

  // Reads the managed objects again.
  void GetManagedObjects();

  // Stops holding |object_path| (its property sets and the proxy made for
  // it) without reporting it removed: for a service with more objects than
  // its user needs to keep.
  void ForgetObject(const ObjectPath& object_path);
  // An object not held (a forgotten one) that announces a change of
  // |interface_name| is learned again from that signal, the rest of its
  // properties read at once, and reported added. The interface must be
  // registered.
  void LearnFromChanges(const std::string& interface_name) {
    learned_from_changes_.insert(interface_name);
  }

  // The objects held now.
  size_t object_count() const { return objects_.size(); }

  // Called by Bus with every PropertiesChanged it receives: one match rule
  // for all the service's objects instead of one per object.
  void HandlePropertiesChanged(Signal* signal);

  base::WeakPtr<ObjectManager> GetWeakPtr() {
    return weak_factory_.GetWeakPtr();
  }

  // True while a read of the managed objects is on its way, so that an
  // object not known yet may still be reported (a daemon's start-up, say).
  bool ReadingObjects() const { return pending_queries_ > 0; }

  const std::string& service_name() const { return service_name_; }

 private:
  struct Object {
    ObjectProxy* proxy = nullptr;
    // The proxy was made for this object, and goes with it.
    bool made_proxy = false;
    std::map<std::string, std::unique_ptr<PropertySet>> properties;
  };

  void OnServiceOwnerChanged(const std::string& new_owner);
  void OnGetManagedObjects(uint64_t sent_at, Response* response);
  void OnInterfacesAdded(Signal* signal);
  void OnInterfacesRemoved(Signal* signal);
  // Reads a{sa{sv}} for one object. |sent_at|: the signal sequence number
  // taken when the query was sent (PropertySet::UpdatePropertiesFromReply);
  // UINT64_MAX for a signal.
  void UpdateObject(const ObjectPath& object_path, MessageReader* reader,
                    uint64_t sent_at);
  void AddInterface(const ObjectPath& object_path,
                    const std::string& interface_name,
                    MessageReader* properties_reader, uint64_t sent_at);
  void RemoveInterface(const ObjectPath& object_path,
                       const std::string& interface_name);
  void RemoveAllObjects();
  // Makes |object_path|'s property set for |interface_name| and follows
  // its changes; null when the interface is not registered or known.
  PropertySet* MakeProperties(const ObjectPath& object_path,
                              const std::string& interface_name);
  // Drops the object's proxy if it was made for the object.
  void DropObject(std::map<ObjectPath, Object>::iterator it);

  Bus* bus_;
  std::string service_name_;
  ObjectPath object_path_;
  ObjectProxy* object_proxy_;
  std::string service_owner_;
  // Object queries sent and not answered yet.
  int pending_queries_ = 0;
  int owner_listener_id_ = 0;
  std::string properties_changed_rule_;
  // Set while the objects of a service that went away are removed.
  bool service_gone_ = false;
  std::map<std::string, Interface*> interfaces_;
  std::map<ObjectPath, Object> objects_;
  // Proxies made for objects that are gone, to be removed once idle.
  std::set<ObjectPath> releasing_;
  std::set<std::string> learned_from_changes_;

  base::WeakPtrFactory<ObjectManager> weak_factory_{this};
};

}  // namespace dbus

#endif  // PLATFORM_DBUS_OBJECT_MANAGER_H_
