#include "testing/fakes_client.h"

#include <stdlib.h>

#include "platform/base/filesystem_root.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/scoped_dbus_error.h"
#include "platform/kestro/netlink_socket.h"
#include "platform/kestro/nl80211_message.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/fakes/fake.h"
#include "testing/fakes/fake_nl80211.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/run_loop.h"

namespace aptest {

std::string FakesProgramPath() { return AP_FAKES_PATH; }

namespace {

void AddTexts(const stavro::Any& value, std::vector<std::string>* texts) {
  if (auto* text = value.GetPtr<std::string>()) {
    texts->push_back(*text);
  } else if (auto* list = value.GetPtr<std::vector<std::string>>()) {
    texts->insert(texts->end(), list->begin(), list->end());
  } else if (auto* dictionary = value.GetPtr<stavro::VariantDictionary>()) {
    for (const auto& [key, entry] : *dictionary) {
      texts->push_back(key);
      AddTexts(entry, texts);
    }
  } else if (auto* dictionaries =
                 value.GetPtr<std::vector<stavro::VariantDictionary>>()) {
    for (const stavro::VariantDictionary& dictionary : *dictionaries) {
      for (const auto& [key, entry] : dictionary) {
        texts->push_back(key);
        AddTexts(entry, texts);
      }
    }
  } else if (auto* values = value.GetPtr<std::vector<stavro::Any>>()) {
    for (const stavro::Any& entry : *values) AddTexts(entry, texts);
  }
}

// The process id of |service|'s owner; 0 while it has none.
uint32_t OwnerPid(dbus::Bus* bus, const std::string& service) {
  dbus::MethodCall call("org.freedesktop.DBus",
                        dbus::ObjectPath("/org/freedesktop/DBus"),
                        "org.freedesktop.DBus", "GetConnectionUnixProcessID");
  dbus::MessageWriter(&call).AppendString(service);
  dbus::ScopedDBusError error;
  std::unique_ptr<dbus::Response> response = bus->SendWithReplyAndBlock(
      &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT, &error);
  uint32_t pid = 0;
  if (response) dbus::MessageReader(response.get()).PopUint32(&pid);
  return pid;
}

}  // namespace

std::string FakeNl80211SocketPath() {
  return base::RootedPath(FakeNl80211::kSocketPath).string();
}

void UseFakeNl80211(bool use) {
  if (use) {
    setenv(kestro::NetlinkSocket::kFakeKernelEnvironment,
           FakeNl80211SocketPath().c_str(), 1);
  } else {
    unsetenv(kestro::NetlinkSocket::kFakeKernelEnvironment);
  }
}

std::vector<std::string> CollectTexts(const stavro::Any& value) {
  std::vector<std::string> texts;
  AddTexts(value, &texts);
  return texts;
}

bool StartFakes(ChildProcess* process, dbus::Bus* bus,
                const std::vector<std::string>& fakes,
                const std::string& control_service) {
  std::string list;
  for (const std::string& fake : fakes) {
    list += (list.empty() ? "" : ",") + fake;
  }
  const std::string service =
      control_service.empty() ? kFakesService : control_service;
  if (!process->Start({FakesProgramPath(), "--fakes=" + list,
                       "--control_service=" + service})) {
    return false;
  }
  // Served once this very process owns the control name: a program started
  // again on the same bus is not mistaken for the one before, whose name
  // the bus may not have dropped yet.
  bool available = false;
  RunLoopUntil([&]() {
    available = OwnerPid(bus, service) == static_cast<uint32_t>(process->pid());
    return available || !process->IsRunning();
  });
  return available;
}

bool FakesClient::Call(const std::string& method,
                       const std::vector<std::string>& args,
                       std::vector<std::string>* result) {
  dbus::ObjectProxy* proxy =
      bus_->GetObjectProxy(kFakesService, dbus::ObjectPath(kFakesPath));
  dbus::MethodCall call(*proxy, kFakesInterface, method);
  dbus::MessageWriter writer(&call);
  for (const std::string& arg : args) writer.AppendString(arg);
  std::unique_ptr<dbus::Response> response =
      proxy->CallMethodAndBlock(&call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
  if (!response) return false;
  if (result) {
    dbus::MessageReader reader(response.get());
    return reader.PopArrayOfStrings(result);
  }
  return true;
}

std::vector<std::string> FakesClient::GetRecord(const std::string& fake) {
  std::vector<std::string> lines;
  Call("GetRecord", {fake}, &lines);
  return lines;
}

std::vector<stavro::Any> FakesClient::GetRecordedValues(
    const std::string& fake) {
  dbus::ObjectProxy* proxy =
      bus_->GetObjectProxy(kFakesService, dbus::ObjectPath(kFakesPath));
  dbus::MethodCall call(*proxy, kFakesInterface, "GetRecordedValues");
  dbus::MessageWriter(&call).AppendString(fake);
  std::unique_ptr<dbus::Response> response =
      proxy->CallMethodAndBlock(&call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
  std::vector<stavro::Any> values;
  if (response) {
    dbus::MessageReader reader(response.get());
    stavro::dbus_utils::PopValueFromReader(&reader, &values);
  }
  return values;
}

bool FakesClient::CallFakeMethod(const std::string& path,
                                 const std::string& interface,
                                 const std::string& method,
                                 const std::vector<std::string>& args) {
  dbus::ObjectProxy* proxy =
      bus_->GetObjectProxy(kFakesService, dbus::ObjectPath(path));
  dbus::MethodCall call(*proxy, interface, method);
  dbus::MessageWriter writer(&call);
  for (const std::string& arg : args) writer.AppendString(arg);
  return proxy->CallMethodAndBlock(
             &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT) != nullptr;
}

bool FakesClient::AddTessalyCommand(
    const std::string& id, const std::string& name, const std::string& state,
    const stavro::VariantDictionary& parameters) {
  dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
      FakeTessaly::kService, dbus::ObjectPath(FakeTessaly::kControlPath));
  dbus::MethodCall call(*proxy, FakeTessaly::kControlInterface, "AddCommand");
  dbus::MessageWriter writer(&call);
  writer.AppendString(id);
  writer.AppendString(name);
  writer.AppendString(state);
  stavro::dbus_utils::AppendValueToWriter(&writer, parameters);
  return proxy->CallMethodAndBlock(
             &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT) != nullptr;
}

bool FakesClient::ClearRecord(const std::string& fake) {
  return Call("ClearRecord", {fake}, nullptr);
}

bool FakesClient::Script(const std::string& fake, const std::string& key,
                         const std::string& action) {
  return Call("Script", {fake, key, action}, nullptr);
}

bool FakesClient::SetValue(const std::string& fake, const std::string& key,
                           const std::string& value) {
  return Call("SetValue", {fake, key, value}, nullptr);
}

namespace {

std::vector<uint8_t> Serialize(const kestro::Nl80211Message& message) {
  kestro::Nl80211Message copy = message;
  kestro::ByteString bytes = copy.Encode(0);
  return std::vector<uint8_t>(bytes.GetConstData(),
                              bytes.GetConstData() + bytes.GetLength());
}

}  // namespace

bool FakesClient::CallNl80211(
    const std::string& method,
    const std::function<void(dbus::MessageWriter*)>& append) {
  dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
      kFakesService, dbus::ObjectPath(FakeNl80211::kControlPath));
  dbus::MethodCall call(*proxy, FakeNl80211::kControlInterface, method);
  dbus::MessageWriter writer(&call);
  append(&writer);
  return proxy->CallMethodAndBlock(
             &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT) != nullptr;
}

bool FakesClient::ScriptNl80211Replies(
    uint8_t command, const std::vector<kestro::Nl80211Message>& replies,
    uint32_t interface_index) {
  return CallNl80211("SetReplies", [&](dbus::MessageWriter* writer) {
    writer->AppendByte(command);
    writer->AppendUint32(interface_index);
    dbus::MessageWriter array(nullptr);
    writer->OpenArray("ay", &array);
    for (const kestro::Nl80211Message& reply : replies) {
      array.AppendArrayOfBytes(Serialize(reply));
    }
    writer->CloseContainer(&array);
  });
}

bool FakesClient::ScriptNl80211Error(uint8_t command, uint32_t error,
                                     const std::string& text,
                                     uint32_t interface_index) {
  return CallNl80211("SetError", [&](dbus::MessageWriter* writer) {
    writer->AppendByte(command);
    writer->AppendUint32(interface_index);
    writer->AppendUint32(error);
    writer->AppendString(text);
  });
}

bool FakesClient::ScriptNl80211NoReply(uint8_t command,
                                       uint32_t interface_index) {
  return CallNl80211("SetNoReply", [&](dbus::MessageWriter* writer) {
    writer->AppendByte(command);
    writer->AppendUint32(interface_index);
  });
}

bool FakesClient::UnscriptNl80211(uint8_t command, uint32_t interface_index) {
  return CallNl80211("Unscript", [&](dbus::MessageWriter* writer) {
    writer->AppendByte(command);
    writer->AppendUint32(interface_index);
  });
}

bool FakesClient::SetNl80211Available(bool available) {
  return CallNl80211("SetAvailable", [&](dbus::MessageWriter* writer) {
    writer->AppendBool(available);
  });
}

bool FakesClient::SendNl80211Broadcast(const std::string& group,
                                       const kestro::Nl80211Message& message) {
  return CallNl80211("Broadcast", [&](dbus::MessageWriter* writer) {
    writer->AppendString(group);
    writer->AppendArrayOfBytes(Serialize(message));
  });
}

std::vector<kestro::Nl80211Message> FakesClient::GetNl80211Requests() {
  std::vector<kestro::Nl80211Message> requests;
  for (const stavro::Any& value : GetRecordedValues(FakeNl80211::kName)) {
    const auto* bytes = value.GetPtr<std::vector<uint8_t>>();
    kestro::Nl80211Message request;
    if (bytes && request.InitFromPacket(kestro::ByteString(*bytes))) {
      requests.push_back(std::move(request));
    }
  }
  return requests;
}

}  // namespace aptest
