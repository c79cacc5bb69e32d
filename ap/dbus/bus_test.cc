#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ap/dbus/connection.h"
#include "ap/dbus/service.h"
#include "ap/dbus/value.h"
#include "ap/dbus/watch.h"
#include "ap/syslog/log.h"
#include "ap/vix/clock.h"
#include "ap/vix/sync.h"
#include "testing/private_bus.h"

namespace quorvane {
namespace ap {
namespace bus {
namespace {

using std::chrono::seconds;

// The next element of |queue|, or nothing after a few seconds (a failure
// then shows as a missing value instead of a hung test).
template <typename T>
std::optional<T> ReceiveWithin(const vix::Queue<T>& queue) {
  std::optional<T> value;
  if (vix::Select(vix::Recv(queue, &value),
                  vix::Recv(vix::After(seconds(5)))) == 1) {
    ADD_FAILURE() << "nothing arrived";
  }
  return value;
}

class BusTest : public aptest::PrivateBusTest {
 protected:
  std::shared_ptr<Connection> Connect() {
    auto [connection, err] = Connection::Open(bus_daemon_.address());
    EXPECT_FALSE(err) << err;
    return connection;
  }
};

// Echoes its arguments, answers "Fail" with a service error, and has
// properties.
class TestService : public ServiceObject {
 public:
  explicit TestService(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  bool HandleMethod(const MethodCall& call, MethodReply* reply) override {
    if (call.member == "Echo") {
      reply->values = call.args;
      return true;
    }
    if (call.member == "Fail") {
      *reply = NewErrorf(*this)("SetChannelFailed",
                                "wlan-5000mhz: " + call.args.at(0).text());
      return true;
    }
    return false;
  }
  PropertySet* Properties() override { return &properties_; }
  std::vector<MethodSignature> Methods() const override {
    return {{"Echo", "sa{sv}a(ia(ss))", "i"}, {"Fail", "s", ""}};
  }

 private:
  std::string name_;
  PropertySet properties_;
};

TEST(ValueTest, SignaturesAndTypeNames) {
  struct Case {
    Value value;
    std::string signature, type_name;
  } cases[] = {
      {Value::String("x"), "s", "string"},
      {Value::Bytes("ab"), "ay", "[]uint8"},
      {Value::Dict("s", "v", {}), "a{sv}", "map[string]variant"},
      {Value::Array("(is)", {}), "a(is)", "[]struct { int32; string }"},
      {Value::Struct({Value::Bool(true), Value::Uint64(1)}), "(bt)",
       "struct { bool; uint64 }"},
      {Value::Variant(Value::Int32(1)), "v", "variant"},
      {Value(), "", "nil"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.Signature(), c.signature);
    EXPECT_EQ(c.value.TypeName(), c.type_name);
  }
  EXPECT_EQ(ToString({Value::String("a"), Value::Int64(-2), Value::Bool(false),
                      Value::Bytes("\x01\x02")}),
            "[a -2 false [1 2]]");
}

TEST_F(BusTest, ValuesCrossTheBusUnchanged) {
  auto server = Connect();
  auto client = Connect();
  TestService service("org.example.Echo");
  ASSERT_FALSE(Export(server, &service));
  std::vector<Value> args = {
      Value::Byte(200),
      Value::Bool(true),
      Value::Int16(-3),
      Value::Uint16(65535),
      Value::Int32(-70000),
      Value::Uint32(4000000000u),
      Value::Int64(-(int64_t{1} << 40)),
      Value::Uint64(uint64_t{1} << 63),
      Value::Double(0.25),
      Value::String("text"),
      Value::ObjectPath("/a/b"),
      Value::Signature("a{sv}"),
      Value::Bytes(std::string("\0\xff", 2)),
      Value::Bytes(""),
      Value::Array("s", {Value::String("a"), Value::String("b")}),
      Value::Array("(is)", {}),
      Value::Dict(
          "s", "v",
          {{Value::String("k"), Value::Variant(Value::Uint32(7))},
           {Value::String("n"), Value::Variant(Value::Dict("s", "v", {}))}}),
      Value::Struct({Value::String("x"), Value::Array("i", {Value::Int32(1)})}),
  };
  auto [reply, err] = client->Call("org.example.Echo", "/org/example/Echo",
                                   "org.example.Echo", "Echo", args);
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(reply.size(), args.size());
  for (size_t i = 0; i < args.size(); ++i)
    EXPECT_EQ(reply[i], args[i]) << i << ": " << reply[i].ToString();
}

TEST(ExtractPropertyTest, Bodies) {
  const std::string kName =
      "org.salvetto.ap.Controller.Configuration.RuntimeState";
  Value changes = Value::Dict(
      "s", "v",
      {{Value::String("RuntimeState"), Value::Variant(Value::Bytes("rs"))},
       {Value::String("Other"), Value::Variant(Value::Bool(true))}});
  Value others = Value::Dict(
      "s", "v", {{Value::String("Other"), Value::Variant(Value::Bool(true))}});
  Value iface = Value::String("org.salvetto.ap.Controller.Configuration");
  struct Case {
    std::vector<Value> body;
    std::optional<Value> value;
    std::string error;
  } cases[] = {
      {{iface, changes, Value::Array("s", {})}, Value::Bytes("rs"), ""},
      {{iface, others}, std::nullopt, ""},
      // Another interface whose name begins like ours.
      {{Value::String("org.salvetto.ap.Controller"), changes},
       std::nullopt,
       ""},
      {{Value::String("org.other"), Value::String("x")}, std::nullopt, ""},
      {{iface}, std::nullopt, "too few (1) fields in body"},
      {{Value::Int32(1), changes},
       std::nullopt,
       "unexpected type (int32) for interface name"},
      {{iface, Value::String("x")},
       std::nullopt,
       "unexpected type (string) for changed set"},
      {{iface, Value::Dict("s", "s", {})},
       std::nullopt,
       "unexpected type (map[string]string) for changed set"},
  };
  for (const Case& c : cases) {
    auto [value, err] = ExtractProperty(c.body, kName);
    EXPECT_EQ(value, c.value) << ToString(c.body);
    EXPECT_EQ(err.message(), c.error) << ToString(c.body);
  }
}

TEST_F(BusTest, SignalNamesSplitAtTheLastDot) {
  std::string interface, member;
  ASSERT_TRUE(SplitName("org.a.b.Member", &interface, &member));
  EXPECT_EQ(interface, "org.a.b");
  EXPECT_EQ(member, "Member");
  auto [queue, err] = WatchSignal(Connect(), "NoDots", "org.example.Svc");
  EXPECT_EQ(err.message(), "invalid signal name \"NoDots\"");
}

TEST_F(BusTest, SignalWatchTakesOnlyTheOwnersSignalsAndFollowsARestart) {
  auto owner = Connect();
  auto intruder = Connect();
  auto watcher = Connect();
  ASSERT_EQ(owner->RequestName("org.example.Svc", kNameFlagDoNotQueue).first,
            kRequestNameReplyPrimaryOwner);
  auto [signals, err] =
      WatchSignal(watcher, "org.example.Svc.Tick", "org.example.Svc");
  ASSERT_FALSE(err) << err;

  auto emit = [](const std::shared_ptr<Connection>& c, int32_t n) {
    EXPECT_FALSE(c->Emit("/org/example/Svc", "org.example.Svc", "Tick",
                         {Value::Int32(n)}));
  };
  emit(intruder, 1);  // Same name, wrong sender: dropped.
  EXPECT_FALSE(owner->Emit("/org/example/Svc", "org.example.Svc", "Tock", {}));
  emit(owner, 2);
  std::optional<Signal> got = ReceiveWithin(signals);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, std::vector<Value>{Value::Int32(2)});
  EXPECT_EQ(got->sender, owner->unique_name());
  EXPECT_EQ(got->path, "/org/example/Svc");
  EXPECT_EQ(got->name, "org.example.Svc.Tick");

  // The service restarts under the same name.
  owner->Close();
  auto restarted = Connect();
  ASSERT_EQ(
      restarted->RequestName("org.example.Svc", kNameFlagDoNotQueue).first,
      kRequestNameReplyPrimaryOwner);
  emit(intruder, 3);
  emit(restarted, 4);
  got = ReceiveWithin(signals);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, std::vector<Value>{Value::Int32(4)});

  // The queue ends with the connection.
  watcher->Close();
  EXPECT_EQ(ReceiveWithin(signals), std::nullopt);
}

TEST_F(BusTest, PropertyWatchGivesTheValueThenEachChangeOfThisObject) {
  auto server = Connect();
  auto watcher = Connect();
  TestService service("org.example.Props");
  service.Properties()->Set("Level", Value::Uint32(1));
  ASSERT_FALSE(Export(server, &service));

  syslog::LogCapture log;
  auto [values, err] =
      WatchProperty(watcher, {"org.example.Props", "/org/example/Props"},
                    "org.example.Props.Level");
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(ReceiveWithin(values), Value::Uint32(1));

  auto changed = [&](const std::string& path, Value set) {
    EXPECT_FALSE(server->Emit(path, "org.freedesktop.DBus.Properties",
                              "PropertiesChanged",
                              {Value::String("org.example.Props"),
                               std::move(set), Value::Array("s", {})}));
  };
  auto level = [](uint32_t n) {
    return Value::Dict(
        "s", "v", {{Value::String("Level"), Value::Variant(Value::Uint32(n))}});
  };
  changed("/org/example/Other", level(50));                  // Another object.
  changed("/org/example/Props", Value::Dict("s", "v", {}));  // Not ours.
  changed("/org/example/Props", Value::String("junk"));      // Malformed.
  service.Properties()->Set("Level", Value::Uint32(2));
  EXPECT_EQ(ReceiveWithin(values), Value::Uint32(2));
  EXPECT_TRUE(log.Contains(
      "Ignoring malformed change signal: unexpected type (string) for "
      "changed set"));
  service.Properties()->Set("Level", Value::Uint32(2));  // Same value again.
  EXPECT_EQ(ReceiveWithin(values), Value::Uint32(2));
}

TEST_F(BusTest, ExportUsesTheNameForPathAndErrorsAndRefusesASecondOwner) {
  auto server = Connect();
  auto client = Connect();
  TestService service("org.salvetto.ap.WifiManager");
  ASSERT_FALSE(Export(server, &service));
  EXPECT_EQ(ObjectPathForName("org.salvetto.ap.GroupMonitor"),
            "/org/salvetto/ap/GroupMonitor");

  auto [reply, err] = client->Call(
      "org.salvetto.ap.WifiManager", "/org/salvetto/ap/WifiManager",
      "org.salvetto.ap.WifiManager", "Echo", {Value::Int32(5)});
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(reply, std::vector<Value>{Value::Int32(5)});

  std::tie(reply, err) = client->Call(
      "org.salvetto.ap.WifiManager", "/org/salvetto/ap/WifiManager",
      "org.salvetto.ap.WifiManager", "Fail", {Value::String("boom")});
  EXPECT_EQ(err.message(),
            "org.salvetto.ap.WifiManager.Error.SetChannelFailed: "
            "wlan-5000mhz: boom");

  std::tie(reply, err) = client->Call(
      "org.salvetto.ap.WifiManager", "/org/salvetto/ap/WifiManager",
      "org.salvetto.ap.WifiManager", "Nope", {});
  EXPECT_EQ(err.message().rfind("org.freedesktop.DBus.Error.UnknownMethod", 0),
            0u)
      << err;

  TestService second("org.salvetto.ap.WifiManager");
  EXPECT_EQ(Export(client, &second).message(),
            "name \"org.salvetto.ap.WifiManager\" already in use");
  // The first instance still answers.
  std::tie(reply, err) = client->Call(
      "org.salvetto.ap.WifiManager", "/org/salvetto/ap/WifiManager",
      "org.freedesktop.DBus.Properties", "GetAll",
      {Value::String("org.salvetto.ap.WifiManager")});
  EXPECT_FALSE(err) << err;
}

// busctl introspect and busctl tree work on an exported object: its
// methods with one argument per complete type, its properties with their
// types, and the standard interfaces.
TEST_F(BusTest, IntrospectDescribesTheObject) {
  auto server = Connect();
  auto client = Connect();
  TestService service("org.salvetto.ap.GroupMonitor");
  ASSERT_FALSE(Export(server, &service));
  service.Properties()->Set("Lost", Value::Variant(Value::Bool(false)));
  auto [reply, err] = client->Call(
      "org.salvetto.ap.GroupMonitor", "/org/salvetto/ap/GroupMonitor",
      "org.freedesktop.DBus.Introspectable", "Introspect", {});
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(reply.size(), 1u);
  const std::string xml = reply[0].text();
  for (const char* part :
       {"<interface name=\"org.freedesktop.DBus.Introspectable\">",
        "<interface name=\"org.freedesktop.DBus.Properties\">",
        "<interface name=\"org.salvetto.ap.GroupMonitor\">\n"
        "    <method name=\"Echo\">\n"
        "      <arg type=\"s\" direction=\"in\"/>\n"
        "      <arg type=\"a{sv}\" direction=\"in\"/>\n"
        "      <arg type=\"a(ia(ss))\" direction=\"in\"/>\n"
        "      <arg type=\"i\" direction=\"out\"/>\n"
        "    </method>\n"
        "    <method name=\"Fail\">\n"
        "      <arg type=\"s\" direction=\"in\"/>\n"
        "    </method>\n"
        "    <property name=\"Lost\" type=\"v\" access=\"read\"/>\n"
        "  </interface>\n</node>\n"}) {
    EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
  }
  // The paths above the object lead to it.
  std::tie(reply, err) =
      client->Call("org.salvetto.ap.GroupMonitor", "/org/salvetto/ap",
                   "org.freedesktop.DBus.Introspectable", "Introspect", {});
  ASSERT_FALSE(err) << err;
  EXPECT_NE(reply.at(0).text().find("<node name=\"GroupMonitor\"/>"),
            std::string::npos)
      << reply.at(0).text();
}

TEST_F(BusTest, CallsEndOnTimeoutAndWhenTheConnectionCloses) {
  auto server = Connect();
  auto client = Connect();
  // A service whose method answers only when the test lets it.
  class Slow : public ServiceObject {
   public:
    std::string Name() const override { return "org.example.Slow"; }
    bool HandleMethod(const MethodCall&, MethodReply*) override {
      // Handles of its own: the test may drop the object meanwhile.
      vix::Queue<bool> in = entered, out = release;
      in.Send(true);
      out.Receive();
      return true;
    }
    vix::Queue<bool> entered{0}, release{2};
  } slow;
  ASSERT_FALSE(Export(server, &slow));

  auto [values, err] = client->Call("org.example.Slow", "/org/example/Slow",
                                    "org.example.Slow", "Wait", {}, 200);
  EXPECT_EQ(err.message().rfind("org.freedesktop.DBus.Error.NoReply", 0), 0u)
      << err;
  ASSERT_TRUE(ReceiveWithin(slow.entered));
  slow.release.Send(true);

  vix::Queue<vix::Error> result(1);
  vix::StartTask([client = client, result] {
    result.Send(client
                    ->Call("org.example.Slow", "/org/example/Slow",
                           "org.example.Slow", "Wait", {})
                    .second);
  });
  ASSERT_TRUE(ReceiveWithin(slow.entered));
  client->Close();
  std::optional<vix::Error> closed = ReceiveWithin(result);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->message(), "connection closed");
  slow.release.Send(true);
}

// The system-bus connection of a daemon ends the process when the bus goes
// away (a daemon left running without it would serve nobody for ever).
TEST_F(BusTest, LosingTheSystemBusEndsTheProcessWithAFailure) {
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    auto [connection, err] = Connection::System();
    char byte = err ? 'n' : 'y';
    if (write(ready[1], &byte, 1) != 1) std::_Exit(3);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  close(ready[0]);
  ASSERT_EQ('y', byte);

  bus_daemon_.Stop();
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 100 && done == 0; ++i) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the process kept running without its bus";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(0, WEXITSTATUS(status));
}

// A message that a task queues while the dispatching task is reading is
// still sent: libdbus then leaves it for the dispatching task to write, and
// says so only by waking it. Each call goes out while a burst of signals
// comes in, so that the dispatching task is reading; the calls' requests
// and the service's replies both wait in such a queue.
TEST_F(BusTest, MessagesQueuedWhileTheDispatchingTaskReadsAreSent) {
  auto server = Connect();
  auto client = Connect();
  auto emitter = Connect();
  ASSERT_TRUE(server && client && emitter);
  TestService service("org.example.Busy");
  ASSERT_FALSE(Export(server, &service));
  ASSERT_FALSE(client->AddMatch("type='signal',interface='org.example.Flood'"));
  ASSERT_FALSE(server->AddMatch("type='signal',interface='org.example.Flood'"));

  const std::string payload(1024, 'x');
  for (int i = 0; i < 1000; ++i) {
    for (int n = 0; n < 16; ++n) {
      ASSERT_FALSE(emitter->Emit("/org/example/Flood", "org.example.Flood",
                                 "Item", {Value::String(payload)}));
    }
    auto [values, err] =
        client->Call("org.example.Busy", "/org/example/Busy",
                     "org.example.Busy", "Echo", {Value::Int32(i)});
    ASSERT_FALSE(err) << "call " << i << ": " << err;
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], Value::Int32(i));
  }
}

TEST_F(BusTest, ErrorRepliesCarryExactlyOneText) {
  auto server = Connect();
  TestService service("org.example.Errors");
  ASSERT_FALSE(Export(server, &service));
  // A plain libdbus client sees the raw reply.
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* raw =
      dbus_connection_open_private(bus_daemon_.address().c_str(), &error);
  ASSERT_TRUE(raw && dbus_bus_register(raw, &error));
  DBusMessage* call =
      dbus_message_new_method_call("org.example.Errors", "/org/example/Errors",
                                   "org.example.Errors", "Fail");
  const char* arg = "x";
  dbus_message_append_args(call, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
  DBusPendingCall* pending = nullptr;
  ASSERT_TRUE(dbus_connection_send_with_reply(raw, call, &pending, 5000));
  dbus_pending_call_block(pending);
  DBusMessage* reply = dbus_pending_call_steal_reply(pending);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dbus_message_get_type(reply), DBUS_MESSAGE_TYPE_ERROR);
  EXPECT_STREQ(dbus_message_get_error_name(reply),
               "org.example.Errors.Error.SetChannelFailed");
  EXPECT_STREQ(dbus_message_get_signature(reply), "s");
  const char* text = nullptr;
  dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text,
                        DBUS_TYPE_INVALID);
  EXPECT_STREQ(text, "wlan-5000mhz: x");
  dbus_message_unref(reply);
  dbus_pending_call_unref(pending);
  dbus_message_unref(call);
  dbus_connection_close(raw);
  dbus_connection_unref(raw);
}

}  // namespace
}  // namespace bus
}  // namespace ap
}  // namespace quorvane
