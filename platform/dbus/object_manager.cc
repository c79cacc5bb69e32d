#include "platform/dbus/object_manager.h"

#include "platform/base/callback.h"
#include "platform/base/logging.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/exported_object_manager.h"
#include "platform/dbus/object_proxy.h"

namespace dbus {

std::unique_ptr<PropertySet> ObjectManager::Interface::CreateProperties(
    ObjectProxy* object_proxy, const ObjectPath& /*object_path*/,
    const std::string& interface_name) {
  return std::make_unique<PropertySet>(object_proxy, interface_name, nullptr);
}

ObjectManager::ObjectManager(Bus* bus, const std::string& service_name,
                             const ObjectPath& object_path)
    : bus_(bus),
      service_name_(service_name),
      object_path_(object_path),
      object_proxy_(bus->GetObjectProxy(service_name, object_path)) {
  auto weak = weak_factory_.GetWeakPtr();
  owner_listener_id_ = bus_->ListenForServiceOwnerChange(
      service_name_,
      base::BindWeak(weak, &ObjectManager::OnServiceOwnerChanged));
  object_proxy_->ConnectToSignal(
      kObjectManagerInterface, kObjectManagerInterfacesAdded,
      base::BindWeak(weak, &ObjectManager::OnInterfacesAdded), nullptr);
  object_proxy_->ConnectToSignal(
      kObjectManagerInterface, kObjectManagerInterfacesRemoved,
      base::BindWeak(weak, &ObjectManager::OnInterfacesRemoved), nullptr);
  // The objects' PropertiesChanged, all under one rule: one rule (and one
  // round trip to the bus daemon) per object would grow with a service
  // that has many short-lived objects (BlueZ's devices in range).
  properties_changed_rule_ =
      std::string("type='signal',sender='") + service_name_ + "',interface='" +
      kPropertiesInterface + "',member='" + kPropertiesChanged +
      "',path_namespace='" + object_path_.value() + "'";
  ScopedDBusError error;
  if (!bus_->AddMatch(properties_changed_rule_, &error)) {
    LOG(ERROR) << "Failed to follow the properties of " << service_name_ << ": "
               << error.message();
    properties_changed_rule_.clear();
  }
  // Objects are read once an interface is registered: before that none of
  // them would be reported, and a second read would announce them twice.
  service_owner_ = bus_->GetServiceOwnerAndBlock(service_name_);
}

ObjectManager::~ObjectManager() {
  if (bus_->IsConnected()) {
    bus_->UnlistenForServiceOwnerChange(service_name_, owner_listener_id_);
    if (!properties_changed_rule_.empty())
      bus_->RemoveMatch(properties_changed_rule_);
  }
}

void ObjectManager::RegisterInterface(const std::string& interface_name,
                                      Interface* implementation) {
  interfaces_[interface_name] = implementation;
  // Objects we learned of before the registration were skipped for this
  // interface; read them again. A query still unanswered reports them to
  // every interface registered by then, and a second one would announce
  // the other interfaces' objects twice.
  if (!service_owner_.empty() && pending_queries_ == 0) GetManagedObjects();
}

void ObjectManager::UnregisterInterface(const std::string& interface_name) {
  std::vector<ObjectPath> paths = GetObjectsWithInterface(interface_name);
  for (const ObjectPath& path : paths) RemoveInterface(path, interface_name);
  interfaces_.erase(interface_name);
  learned_from_changes_.erase(interface_name);
}

std::vector<ObjectPath> ObjectManager::GetObjects() const {
  std::vector<ObjectPath> paths;
  for (const auto& [path, object] : objects_) paths.push_back(path);
  return paths;
}

std::vector<ObjectPath> ObjectManager::GetObjectsWithInterface(
    const std::string& interface_name) const {
  std::vector<ObjectPath> paths;
  for (const auto& [path, object] : objects_) {
    if (object.properties.count(interface_name)) paths.push_back(path);
  }
  return paths;
}

ObjectProxy* ObjectManager::GetObjectProxy(
    const ObjectPath& object_path) const {
  auto it = objects_.find(object_path);
  return it == objects_.end() ? nullptr : it->second.proxy;
}

PropertySet* ObjectManager::GetProperties(
    const ObjectPath& object_path, const std::string& interface_name) const {
  auto it = objects_.find(object_path);
  if (it == objects_.end()) return nullptr;
  auto p = it->second.properties.find(interface_name);
  return p == it->second.properties.end() ? nullptr : p->second.get();
}

void ObjectManager::GetManagedObjects() {
  MethodCall call(*object_proxy_, kObjectManagerInterface,
                  kObjectManagerGetManagedObjects);
  ++pending_queries_;
  object_proxy_->CallMethod(
      &call, ObjectProxy::TIMEOUT_USE_DEFAULT,
      [weak = weak_factory_.GetWeakPtr(),
       sent_at = PropertySet::SignalSequence()](Response* response) {
        if (weak) weak->OnGetManagedObjects(sent_at, response);
      });
}

void ObjectManager::ForgetObject(const ObjectPath& object_path) {
  auto it = objects_.find(object_path);
  if (it != objects_.end()) DropObject(it);
}

void ObjectManager::DropObject(std::map<ObjectPath, Object>::iterator it) {
  const ObjectPath path = it->first;
  ObjectProxy* proxy = it->second.made_proxy ? it->second.proxy : nullptr;
  objects_.erase(it);
  if (!proxy) return;
  // A reply on its way still reaches its caller: the proxy goes once its
  // calls are answered, unless the object came back by then.
  releasing_.insert(path);
  proxy->SetIdleCallback([weak = weak_factory_.GetWeakPtr(), path] {
    if (weak && weak->releasing_.erase(path) && !weak->objects_.count(path))
      weak->bus_->RemoveObjectProxy(weak->service_name_, path);
  });
}

void ObjectManager::HandlePropertiesChanged(Signal* signal) {
  if (service_owner_.empty() || signal->GetSender() != service_owner_) return;
  const ObjectPath path = signal->GetPath();
  auto it = objects_.find(path);
  if (it != objects_.end()) {
    // Copy: a set's callback may drop sets of this object.
    std::vector<base::WeakPtr<PropertySet>> sets;
    for (auto& [name, properties] : it->second.properties)
      sets.push_back(properties->GetWeakPtr());
    for (auto& set : sets) {
      if (PropertySet* p = set.get()) p->ChangedReceived(signal);
    }
    return;
  }
  // An object we do not hold (a forgotten one): learned from what changed,
  // the rest read at once. While the objects are being read, the answer
  // brings it.
  std::string interface_name;
  if (ReadingObjects() || !MessageReader(signal).PopString(&interface_name) ||
      !learned_from_changes_.count(interface_name) ||
      !interfaces_.count(interface_name) || !path.IsValid()) {
    return;
  }
  const std::string& root = object_path_.value();
  if (root != "/" && path.value() != root &&
      path.value().compare(0, root.size() + 1, root + "/") != 0) {
    return;
  }
  auto weak = weak_factory_.GetWeakPtr();
  PropertySet* properties = MakeProperties(path, interface_name);
  if (!properties) return;
  properties->ChangedReceived(signal);
  if (!weak) return;
  properties = GetProperties(path, interface_name);
  if (!properties) return;
  properties->GetAll();
  interfaces_[interface_name]->ObjectAdded(path, interface_name);
}

void ObjectManager::OnServiceOwnerChanged(const std::string& new_owner) {
  bool had_owner = !service_owner_.empty();
  service_owner_ = new_owner;
  auto weak = weak_factory_.GetWeakPtr();
  if (had_owner) {
    RemoveAllObjects();
    if (!weak) return;
  }
  if (!new_owner.empty()) GetManagedObjects();
}

void ObjectManager::OnGetManagedObjects(uint64_t sent_at, Response* response) {
  --pending_queries_;
  if (!response) return;
  MessageReader reader(response);
  MessageReader objects(nullptr);
  if (!reader.PopArray(&objects)) return;
  auto weak = weak_factory_.GetWeakPtr();
  while (weak && objects.HasMoreData()) {
    MessageReader entry(nullptr);
    ObjectPath path;
    if (!objects.PopDictEntry(&entry) || !entry.PopObjectPath(&path)) {
      LOG(WARNING) << "Malformed GetManagedObjects reply from "
                   << service_name_;
      return;
    }
    UpdateObject(path, &entry, sent_at);
  }
}

void ObjectManager::OnInterfacesAdded(Signal* signal) {
  MessageReader reader(signal);
  ObjectPath path;
  if (!reader.PopObjectPath(&path)) return;
  UpdateObject(path, &reader, UINT64_MAX);
}

void ObjectManager::OnInterfacesRemoved(Signal* signal) {
  MessageReader reader(signal);
  ObjectPath path;
  std::vector<std::string> interfaces;
  if (!reader.PopObjectPath(&path) || !reader.PopArrayOfStrings(&interfaces)) {
    return;
  }
  auto weak = weak_factory_.GetWeakPtr();
  for (const std::string& name : interfaces) {
    if (!weak) return;
    RemoveInterface(path, name);
  }
}

void ObjectManager::UpdateObject(const ObjectPath& object_path,
                                 MessageReader* reader, uint64_t sent_at) {
  MessageReader interfaces(nullptr);
  if (!reader->PopArray(&interfaces)) return;
  auto weak = weak_factory_.GetWeakPtr();
  while (weak && interfaces.HasMoreData()) {
    MessageReader entry(nullptr);
    std::string interface_name;
    if (!interfaces.PopDictEntry(&entry) || !entry.PopString(&interface_name)) {
      return;
    }
    AddInterface(object_path, interface_name, &entry, sent_at);
  }
}

void ObjectManager::AddInterface(const ObjectPath& object_path,
                                 const std::string& interface_name,
                                 MessageReader* properties_reader,
                                 uint64_t sent_at) {
  auto implementation = interfaces_.find(interface_name);
  if (implementation == interfaces_.end()) return;
  if (PropertySet* existing = GetProperties(object_path, interface_name)) {
    existing->UpdatePropertiesFromReply(properties_reader, sent_at);
    return;
  }
  PropertySet* raw = MakeProperties(object_path, interface_name);
  if (!raw) return;
  auto weak = weak_factory_.GetWeakPtr();
  raw->UpdatePropertiesFromReader(properties_reader);
  if (!weak) return;
  implementation->second->ObjectAdded(object_path, interface_name);
}

PropertySet* ObjectManager::MakeProperties(const ObjectPath& object_path,
                                           const std::string& interface_name) {
  auto implementation = interfaces_.find(interface_name);
  if (implementation == interfaces_.end()) return nullptr;
  Object& object = objects_[object_path];
  if (object.properties.count(interface_name)) return nullptr;
  if (!object.proxy) {
    object.made_proxy = !bus_->FindObjectProxy(service_name_, object_path) ||
                        releasing_.erase(object_path) > 0;
    object.proxy = bus_->GetObjectProxy(service_name_, object_path);
  }
  std::unique_ptr<PropertySet> properties =
      implementation->second->CreateProperties(object.proxy, object_path,
                                               interface_name);
  PropertySet* raw = properties.get();
  object.properties[interface_name] = std::move(properties);
  // Its PropertiesChanged come through HandlePropertiesChanged.
  return raw;
}

void ObjectManager::RemoveInterface(const ObjectPath& object_path,
                                    const std::string& interface_name) {
  auto it = objects_.find(object_path);
  if (it == objects_.end()) return;
  auto p = it->second.properties.find(interface_name);
  if (p == it->second.properties.end()) return;
  auto implementation = interfaces_.find(interface_name);
  auto weak = weak_factory_.GetWeakPtr();
  if (implementation != interfaces_.end()) {
    implementation->second->ObjectRemoved(object_path, interface_name);
    if (!weak) return;
  }
  it = objects_.find(object_path);
  if (it == objects_.end()) return;
  it->second.properties.erase(interface_name);
  if (!it->second.properties.empty()) return;
  // Withdrawn by the service: the proxy made for it goes too, or a service
  // with short-lived objects would leave one behind for each. When the
  // service itself goes, its proxies stay: the objects usually come back
  // with it.
  if (service_gone_) {
    objects_.erase(it);
  } else {
    DropObject(it);
  }
}

void ObjectManager::RemoveAllObjects() {
  std::vector<std::pair<ObjectPath, std::string>> all;
  for (const auto& [path, object] : objects_) {
    for (const auto& [name, properties] : object.properties) {
      all.emplace_back(path, name);
    }
  }
  auto weak = weak_factory_.GetWeakPtr();
  service_gone_ = true;
  for (const auto& [path, name] : all) {
    if (!weak) return;
    RemoveInterface(path, name);
  }
  service_gone_ = false;
}

}  // namespace dbus
