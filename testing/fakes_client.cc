#include "testing/fakes_client.h"

#include "platform/dbus/object_proxy.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/fakes/fake.h"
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

}  // namespace

std::vector<std::string> CollectTexts(const stavro::Any& value) {
  std::vector<std::string> texts;
  AddTexts(value, &texts);
  return texts;
}

bool StartFakes(ChildProcess* process, dbus::Bus* bus,
                const std::vector<std::string>& fakes) {
  std::string list;
  for (const std::string& fake : fakes) {
    list += (list.empty() ? "" : ",") + fake;
  }
  if (!process->Start({FakesProgramPath(), "--fakes=" + list})) return false;
  dbus::ObjectProxy* proxy =
      bus->GetObjectProxy(kFakesService, dbus::ObjectPath(kFakesPath));
  bool available = false;
  proxy->WaitForServiceToBeAvailable([&available](bool ok) { available = ok; });
  return RunLoopUntil([&]() { return available || !process->IsRunning(); }) &&
         available;
}

bool FakesClient::Call(const std::string& method,
                       const std::vector<std::string>& args,
                       std::vector<std::string>* result) {
  dbus::ObjectProxy* proxy =
      bus_->GetObjectProxy(kFakesService, dbus::ObjectPath(kFakesPath));
  dbus::MethodCall call(kFakesInterface, method);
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
  dbus::MethodCall call(kFakesInterface, "GetRecordedValues");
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
  dbus::MethodCall call(interface, method);
  dbus::MessageWriter writer(&call);
  for (const std::string& arg : args) writer.AppendString(arg);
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

}  // namespace aptest
