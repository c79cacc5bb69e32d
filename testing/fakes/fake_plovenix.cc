#include "testing/fakes/fake_plovenix.h"

#include <utility>
#include <vector>

#include "platform/base/logging.h"
#include "platform/dbus/exported_object.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/dbus/data_serialization.h"

namespace aptest {

namespace {

constexpr char kManagerInterface[] = "org.salvetto.plovenix.Manager";
constexpr char kDeviceInterface[] = "org.salvetto.plovenix.Device";
constexpr char kServiceInterface[] = "org.salvetto.plovenix.Service";

const char* const kControlMethods[] = {
    "AddObject",           "RemoveObject", "SetProperty", "RemoveProperty",
    "EmitPropertyChanged", "ReleaseName",  "AcquireName",
};

std::unique_ptr<dbus::Response> InvalidArgs(dbus::MethodCall* call) {
  return dbus::ErrorResponse::FromMethodCall(
      call, "org.freedesktop.DBus.Error.InvalidArgs", "Invalid arguments");
}

}  // namespace

struct FakePlovenix::Object {
  std::string interface;
  // Each value is a message holding one variant.
  std::map<std::string, std::unique_ptr<dbus::Response>> properties;
};

FakePlovenix::FakePlovenix(FakeHost* host) : Fake(host) {}

FakePlovenix::~FakePlovenix() = default;

bool FakePlovenix::Start(dbus::Bus* bus) {
  bus_ = bus;
  dbus::ExportedObject* control =
      bus->GetExportedObject(dbus::ObjectPath(kControlPath));
  for (const char* method : kControlMethods) {
    if (!control->ExportMethodAndBlock(
            kControlInterface, method,
            [this](dbus::MethodCall* call,
                   dbus::ExportedObject::ResponseSender sender) {
              HandleControl(call, std::move(sender));
            })) {
      return false;
    }
  }
  return AddObject("/", kManagerInterface) &&
         bus->RequestOwnershipAndBlock(kService);
}

bool FakePlovenix::AddObject(const std::string& path,
                             const std::string& interface) {
  auto it = objects_.find(path);
  if (it != objects_.end()) {
    if (it->second->interface == interface) {
      it->second->properties.clear();
      return true;
    }
    bus_->UnregisterExportedObject(dbus::ObjectPath(path));
    objects_.erase(it);
  }
  dbus::ExportedObject* object =
      bus_->GetExportedObject(dbus::ObjectPath(path));
  auto bind = [this, path](void (FakePlovenix::*handler)(
                  const std::string&, dbus::MethodCall*,
                  dbus::ExportedObject::ResponseSender)) {
    return [this, path, handler](dbus::MethodCall* call,
                                 dbus::ExportedObject::ResponseSender sender) {
      (this->*handler)(path, call, std::move(sender));
    };
  };
  if (!object->ExportMethodAndBlock(interface, "GetProperties",
                                    bind(&FakePlovenix::HandleGetProperties)) ||
      !object->ExportMethodAndBlock(interface, "SetProperty",
                                    bind(&FakePlovenix::HandleSetProperty)) ||
      !object->ExportMethodAndBlock(interface, "ClearProperty",
                                    bind(&FakePlovenix::HandleClearProperty))) {
    bus_->UnregisterExportedObject(dbus::ObjectPath(path));
    return false;
  }
  std::vector<std::pair<const char*, decltype(&FakePlovenix::HandleCall)>>
      extra;
  if (interface == kManagerInterface) {
    extra = {{"ClaimInterface", &FakePlovenix::HandleClaimOrRelease},
             {"ReleaseInterface", &FakePlovenix::HandleClaimOrRelease}};
  } else if (interface == kServiceInterface) {
    extra = {{"SetProperties", &FakePlovenix::HandleSetProperties},
             {"Connect", &FakePlovenix::HandleCall},
             {"Disconnect", &FakePlovenix::HandleCall}};
  }
  for (const auto& [method, handler] : extra) {
    if (!object->ExportMethodAndBlock(interface, method, bind(handler))) {
      bus_->UnregisterExportedObject(dbus::ObjectPath(path));
      return false;
    }
  }
  auto added = std::make_unique<Object>();
  added->interface = interface;
  objects_[path] = std::move(added);
  return true;
}

void FakePlovenix::EmitPropertyChanged(const std::string& path,
                                       const std::string& name) {
  auto object = objects_.find(path);
  if (object == objects_.end()) return;
  auto property = object->second->properties.find(name);
  if (property == object->second->properties.end()) return;
  dbus::Signal signal(object->second->interface, "PropertyChanged");
  dbus::MessageWriter writer(&signal);
  writer.AppendString(name);
  dbus::MessageReader reader(property->second.get());
  writer.AppendCopyOf(&reader);
  bus_->GetExportedObject(dbus::ObjectPath(path))->SendSignal(&signal);
}

void FakePlovenix::HandleGetProperties(
    const std::string& path, dbus::MethodCall* call,
    dbus::ExportedObject::ResponseSender sender) {
  Answer(
      call, std::move(sender), "GetProperties", path,
      [this, path](dbus::MethodCall* c) {
        std::unique_ptr<dbus::Response> response =
            dbus::Response::FromMethodCall(c);
        dbus::MessageWriter writer(response.get());
        if (GetValue("GetPropertiesReply:" + path, "") == "not-a-dictionary") {
          writer.AppendInt32(1);
          return response;
        }
        dbus::MessageWriter array(nullptr);
        writer.OpenArray("{sv}", &array);
        auto object = objects_.find(path);
        if (object != objects_.end()) {
          for (const auto& [name, value] : object->second->properties) {
            dbus::MessageWriter entry(nullptr);
            array.OpenDictEntry(&entry);
            entry.AppendString(name);
            dbus::MessageReader reader(value.get());
            entry.AppendCopyOf(&reader);
            array.CloseContainer(&entry);
          }
        }
        writer.CloseContainer(&array);
        return response;
      });
}

void FakePlovenix::HandleSetProperty(
    const std::string& path, dbus::MethodCall* call,
    dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string name;
  if (!reader.PopString(&name) ||
      reader.GetDataType() != dbus::Message::VARIANT) {
    sender(InvalidArgs(call));
    return;
  }
  Record("SetProperty " + path + " " + name);
  auto value = dbus::Response::CreateEmpty();
  dbus::MessageWriter writer(value.get());
  writer.AppendCopyOf(&reader);
  Answer(call, std::move(sender), "SetProperty", name,
         [this, path, name,
          value = std::shared_ptr<dbus::Response>(std::move(value))](
             dbus::MethodCall* c) {
           auto object = objects_.find(path);
           if (object != objects_.end()) {
             auto copy = dbus::Response::CreateEmpty();
             dbus::MessageWriter writer(copy.get());
             dbus::MessageReader reader(value.get());
             writer.AppendCopyOf(&reader);
             object->second->properties[name] = std::move(copy);
             EmitPropertyChanged(path, name);
             if (object->second->interface == kDeviceInterface &&
                 name == "Ethernet.PPPoE") {
               dbus::MessageReader reader(value.get());
               bool enabled = false;
               if (stavro::dbus_utils::PopVariantValueFromReader(&reader,
                                                                 &enabled) &&
                   enabled) {
                 SwitchToPPPoEService(path);
               }
             }
           }
           return dbus::Response::FromMethodCall(c);
         });
}

void FakePlovenix::HandleClearProperty(
    const std::string& path, dbus::MethodCall* call,
    dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string name;
  if (!reader.PopString(&name)) {
    sender(InvalidArgs(call));
    return;
  }
  Record("ClearProperty " + path + " " + name);
  Answer(call, std::move(sender), "ClearProperty", name,
         [this, path, name](dbus::MethodCall* c) {
           auto object = objects_.find(path);
           if (object != objects_.end()) {
             object->second->properties.erase(name);
           }
           return dbus::Response::FromMethodCall(c);
         });
}

void FakePlovenix::SwitchToPPPoEService(const std::string& device_path) {
  const std::string replacement = GetValue("PPPoEService", "");
  if (replacement.empty()) return;
  auto manager = objects_.find("/");
  if (manager == objects_.end()) return;
  auto list = manager->second->properties.find("ServiceCompleteList");
  std::vector<dbus::ObjectPath> services;
  if (list != manager->second->properties.end()) {
    dbus::MessageReader reader(list->second.get());
    stavro::dbus_utils::PopVariantValueFromReader(&reader, &services);
  }
  // The device's own services leave the list; the PPPoE one comes first.
  std::vector<dbus::ObjectPath> updated;
  if (replacement != "none") updated.emplace_back(replacement);
  for (const dbus::ObjectPath& service : services) {
    auto object = objects_.find(service.value());
    bool on_device = false;
    if (object != objects_.end()) {
      auto device = object->second->properties.find("Device");
      dbus::ObjectPath device_value;
      if (device != object->second->properties.end()) {
        dbus::MessageReader reader(device->second.get());
        on_device = stavro::dbus_utils::PopVariantValueFromReader(
                        &reader, &device_value) &&
                    device_value.value() == device_path;
      }
    }
    if (!on_device && service.value() != replacement) {
      updated.push_back(service);
    }
  }
  auto value = dbus::Response::CreateEmpty();
  dbus::MessageWriter writer(value.get());
  stavro::dbus_utils::AppendValueToWriterAsVariant(&writer, updated);
  manager->second->properties["ServiceCompleteList"] = std::move(value);
  EmitPropertyChanged("/", "ServiceCompleteList");
}

void FakePlovenix::HandleClaimOrRelease(
    const std::string& path, dbus::MethodCall* call,
    dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string claimer, interface;
  if (!reader.PopString(&claimer) || !reader.PopString(&interface)) {
    sender(InvalidArgs(call));
    return;
  }
  const std::string method = call->GetMember();
  Record(method + " " + path + " " + claimer + " " + interface);
  Answer(call, std::move(sender), method, interface,
         [](dbus::MethodCall* c) { return dbus::Response::FromMethodCall(c); });
}

void FakePlovenix::HandleSetProperties(
    const std::string& path, dbus::MethodCall* call,
    dbus::ExportedObject::ResponseSender sender) {
  dbus::MessageReader reader(call);
  if (reader.GetDataSignature() != "a{sv}") {
    sender(InvalidArgs(call));
    return;
  }
  // Each value alone in a message, as the object stores its properties.
  std::vector<std::pair<std::string, std::shared_ptr<dbus::Response>>> values;
  dbus::MessageReader array(nullptr);
  reader.PopArray(&array);
  while (array.HasMoreData()) {
    dbus::MessageReader entry(nullptr);
    std::string name;
    if (!array.PopDictEntry(&entry) || !entry.PopString(&name)) {
      sender(InvalidArgs(call));
      return;
    }
    auto value = dbus::Response::CreateEmpty();
    dbus::MessageWriter writer(value.get());
    writer.AppendCopyOf(&entry);
    values.emplace_back(name, std::move(value));
  }
  std::string line = "SetProperties " + path;
  for (const auto& [name, value] : values) line += " " + name;
  Record(line);
  Answer(call, std::move(sender), "SetProperties", path,
         [this, path, values](dbus::MethodCall* c) {
           auto object = objects_.find(path);
           if (object != objects_.end()) {
             for (const auto& [name, value] : values) {
               auto copy = dbus::Response::CreateEmpty();
               dbus::MessageWriter writer(copy.get());
               dbus::MessageReader reader(value.get());
               writer.AppendCopyOf(&reader);
               object->second->properties[name] = std::move(copy);
               EmitPropertyChanged(path, name);
             }
           }
           return dbus::Response::FromMethodCall(c);
         });
}

void FakePlovenix::HandleCall(const std::string& path, dbus::MethodCall* call,
                              dbus::ExportedObject::ResponseSender sender) {
  const std::string method = call->GetMember();
  Record(method + " " + path);
  Answer(call, std::move(sender), method, path,
         [](dbus::MethodCall* c) { return dbus::Response::FromMethodCall(c); });
}

void FakePlovenix::HandleControl(dbus::MethodCall* call,
                                 dbus::ExportedObject::ResponseSender sender) {
  std::string method = call->GetMember();
  dbus::MessageReader reader(call);
  if (method == "ReleaseName") {
    bus_->ReleaseOwnership(kService);
    sender(dbus::Response::FromMethodCall(call));
    return;
  }
  if (method == "AcquireName") {
    if (!bus_->RequestOwnershipAndBlock(kService)) {
      sender(dbus::ErrorResponse::FromMethodCall(
          call, "org.freedesktop.DBus.Error.Failed", "Name not acquired"));
      return;
    }
    // A connection manager that starts announces its state.
    auto manager = objects_.find("/");
    if (manager != objects_.end()) {
      std::vector<std::string> names;
      for (const auto& [name, value] : manager->second->properties) {
        names.push_back(name);
      }
      for (const std::string& name : names) EmitPropertyChanged("/", name);
    }
    sender(dbus::Response::FromMethodCall(call));
    return;
  }
  dbus::ObjectPath path;
  if (!reader.PopObjectPath(&path)) {
    sender(InvalidArgs(call));
    return;
  }
  if (method == "AddObject") {
    std::string interface;
    if (!reader.PopString(&interface) || !AddObject(path.value(), interface)) {
      sender(InvalidArgs(call));
      return;
    }
  } else if (method == "RemoveObject") {
    objects_.erase(path.value());
    bus_->UnregisterExportedObject(path);
  } else if (method == "SetProperty" || method == "RemoveProperty") {
    auto object = objects_.find(path.value());
    std::string name;
    if (object == objects_.end() || !reader.PopString(&name)) {
      sender(InvalidArgs(call));
      return;
    }
    if (method == "RemoveProperty") {
      object->second->properties.erase(name);
    } else {
      bool emit = false;
      if (reader.GetDataType() != dbus::Message::VARIANT) {
        sender(InvalidArgs(call));
        return;
      }
      auto value = dbus::Response::CreateEmpty();
      dbus::MessageWriter writer(value.get());
      writer.AppendCopyOf(&reader);
      reader.PopBool(&emit);
      object->second->properties[name] = std::move(value);
      if (emit) EmitPropertyChanged(path.value(), name);
    }
  } else if (method == "EmitPropertyChanged") {
    auto object = objects_.find(path.value());
    if (object == objects_.end()) {
      sender(InvalidArgs(call));
      return;
    }
    dbus::Signal signal(object->second->interface, "PropertyChanged");
    dbus::MessageWriter writer(&signal);
    while (writer.AppendCopyOf(&reader)) {
    }
    bus_->GetExportedObject(path)->SendSignal(&signal);
  }
  sender(dbus::Response::FromMethodCall(call));
}

bool PlovenixControl::Call(
    const std::string& method,
    const std::function<void(dbus::MessageWriter*)>& write) {
  dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
      kFakesService, dbus::ObjectPath(FakePlovenix::kControlPath));
  dbus::MethodCall call(*proxy, FakePlovenix::kControlInterface, method);
  dbus::MessageWriter writer(&call);
  if (write) write(&writer);
  return proxy->CallMethodAndBlock(
             &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT) != nullptr;
}

bool PlovenixControl::AddObject(const std::string& path,
                                const std::string& interface) {
  return Call("AddObject", [&](dbus::MessageWriter* writer) {
    writer->AppendObjectPath(dbus::ObjectPath(path));
    writer->AppendString(interface);
  });
}

bool PlovenixControl::RemoveObject(const std::string& path) {
  return Call("RemoveObject", [&](dbus::MessageWriter* writer) {
    writer->AppendObjectPath(dbus::ObjectPath(path));
  });
}

bool PlovenixControl::SetProperty(const std::string& path,
                                  const std::string& name,
                                  const stavro::Any& value, bool emit) {
  return SetRawProperty(
      path, name,
      [&](dbus::MessageWriter* writer) {
        stavro::dbus_utils::AppendValueToWriter(writer, value);
      },
      emit);
}

bool PlovenixControl::AddWan(const std::string& address,
                             const std::string& gateway) {
  const dbus::ObjectPath device("/device/wan0"), service("/service/wan"),
      ip_config("/ipconfig/wan");
  return AddObject(device.value(), "org.salvetto.plovenix.Device") &&
         AddObject(service.value(), "org.salvetto.plovenix.Service") &&
         AddObject(ip_config.value(), "org.salvetto.plovenix.IPConfig") &&
         SetProperty(device.value(), "Ethernet.LinkUp", true, false) &&
         SetProperty(device.value(), "Interface", std::string("wan0"), false) &&
         SetProperty(service.value(), "Device", device, false) &&
         SetProperty(service.value(), "IPConfig", ip_config, false) &&
         SetProperty(service.value(), "State", std::string("online"), false) &&
         SetProperty(ip_config.value(), "Method", std::string("dhcp"), false) &&
         SetProperty(ip_config.value(), "Address", address, false) &&
         SetProperty(ip_config.value(), "Gateway", gateway, false) &&
         SetProperty("/", "Services", std::vector<dbus::ObjectPath>{service},
                     false) &&
         SetProperty("/", "ServiceCompleteList",
                     std::vector<dbus::ObjectPath>{service}, false) &&
         SetProperty("/", "Devices", std::vector<dbus::ObjectPath>{device},
                     false) &&
         SetProperty("/", "ConnectionState", std::string("online"), false);
}

PlovenixControl::Dhcpv6Lease PlovenixControl::MakeDhcpv6Lease(
    const std::string& address, int length, int valid_seconds,
    int preferred_seconds) {
  return {{"Address", address},
          {"Length", std::to_string(length)},
          {"LeaseDurationSeconds", std::to_string(valid_seconds)},
          {"PreferredLeaseDurationSeconds", std::to_string(preferred_seconds)}};
}

bool PlovenixControl::AddDhcpv6() {
  const dbus::ObjectPath device("/device/wan0"), ipv4("/ipconfig/wan"),
      ipv6(kDhcpv6Path);
  return AddObject(ipv6.value(), "org.salvetto.plovenix.IPConfig") &&
         SetProperty(ipv6.value(), "Method", std::string("dhcp6"), false) &&
         SetProperty(device.value(), "IPConfigs",
                     std::vector<dbus::ObjectPath>{ipv4, ipv6}, false);
}

bool PlovenixControl::SetDhcpv6DelegatedPrefixes(const Dhcpv6Leases& leases) {
  return SetProperty(kDhcpv6Path, "Dhcpv6DelegatedPrefixes", leases, true);
}

bool PlovenixControl::SetDhcpv6Addresses(const Dhcpv6Leases& leases) {
  return SetProperty(kDhcpv6Path, "Dhcpv6Addresses", leases, true);
}

bool PlovenixControl::SetRawProperty(
    const std::string& path, const std::string& name,
    const std::function<void(dbus::MessageWriter*)>& write_variant, bool emit) {
  return Call("SetProperty", [&](dbus::MessageWriter* writer) {
    writer->AppendObjectPath(dbus::ObjectPath(path));
    writer->AppendString(name);
    write_variant(writer);
    writer->AppendBool(emit);
  });
}

bool PlovenixControl::RemoveProperty(const std::string& path,
                                     const std::string& name) {
  return Call("RemoveProperty", [&](dbus::MessageWriter* writer) {
    writer->AppendObjectPath(dbus::ObjectPath(path));
    writer->AppendString(name);
  });
}

bool PlovenixControl::EmitRawPropertyChanged(
    const std::string& path,
    const std::function<void(dbus::MessageWriter*)>& write_arguments) {
  return Call("EmitPropertyChanged", [&](dbus::MessageWriter* writer) {
    writer->AppendObjectPath(dbus::ObjectPath(path));
    write_arguments(writer);
  });
}

bool PlovenixControl::ReleaseName() { return Call("ReleaseName", nullptr); }

bool PlovenixControl::AcquireName() { return Call("AcquireName", nullptr); }

}  // namespace aptest
