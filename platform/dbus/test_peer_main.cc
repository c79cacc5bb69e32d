// dbus_test_peer: the service side of the bus tests, in its own process.
//   Echo(...) -> the same arguments      AsyncEcho(...) -> the same, later
//   Fail() -> error kFailedError         NoReply() -> never answers
//   ReadFd(h) -> s, what the descriptor holds until end of file
//   SetBlob(ay): sets the read-only property "Blob" (ay)
//   EmitPing(s): sends the signal Ping(s)
//   AddItem(s) / RemoveItem(s): object-manager items with property "Name"
// kLatePath answers the property interface itself: Get and GetAll of
// kInterface first raise Count and announce it, then answer with the value
// from before (Label is "read"); SetCount(u count, b late) there sets Count
// without announcing it and whether the next answers come late.
// One item, "before", exists from the start. The service name is taken
// last, once everything is exported.

#include <unistd.h>

#include <map>
#include <memory>

#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/exported_object.h"
#include "platform/dbus/exported_object_manager.h"
#include "platform/dbus/exported_property_set.h"
#include "platform/dbus/property.h"
#include "platform/dbus/test_peer.h"
#include "platform/dbus/values.h"

namespace {

using dbus::ExportedObject;
using dbus::MethodCall;
using dbus::Response;
using namespace dbus_test_peer;

using Sender = ExportedObject::ResponseSender;

std::unique_ptr<Response> EchoOf(MethodCall* call) {
  std::unique_ptr<Response> response = Response::FromMethodCall(call);
  dbus::MessageReader reader(call);
  dbus::MessageWriter writer(response.get());
  while (reader.HasMoreData()) writer.AppendCopyOf(&reader);
  return response;
}

struct Item {
  explicit Item(ExportedObject* object) : properties(object) {}
  dbus::ExportedPropertySet properties;
  dbus::ExportedValueProperty<std::string> name;
};

class Peer {
 public:
  explicit Peer(dbus::Bus* bus)
      : bus_(bus),
        object_(bus->GetExportedObject(dbus::ObjectPath(kPath))),
        properties_(object_),
        manager_(bus, dbus::ObjectPath(kManagerPath)) {}

  bool Start() {
    properties_.RegisterProperty(kInterface, "Blob", &blob_);
    bool ok =
        properties_.ExportAndBlock() && manager_.RegisterAndBlock() &&
        Export("Echo",
               [](MethodCall* call, Sender send) { send(EchoOf(call)); }) &&
        Export("AsyncEcho",
               [](MethodCall* call, Sender send) {
                 auto response =
                     std::make_shared<std::unique_ptr<Response>>(EchoOf(call));
                 base::MessageLoop::current()->PostDelayedTask(
                     [response, send]() { send(std::move(*response)); },
                     base::TimeDelta::Milliseconds(5));
               }) &&
        Export("Fail",
               [](MethodCall* call, Sender send) {
                 send(dbus::ErrorResponse::FromMethodCall(call, kFailedError,
                                                          kFailedMessage));
               }) &&
        Export("NoReply", [](MethodCall*, Sender) {}) &&
        Export("ReadFd",
               [](MethodCall* call, Sender send) {
                 dbus::MessageReader reader(call);
                 dbus::FileDescriptor fd;
                 if (!reader.PopFileDescriptor(&fd)) {
                   send(nullptr);
                   return;
                 }
                 std::string contents;
                 char buffer[256];
                 ssize_t n;
                 while ((n = read(fd.get(), buffer, sizeof(buffer))) > 0) {
                   contents.append(buffer, n);
                 }
                 std::unique_ptr<Response> response =
                     Response::FromMethodCall(call);
                 dbus::MessageWriter(response.get()).AppendString(contents);
                 send(std::move(response));
               }) &&
        Export("SetBlob",
               [this](MethodCall* call, Sender send) {
                 std::vector<uint8_t> bytes;
                 dbus::MessageReader(call).PopArrayOfBytesAsVector(&bytes);
                 blob_.SetValue(bytes);
                 send(Response::FromMethodCall(call));
               }) &&
        Export("EmitPing",
               [this](MethodCall* call, Sender send) {
                 std::string text;
                 dbus::MessageReader(call).PopString(&text);
                 dbus::Signal signal(kInterface, "Ping");
                 dbus::MessageWriter(&signal).AppendString(text);
                 object_->SendSignal(&signal);
                 send(Response::FromMethodCall(call));
               }) &&
        Export("AddItem",
               [this](MethodCall* call, Sender send) {
                 std::string name;
                 dbus::MessageReader(call).PopString(&name);
                 AddItem(name);
                 send(Response::FromMethodCall(call));
               }) &&
        Export("RemoveItem", [this](MethodCall* call, Sender send) {
          std::string name;
          dbus::MessageReader(call).PopString(&name);
          RemoveItem(name);
          send(Response::FromMethodCall(call));
        });
    if (!ok || !ExportLateObject()) return false;
    AddItem("before");
    return bus_->RequestOwnershipAndBlock(kService);
  }

 private:
  bool Export(const char* method, ExportedObject::MethodCallCallback handler) {
    return object_->ExportMethodAndBlock(kInterface, method,
                                         std::move(handler));
  }

  bool ExportLateObject() {
    ExportedObject* late = bus_->GetExportedObject(dbus::ObjectPath(kLatePath));
    auto answer = [this, late](MethodCall* call, Sender send, bool all) {
      const uint32_t before = late_count_;
      if (late_) {
        ++late_count_;
        dbus::Signal signal(dbus::kPropertiesInterface,
                            dbus::kPropertiesChanged);
        dbus::MessageWriter writer(&signal);
        writer.AppendString(kInterface);
        dbus::MessageWriter changed(nullptr);
        writer.OpenArray("{sv}", &changed);
        dbus::MessageWriter entry(nullptr);
        changed.OpenDictEntry(&entry);
        entry.AppendString("Count");
        dbus::AppendVariant(&entry, late_count_);
        changed.CloseContainer(&entry);
        writer.CloseContainer(&changed);
        writer.AppendArrayOfStrings({});
        late->SendSignal(&signal);
      }
      std::unique_ptr<Response> response = Response::FromMethodCall(call);
      dbus::MessageWriter writer(response.get());
      if (!all) {
        dbus::AppendVariant(&writer, before);
      } else {
        dbus::MessageWriter values(nullptr);
        writer.OpenArray("{sv}", &values);
        for (const char* name : {"Count", "Label"}) {
          dbus::MessageWriter entry(nullptr);
          values.OpenDictEntry(&entry);
          entry.AppendString(name);
          if (name[0] == 'C') {
            dbus::AppendVariant(&entry, before);
          } else {
            dbus::AppendVariant(&entry, std::string("read"));
          }
          values.CloseContainer(&entry);
        }
        writer.CloseContainer(&values);
      }
      send(std::move(response));
    };
    return late->ExportMethodAndBlock(dbus::kPropertiesInterface,
                                      dbus::kPropertiesGetAll,
                                      [answer](MethodCall* call, Sender send) {
                                        answer(call, std::move(send), true);
                                      }) &&
           late->ExportMethodAndBlock(dbus::kPropertiesInterface,
                                      dbus::kPropertiesGet,
                                      [answer](MethodCall* call, Sender send) {
                                        answer(call, std::move(send), false);
                                      }) &&
           late->ExportMethodAndBlock(kInterface, "SetCount",
                                      [this](MethodCall* call, Sender send) {
                                        dbus::MessageReader reader(call);
                                        reader.PopUint32(&late_count_);
                                        reader.PopBool(&late_);
                                        send(Response::FromMethodCall(call));
                                      });
  }

  void AddItem(const std::string& name) {
    dbus::ObjectPath path(kItemPathPrefix + name);
    auto item = std::make_unique<Item>(bus_->GetExportedObject(path));
    item->name.SetValue(name);
    item->properties.RegisterProperty(kItemInterface, "Name", &item->name);
    item->properties.ExportAndBlock();
    Item* raw = item.get();
    items_[name] = std::move(item);
    manager_.ClaimInterface(
        path, kItemInterface, [raw](dbus::MessageWriter* writer) {
          raw->properties.AppendPropertiesToArrayWriter(kItemInterface, writer);
        });
  }

  void RemoveItem(const std::string& name) {
    dbus::ObjectPath path(kItemPathPrefix + name);
    manager_.ReleaseInterface(path, kItemInterface);
    items_.erase(name);
    bus_->UnregisterExportedObject(path);
  }

  dbus::Bus* bus_;
  ExportedObject* object_;
  dbus::ExportedPropertySet properties_;
  dbus::ExportedValueProperty<std::vector<uint8_t>> blob_;
  dbus::ExportedObjectManager manager_;
  std::map<std::string, std::unique_ptr<Item>> items_;
  uint32_t late_count_ = 1;
  bool late_ = true;
};

}  // namespace

int main() {
  base::MessageLoop loop;
  dbus::Bus bus;
  if (!bus.Connect()) return 1;
  Peer peer(&bus);
  if (!peer.Start()) return 1;
  bus.SetDisconnectedCallback([&loop]() { loop.Quit(); });
  loop.Run();
  return 0;
}
