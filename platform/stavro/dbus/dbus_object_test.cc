// A server and a client connection on a private bus, in one process: the
// client's calls are asynchronous so that the one loop serves both.

#include "platform/stavro/dbus/dbus_object.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/dbus/dbus_method_call.h"
#include "platform/stavro/dbus/exported_object_manager.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"

namespace stavro {
namespace dbus_utils {
namespace {

const char kInterface[] = "org.example.Test";
const char kManagerPath[] = "/org/example/Test";
const char kObjectPath[] = "/org/example/Test/Object";

// By address: libdbus remembers the first system-bus address of a process,
// and every test has a bus of its own.
std::shared_ptr<dbus::Bus> ConnectToBus(const std::string& address) {
  dbus::Bus::Options options;
  options.bus_type = dbus::Bus::CUSTOM_ADDRESS;
  options.address = address;
  auto bus = std::make_shared<dbus::Bus>(options);
  EXPECT_TRUE(bus->Connect());
  return bus;
}

class DBusObjectTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    server_bus_ = ConnectToBus(bus_daemon_.address());
    client_bus_ = ConnectToBus(bus_daemon_.address());
    object_manager_ = std::make_unique<ExportedObjectManager>(
        server_bus_, dbus::ObjectPath(kManagerPath));
    object_ = std::make_unique<DBusObject>(object_manager_.get(), server_bus_,
                                           dbus::ObjectPath(kObjectPath));
    DBusInterface* itf = object_->AddOrGetInterface(kInterface);

    itf->AddSimpleMethodHandlerWithError(
        "Fail", [](ErrorPtr* error, const std::string& domain,
                   const std::string& code, const std::string& message) {
          Error::AddTo(error, "system", "ENOENT",
                       "inner; with/special:chars\\ and more");
          Error::AddTo(error, domain, code, message);
          return false;
        });
    itf->AddSimpleMethodHandlerWithError(
        "Split", [](ErrorPtr*, const std::string& text, std::string* first,
                    int32_t* length) {
          *first = text.substr(0, 1);
          *length = static_cast<int32_t>(text.size());
          return true;
        });
    itf->AddSimpleMethodHandler(
        "Echo", [](const VariantDictionary& dictionary) { return dictionary; });
    itf->AddMethodHandler(
        "Later",
        [](std::unique_ptr<DBusMethodResponse<int32_t>> response, int32_t x) {
          base::MessageLoop::current()->PostTask(
              [response = std::shared_ptr<DBusMethodResponse<int32_t>>(
                   std::move(response)),
               x] { response->Return(2 * x); });
        });
    itf->AddMethodHandler(
        "Forget", [](std::unique_ptr<DBusMethodResponse<>> /*response*/) {});
    itf->AddProperty("Bytes", &bytes_);

    bool manager_done = false;
    bool object_done = false;
    object_manager_->RegisterAsync(
        [&manager_done](bool success) { manager_done = success; });
    object_->RegisterAsync(
        [&object_done](bool success) { object_done = success; });
    ASSERT_TRUE(
        aptest::RunLoopUntil([&] { return manager_done && object_done; }));
    proxy_ = client_bus_->GetObjectProxy(server_bus_->GetUniqueName(),
                                         dbus::ObjectPath(kObjectPath));
  }

  void TearDown() override {
    object_.reset();
    object_manager_.reset();
    client_bus_->ShutdownAndBlock();
    server_bus_->ShutdownAndBlock();
    aptest::PrivateBusTest::TearDown();
  }

  // Calls |method| and waits for its failure.
  template <typename... Args>
  ErrorPtr CallAndExpectError(const std::string& interface_name,
                              const std::string& method, const Args&... args) {
    ErrorPtr result;
    bool done = false;
    CallMethod<>(
        proxy_, interface_name, method,
        [&done]() {
          ADD_FAILURE() << "Unexpected success";
          done = true;
        },
        [&](const Error* error) {
          result = error->Clone();
          done = true;
        },
        args...);
    EXPECT_TRUE(aptest::RunLoopUntil([&] { return done; }));
    return result;
  }

  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> server_bus_;
  std::shared_ptr<dbus::Bus> client_bus_;
  ExportedProperty<std::vector<uint8_t>> bytes_;
  std::unique_ptr<ExportedObjectManager> object_manager_;
  std::unique_ptr<DBusObject> object_;
  dbus::ObjectProxy* proxy_ = nullptr;
};

TEST_F(DBusObjectTest, ErrorChainSurvivesTheRoundTrip) {
  ErrorPtr error = CallAndExpectError(kInterface, "Fail", std::string("ap"),
                                      std::string("io_error"),
                                      std::string("Error parsing: a/b;c"));
  ASSERT_TRUE(error);
  ErrorPtr expected =
      Error::Create("ap", "io_error", "Error parsing: a/b;c",
                    Error::Create("system", "ENOENT",
                                  "inner; with/special:chars\\ and more"));
  EXPECT_EQ(*expected, *error) << error->ToString();

  // On the wire the text is the outermost error alone, as a caller matching
  // on it or a command-line tool sees it; the chain travels beside it.
  dbus::MethodCall call(*proxy_, kInterface, "Fail");
  dbus::MessageWriter writer(&call);
  writer.AppendString("ap");
  writer.AppendString("io_error");
  writer.AppendString("Error applying.");
  std::string name, text, chain;
  bool done = false;
  proxy_->CallMethodWithErrorCallback(
      &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT,
      [&done](dbus::Response*) { done = true; },
      [&](dbus::ErrorResponse* reply) {
        name = reply->GetErrorName();
        dbus::MessageReader reader(reply);
        reader.PopString(&text);
        reader.PopString(&chain);
        done = true;
      });
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return done; }));
  EXPECT_EQ(kDBusErrorFailed, name);
  EXPECT_EQ("ap/io_error:Error applying.", text);
  EXPECT_EQ(
      "system/ENOENT:inner\\; with\\/special\\:chars\\\\ and more;"
      "ap/io_error:Error applying.",
      chain);

  // Arguments of the wrong type, and methods that don't exist, get the
  // standard errors.
  error = CallAndExpectError(kInterface, "Fail", int32_t{1});
  ASSERT_TRUE(error);
  EXPECT_EQ(errors::kDBusDomain, error->GetDomain());
  EXPECT_EQ(kDBusErrorInvalidArgs, error->GetCode());
  error = CallAndExpectError(kInterface, "NoSuchMethod");
  ASSERT_TRUE(error);
  EXPECT_EQ(errors::kDBusDomain, error->GetDomain());
  EXPECT_EQ(kDBusErrorUnknownMethod, error->GetCode());
  // An asynchronous handler that drops its response still answers.
  error = CallAndExpectError(kInterface, "Forget");
  ASSERT_TRUE(error);
  EXPECT_EQ(kDBusErrorFailed, error->GetCode());
}

TEST_F(DBusObjectTest, IntrospectionDescribesInterfacesAndChildren) {
  object_->AddOrGetInterface(kInterface)
      ->RegisterSignal<std::string, std::vector<uint8_t>>("Changed");
  // A plain exported object, with nothing but its method's name.
  dbus::ExportedObject* plain = server_bus_->GetExportedObject(
      dbus::ObjectPath(std::string(kObjectPath) + "/Plain"));
  ASSERT_TRUE(plain->ExportMethodAndBlock(
      "org.example.Plain", "Ping",
      [](dbus::MethodCall* call, dbus::ExportedObject::ResponseSender send) {
        send(dbus::Response::FromMethodCall(call));
      }));

  auto introspect = [&](const std::string& path) {
    std::string xml;
    bool done = false;
    CallMethod<std::string>(
        client_bus_->GetObjectProxy(server_bus_->GetUniqueName(),
                                    dbus::ObjectPath(path)),
        "org.freedesktop.DBus.Introspectable", "Introspect",
        [&](const std::string& reply) {
          xml = reply;
          done = true;
        },
        [&](const Error* error) {
          ADD_FAILURE() << error->ToString();
          done = true;
        });
    EXPECT_TRUE(aptest::RunLoopUntil([&] { return done; }));
    return xml;
  };

  const std::string xml = introspect(kObjectPath);
  for (const char* expected : {
           "<interface name=\"org.freedesktop.DBus.Introspectable\">",
           // Results are the handler's pointer parameters, in order.
           "    <method name=\"Split\">\n"
           "      <arg type=\"s\" direction=\"in\"/>\n"
           "      <arg type=\"s\" direction=\"out\"/>\n"
           "      <arg type=\"i\" direction=\"out\"/>\n"
           "    </method>",
           "    <method name=\"Echo\">\n"
           "      <arg type=\"a{sv}\" direction=\"in\"/>\n"
           "      <arg type=\"a{sv}\" direction=\"out\"/>\n",
           // An asynchronous handler's results are its response's.
           "    <method name=\"Later\">\n"
           "      <arg type=\"i\" direction=\"in\"/>\n"
           "      <arg type=\"i\" direction=\"out\"/>\n",
           "    <signal name=\"Changed\">\n"
           "      <arg type=\"s\"/>\n"
           "      <arg type=\"ay\"/>\n",
           "<property name=\"Bytes\" type=\"ay\" access=\"read\"/>",
           "<interface name=\"org.freedesktop.DBus.Properties\">",
           "    <method name=\"GetAll\">\n"
           "      <arg type=\"s\" direction=\"in\"/>\n"
           "      <arg type=\"a{sv}\" direction=\"out\"/>\n",
           "<signal name=\"PropertiesChanged\">",
           "<node name=\"Plain\"/>",
       }) {
    EXPECT_NE(xml.find(expected), std::string::npos) << expected << "\n"
                                                     << xml;
  }

  const std::string plain_xml = introspect(std::string(kObjectPath) + "/Plain");
  EXPECT_NE(plain_xml.find("<interface name=\"org.example.Plain\">\n"
                           "    <method name=\"Ping\">\n"
                           "    </method>\n"),
            std::string::npos)
      << plain_xml;
  EXPECT_EQ(plain_xml.find("<node name="), std::string::npos) << plain_xml;

  const std::string manager_xml = introspect(kManagerPath);
  EXPECT_NE(manager_xml.find("<method name=\"GetManagedObjects\">\n"
                             "      <arg type=\"a{oa{sa{sv}}}\" "
                             "direction=\"out\"/>"),
            std::string::npos)
      << manager_xml;
  EXPECT_NE(manager_xml.find("<node name=\"Object\"/>"), std::string::npos)
      << manager_xml;
}

TEST_F(DBusObjectTest, TypedHandlersReadArgumentsAndWriteResults) {
  std::string first;
  int32_t length = 0;
  int32_t doubled = 0;
  VariantDictionary echoed;
  int replies = 0;
  auto failure = [](const Error* error) { ADD_FAILURE() << error->ToString(); };
  CallMethod<std::string, int32_t>(
      proxy_, kInterface, "Split",
      [&](const std::string& f, const int32_t& n) {
        first = f;
        length = n;
        replies++;
      },
      failure, std::string("hello"));
  CallMethod<int32_t>(
      proxy_, kInterface, "Later",
      [&](const int32_t& value) {
        doubled = value;
        replies++;
      },
      failure, int32_t{21});
  const VariantDictionary sent = {{"a", int32_t{1}},
                                  {"b", std::vector<std::string>{"x"}}};
  CallMethod<VariantDictionary>(
      proxy_, kInterface, "Echo",
      [&](const VariantDictionary& value) {
        echoed = value;
        replies++;
      },
      failure, sent);
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return replies == 3; }));
  EXPECT_EQ("h", first);
  EXPECT_EQ(5, length);
  EXPECT_EQ(42, doubled);
  EXPECT_EQ(sent, echoed);
}

TEST_F(DBusObjectTest, PropertyAnnouncesOnlyNewValues) {
  std::vector<std::vector<uint8_t>> announced;
  bool connected = false;
  proxy_->ConnectToSignal(
      kPropertiesInterface, kPropertiesChanged,
      [&announced](dbus::Signal* signal) {
        dbus::MessageReader reader(signal);
        std::string interface_name;
        VariantDictionary changed;
        std::vector<std::string> invalidated;
        ASSERT_TRUE(PopValueFromReader(&reader, &interface_name));
        ASSERT_TRUE(PopValueFromReader(&reader, &changed));
        ASSERT_TRUE(PopValueFromReader(&reader, &invalidated));
        EXPECT_EQ(kInterface, interface_name);
        announced.push_back(
            GetVariantValueOrDefault<std::vector<uint8_t>>(changed, "Bytes"));
      },
      [&connected](const std::string&, const std::string&, bool success) {
        connected = success;
      });
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return connected; }));

  bytes_.SetValue({1, 2, 3});
  bytes_.SetValue({1, 2, 3});  // equal: nothing
  bytes_.SetValue({4});
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return announced.size() >= 2; }));
  loop_.RunUntilIdle();
  EXPECT_EQ((std::vector<std::vector<uint8_t>>{{1, 2, 3}, {4}}), announced);

  // Get and GetAll serve the current value; Set of a read-only property is
  // refused.
  std::vector<uint8_t> got;
  VariantDictionary all;
  int replies = 0;
  auto failure = [](const Error* error) { ADD_FAILURE() << error->ToString(); };
  CallMethod<Any>(
      proxy_, kPropertiesInterface, "Get",
      [&](const Any& value) {
        got = value.TryGet<std::vector<uint8_t>>();
        replies++;
      },
      failure, std::string(kInterface), std::string("Bytes"));
  CallMethod<VariantDictionary>(
      proxy_, kPropertiesInterface, "GetAll",
      [&](const VariantDictionary& value) {
        all = value;
        replies++;
      },
      failure, std::string(kInterface));
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return replies == 2; }));
  EXPECT_EQ(std::vector<uint8_t>{4}, got);
  EXPECT_EQ(1u, all.size());
  ErrorPtr error =
      CallAndExpectError(kPropertiesInterface, "Set", std::string(kInterface),
                         std::string("Bytes"), Any(std::vector<uint8_t>{9}));
  ASSERT_TRUE(error);
  EXPECT_EQ(kDBusErrorPropertyReadOnly, error->GetCode());
  EXPECT_EQ(std::vector<uint8_t>{4}, bytes_.value());
}

TEST_F(DBusObjectTest, ObjectManagerListsAndWithdrawsTheObject) {
  dbus::ObjectProxy* manager = client_bus_->GetObjectProxy(
      server_bus_->GetUniqueName(), dbus::ObjectPath(kManagerPath));
  using ManagedObjects =
      std::map<dbus::ObjectPath, std::map<std::string, VariantDictionary>>;
  ManagedObjects objects;
  bool done = false;
  CallMethod<ManagedObjects>(
      manager, kObjectManagerInterface, "GetManagedObjects",
      [&](const ManagedObjects& value) {
        objects = value;
        done = true;
      },
      [](const Error* error) { ADD_FAILURE() << error->ToString(); });
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return done; }));
  ASSERT_EQ(1u, objects.size());
  EXPECT_EQ(1u,
            objects[dbus::ObjectPath(kObjectPath)][kInterface].count("Bytes"));

  std::vector<std::string> removed;
  bool connected = false;
  manager->ConnectToSignal(
      kObjectManagerInterface, "InterfacesRemoved",
      [&removed](dbus::Signal* signal) {
        dbus::MessageReader reader(signal);
        dbus::ObjectPath path;
        ASSERT_TRUE(PopValueFromReader(&reader, &path));
        ASSERT_TRUE(PopValueFromReader(&reader, &removed));
      },
      [&connected](const std::string&, const std::string&, bool success) {
        connected = success;
      });
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return connected; }));
  object_.reset();
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return !removed.empty(); }));
  EXPECT_EQ(std::vector<std::string>{kInterface}, removed);
}

}  // namespace
}  // namespace dbus_utils
}  // namespace stavro
