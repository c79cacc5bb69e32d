// Follows a chosen path through the connection manager's object graph: a
// KestroWrapper follows one object, runs watches of its properties, and owns
// child wrappers for the objects its properties name. Filters pick one path
// out of a property that lists several. KestroConnection owns the wrapper of
// the manager object and resets the tree when the connection manager leaves
// the bus. Everything here only reads: GetProperties and PropertyChanged.

#ifndef AP_DAEMONS_COMMON_KESTRO_CONNECTION_H_
#define AP_DAEMONS_COMMON_KESTRO_CONNECTION_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap-daemons/common/plovenix_proxies.h"
#include "platform/base/logging.h"
#include "platform/base/weak_ptr.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/object_path.h"
#include "platform/stavro/any.h"
#include "platform/stavro/variant_dictionary.h"

namespace quorvane {
namespace ap {

class KestroWrapperInterface {
 public:
  virtual ~KestroWrapperInterface() = default;
  // Follows the object at |path|; an invalid path (such as the empty text)
  // follows nothing and delivers the defaults of this subtree.
  virtual void SetObjectPath(const std::string& path) = 0;
};

class DBusPathFilterInterface {
 public:
  virtual ~DBusPathFilterInterface() = default;
  // The chosen object path for a property value; empty for none.
  virtual std::string Filter(const stavro::Any& value) = 0;
};

template <typename Binding>
class KestroWrapper : public KestroWrapperInterface {
 public:
  explicit KestroWrapper(std::shared_ptr<dbus::Bus> bus)
      : bus_(std::move(bus)) {}
  KestroWrapper(const KestroWrapper&) = delete;
  KestroWrapper& operator=(const KestroWrapper&) = delete;
  ~KestroWrapper() override = default;

  void SetObjectPath(const std::string& path) override {
    // A fresh binding every time, also for the same path, so the object's
    // properties are read again.
    binding_.reset();
    dbus::ObjectPath object_path(path);
    if (!object_path.IsValid()) {
      DeliverDefaults();
      return;
    }
    binding_ = std::make_unique<Binding>(bus_, object_path);
    base::WeakPtr<KestroWrapper> weak = weak_factory_.GetWeakPtr();
    binding_->ConnectToPropertyChanged(
        [weak](const std::string& name, const stavro::Any& value) {
          if (weak) weak->OnPropertyChanged(name, value);
        },
        [weak](const std::string& interface_name,
               const std::string& signal_name, bool success) {
          if (weak)
            weak->OnSignalConnected(interface_name, signal_name, success);
        });
  }

  // Adds a wrapper following the object named by |property| (through
  // |filter| when the property lists several) and returns it; the parent
  // owns it.
  template <typename ChildBinding>
  KestroWrapper<ChildBinding>* AddChild(
      const std::string& property,
      std::unique_ptr<DBusPathFilterInterface> filter) {
    auto child = std::make_unique<KestroWrapper<ChildBinding>>(bus_);
    KestroWrapper<ChildBinding>* result = child.get();
    children_.push_back({property, std::move(child), std::move(filter)});
    stavro::Any value;
    if (GetProperty(property, &value)) {
      result->SetObjectPath(ChildPath(children_.back(), value));
    }
    return result;
  }

  // Runs |callback| now with the property's value (or |default_value|) and
  // again on every report of it. A value of another type than T counts as
  // absent: the callback gets the default.
  template <typename T>
  void WatchProperty(const std::string& property, const T& default_value,
                     std::function<void(const T&)> callback) {
    auto converting = [property, default_value,
                       callback = std::move(callback)](const stavro::Any& v) {
      const T* value = v.GetPtr<T>();
      if (!value) {
        LOG(WARNING) << "Property " << property
                     << " has an unexpected type; using its default";
        value = &default_value;
      }
      callback(*value);
    };
    watches_.push_back({property, stavro::Any(default_value), converting});
    stavro::Any value;
    if (GetProperty(property, &value)) {
      converting(value);
    } else {
      converting(stavro::Any(default_value));
    }
  }

  // The property's current value, read from the connection manager.
  bool GetProperty(const std::string& property, stavro::Any* value) {
    if (!binding_) return false;
    stavro::VariantDictionary properties;
    if (!binding_->GetProperties(&properties)) return false;
    auto it = properties.find(property);
    if (it == properties.end()) return false;
    *value = it->second;
    return true;
  }

  // Runs every watch with its default, then detaches every child.
  void DeliverDefaults() {
    base::WeakPtr<KestroWrapper> weak = weak_factory_.GetWeakPtr();
    for (size_t i = 0; i < watches_.size(); ++i) {
      auto callback = watches_[i].callback;
      callback(watches_[i].default_value);
      if (!weak) return;
    }
    for (size_t i = 0; i < children_.size(); ++i) {
      children_[i].child->SetObjectPath(std::string());
      if (!weak) return;
    }
  }

  void OnSignalConnected(const std::string& interface_name,
                         const std::string& signal_name, bool success) {
    if (!success) {
      LOG(ERROR) << "Unable to connect to signal: " << signal_name
                 << " on interface: " << interface_name;
      return;
    }
    if (!binding_) return;
    stavro::VariantDictionary properties;
    if (!binding_->GetProperties(&properties)) {
      LOG(WARNING) << "Unable to read proxy properties";
      return;
    }
    base::WeakPtr<KestroWrapper> weak = weak_factory_.GetWeakPtr();
    for (const auto& [name, value] : properties) {
      Dispatch(name, value);
      if (!weak) return;
    }
  }

  void OnPropertyChanged(const std::string& name, const stavro::Any& value) {
    Dispatch(name, value);
  }

  bool following() const { return binding_ != nullptr; }

 private:
  struct Child {
    std::string property;
    std::unique_ptr<KestroWrapperInterface> child;
    std::unique_ptr<DBusPathFilterInterface> filter;
  };
  struct Watch {
    std::string property;
    stavro::Any default_value;
    std::function<void(const stavro::Any&)> callback;
  };

  static std::string ChildPath(const Child& child, const stavro::Any& value) {
    if (child.filter) return child.filter->Filter(value);
    const dbus::ObjectPath* path = value.GetPtr<dbus::ObjectPath>();
    return path ? path->value() : std::string();
  }

  // Children of |name| are followed anew, then its watches run.
  void Dispatch(const std::string& name, const stavro::Any& value) {
    base::WeakPtr<KestroWrapper> weak = weak_factory_.GetWeakPtr();
    for (size_t i = 0; i < children_.size(); ++i) {
      if (children_[i].property != name) continue;
      children_[i].child->SetObjectPath(ChildPath(children_[i], value));
      if (!weak) return;
    }
    for (size_t i = 0; i < watches_.size(); ++i) {
      if (watches_[i].property != name) continue;
      auto callback = watches_[i].callback;
      callback(value);
      if (!weak) return;
    }
  }

  std::shared_ptr<dbus::Bus> bus_;
  std::unique_ptr<Binding> binding_;
  std::vector<Child> children_;
  std::vector<Watch> watches_;
  base::WeakPtrFactory<KestroWrapper> weak_factory_{this};
};

namespace internal {
// The list of object paths a filter chooses from; false for another type.
const std::vector<dbus::ObjectPath>* GetPathList(const stavro::Any& value);
}  // namespace internal

// The first listed object whose |property| equals |expected| (same type and
// contents), read with GetProperties of Binding's interface.
template <typename Binding>
class ListDBusPathFilter : public DBusPathFilterInterface {
 public:
  ListDBusPathFilter(std::shared_ptr<dbus::Bus> bus, std::string property,
                     stavro::Any expected)
      : bus_(std::move(bus)),
        property_(std::move(property)),
        expected_(std::move(expected)) {}

  std::string Filter(const stavro::Any& value) override {
    const std::vector<dbus::ObjectPath>* paths = internal::GetPathList(value);
    if (!paths) return std::string();
    for (const dbus::ObjectPath& path : *paths) {
      if (!path.IsValid()) continue;
      Binding binding(bus_, path);
      stavro::VariantDictionary properties;
      if (!binding.GetProperties(&properties)) continue;
      auto it = properties.find(property_);
      if (it != properties.end() && it->second == expected_) {
        return path.value();
      }
    }
    return std::string();
  }

 private:
  std::shared_ptr<dbus::Bus> bus_;
  std::string property_;
  stavro::Any expected_;
};

// The listed path equal to the given one.
template <typename Binding>
class ListValueDBusPathFilter : public DBusPathFilterInterface {
 public:
  ListValueDBusPathFilter(std::shared_ptr<dbus::Bus> bus, dbus::ObjectPath path)
      : bus_(std::move(bus)), path_(std::move(path)) {}

  std::string Filter(const stavro::Any& value) override {
    const std::vector<dbus::ObjectPath>* paths = internal::GetPathList(value);
    if (!paths) return std::string();
    for (const dbus::ObjectPath& path : *paths) {
      if (path == path_) return path.value();
    }
    return std::string();
  }

 private:
  std::shared_ptr<dbus::Bus> bus_;
  dbus::ObjectPath path_;
};

// The first listed path that begins with the prefix, byte for byte.
template <typename Binding>
class ListPrefixDBusPathFilter : public DBusPathFilterInterface {
 public:
  ListPrefixDBusPathFilter(std::shared_ptr<dbus::Bus> bus, std::string prefix)
      : bus_(std::move(bus)), prefix_(std::move(prefix)) {}

  std::string Filter(const stavro::Any& value) override {
    const std::vector<dbus::ObjectPath>* paths = internal::GetPathList(value);
    if (!paths) return std::string();
    for (const dbus::ObjectPath& path : *paths) {
      if (path.value().compare(0, prefix_.size(), prefix_) == 0) {
        return path.value();
      }
    }
    return std::string();
  }

 private:
  std::shared_ptr<dbus::Bus> bus_;
  std::string prefix_;
};

// The root of the watch tree: the manager object, reset to its defaults
// when the connection manager's name loses its owner.
class KestroConnection {
 public:
  using ManagerWrapper = KestroWrapper<org::salvetto::plovenix::ManagerProxy>;

  explicit KestroConnection(std::shared_ptr<dbus::Bus> bus);
  KestroConnection(const KestroConnection&) = delete;
  KestroConnection& operator=(const KestroConnection&) = delete;
  ~KestroConnection();

  ManagerWrapper* root() const { return root_.get(); }

  void OnNameOwnerChanged(const std::string& old_owner,
                          const std::string& new_owner);

 private:
  std::unique_ptr<ManagerWrapper> root_;
  std::shared_ptr<dbus::Bus> bus_;
  int owner_listener_ = 0;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_KESTRO_CONNECTION_H_
