// Two processes on a private bus: this test and dbus_test_peer.

#include "platform/dbus/bus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/dbus/object_manager.h"
#include "platform/dbus/object_proxy.h"
#include "platform/dbus/property.h"
#include "platform/dbus/test_peer.h"
#include "testing/child_process.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"

namespace dbus {
namespace {

using namespace dbus_test_peer;

// Writes one value of every type the programs use.
void AppendEverything(MessageWriter* writer) {
  writer->AppendByte(200);
  writer->AppendBool(true);
  writer->AppendInt16(-300);
  writer->AppendUint16(60000);
  writer->AppendInt32(-70000);
  writer->AppendUint32(4000000000u);
  writer->AppendInt64(-5000000000LL);
  writer->AppendUint64(10000000000000000000ULL);
  writer->AppendDouble(-0.5);
  writer->AppendString("text \xC3\xA9");
  writer->AppendObjectPath(ObjectPath("/a/b"));
  writer->AppendSignature("a{sv}");
  writer->AppendArrayOfBytes({1, 2, 3, 0, 255});
  writer->AppendArrayOfStrings({"x", "", "z"});
  writer->AppendArrayOfObjectPaths({ObjectPath("/p"), ObjectPath("/q/r")});
  writer->AppendDictOfStrings({{"k", "v"}, {"empty", ""}});
  {
    MessageWriter dict(nullptr);  // a{sv}
    writer->OpenArray("{sv}", &dict);
    MessageWriter entry(nullptr);
    dict.OpenDictEntry(&entry);
    entry.AppendString("count");
    entry.AppendVariantOfUint32(9);
    dict.CloseContainer(&entry);
    writer->CloseContainer(&dict);
  }
  {
    MessageWriter list(nullptr);  // aa{sv}
    writer->OpenArray("a{sv}", &list);
    for (int i = 0; i < 2; ++i) {
      MessageWriter dict(nullptr);
      list.OpenArray("{sv}", &dict);
      MessageWriter entry(nullptr);
      dict.OpenDictEntry(&entry);
      entry.AppendString("i");
      entry.AppendVariantOfInt32(i);
      dict.CloseContainer(&entry);
      list.CloseContainer(&dict);
    }
    writer->CloseContainer(&list);
  }
  {
    MessageWriter list(nullptr);  // aa{ss}
    writer->OpenArray("a{ss}", &list);
    list.AppendDictOfStrings({{"a", "b"}});
    writer->CloseContainer(&list);
  }
  writer->AppendVariantOfString("in a variant");
  {
    MessageWriter st(nullptr);  // (sib)
    writer->OpenStruct(&st);
    st.AppendString("s");
    st.AppendInt32(1);
    st.AppendBool(false);
    writer->CloseContainer(&st);
  }
}

void ExpectEverything(Message* message) {
  EXPECT_EQ("ybnqiuxtdsogayasaoa{ss}a{sv}aa{sv}aa{ss}v(sib)",
            message->GetSignature());
  MessageReader reader(message);
  uint8_t y = 0;
  bool b = false;
  int16_t n = 0;
  uint16_t q = 0;
  int32_t i = 0;
  uint32_t u = 0;
  int64_t x = 0;
  uint64_t t = 0;
  double d = 0;
  std::string s, g;
  ObjectPath o;
  ASSERT_TRUE(reader.PopByte(&y));
  EXPECT_EQ(200, y);
  ASSERT_TRUE(reader.PopBool(&b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(reader.PopInt16(&n));
  EXPECT_EQ(-300, n);
  ASSERT_TRUE(reader.PopUint16(&q));
  EXPECT_EQ(60000, q);
  ASSERT_TRUE(reader.PopInt32(&i));
  EXPECT_EQ(-70000, i);
  ASSERT_TRUE(reader.PopUint32(&u));
  EXPECT_EQ(4000000000u, u);
  ASSERT_TRUE(reader.PopInt64(&x));
  EXPECT_EQ(-5000000000LL, x);
  ASSERT_TRUE(reader.PopUint64(&t));
  EXPECT_EQ(10000000000000000000ULL, t);
  ASSERT_TRUE(reader.PopDouble(&d));
  EXPECT_EQ(-0.5, d);
  ASSERT_TRUE(reader.PopString(&s));
  EXPECT_EQ("text \xC3\xA9", s);
  ASSERT_TRUE(reader.PopObjectPath(&o));
  EXPECT_EQ("/a/b", o.value());
  ASSERT_TRUE(reader.PopSignature(&g));
  EXPECT_EQ("a{sv}", g);
  std::vector<uint8_t> ay;
  ASSERT_TRUE(reader.PopArrayOfBytesAsVector(&ay));
  EXPECT_EQ(std::vector<uint8_t>({1, 2, 3, 0, 255}), ay);
  std::vector<std::string> as;
  ASSERT_TRUE(reader.PopArrayOfStrings(&as));
  EXPECT_EQ(std::vector<std::string>({"x", "", "z"}), as);
  std::vector<ObjectPath> ao;
  ASSERT_TRUE(reader.PopArrayOfObjectPaths(&ao));
  EXPECT_EQ(std::vector<ObjectPath>({ObjectPath("/p"), ObjectPath("/q/r")}),
            ao);
  std::map<std::string, std::string> ass;
  ASSERT_TRUE(reader.PopDictOfStrings(&ass));
  EXPECT_EQ((std::map<std::string, std::string>{{"k", "v"}, {"empty", ""}}),
            ass);
  {
    MessageReader dict(nullptr), entry(nullptr);
    ASSERT_TRUE(reader.PopArray(&dict));
    ASSERT_TRUE(dict.PopDictEntry(&entry));
    ASSERT_TRUE(entry.PopString(&s));
    EXPECT_EQ("count", s);
    ASSERT_TRUE(entry.PopVariantOfUint32(&u));
    EXPECT_EQ(9u, u);
  }
  {
    MessageReader list(nullptr);
    ASSERT_TRUE(reader.PopArray(&list));
    for (int k = 0; k < 2; ++k) {
      MessageReader dict(nullptr), entry(nullptr);
      ASSERT_TRUE(list.PopArray(&dict));
      ASSERT_TRUE(dict.PopDictEntry(&entry));
      ASSERT_TRUE(entry.PopString(&s));
      ASSERT_TRUE(entry.PopVariantOfInt32(&i));
      EXPECT_EQ(k, i);
    }
    EXPECT_FALSE(list.HasMoreData());
  }
  {
    MessageReader list(nullptr);
    ASSERT_TRUE(reader.PopArray(&list));
    ASSERT_TRUE(list.PopDictOfStrings(&ass));
    EXPECT_EQ("b", ass["a"]);
  }
  ASSERT_TRUE(reader.PopVariantOfString(&s));
  EXPECT_EQ("in a variant", s);
  {
    MessageReader st(nullptr);
    ASSERT_TRUE(reader.PopStruct(&st));
    ASSERT_TRUE(st.PopString(&s));
    ASSERT_TRUE(st.PopInt32(&i));
    ASSERT_TRUE(st.PopBool(&b));
    EXPECT_FALSE(b);
  }
  EXPECT_FALSE(reader.HasMoreData());
}

class BusTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    PrivateBusTest::SetUp();
    ASSERT_TRUE(bus_.Connect());
    proxy_ = bus_.GetObjectProxy(kService, ObjectPath(kPath));
    ASSERT_TRUE(StartPeer());
  }

  void TearDown() override {
    bus_.ShutdownAndBlock();
    peer_.Terminate();
    PrivateBusTest::TearDown();
  }

  bool StartPeer() {
    if (!peer_.Start({aptest::GetExecutableDirectory() + "/dbus_test_peer"})) {
      return false;
    }
    return aptest::RunLoopUntil([this]() {
             return !bus_.GetServiceOwnerAndBlock(kService).empty() ||
                    !peer_.IsRunning();
           }) &&
           peer_.IsRunning();
  }

  std::unique_ptr<Response> CallAndBlock(const std::string& method,
                                         const std::string& arg) {
    MethodCall call(*proxy_, kInterface, method);
    MessageWriter(&call).AppendString(arg);
    return proxy_->CallMethodAndBlock(&call, ObjectProxy::TIMEOUT_USE_DEFAULT);
  }

  base::MessageLoop loop_;
  Bus bus_;
  aptest::ChildProcess peer_;
  ObjectProxy* proxy_ = nullptr;
};

TEST_F(BusTest, BlockingAndAsyncCallsRoundTripEveryType) {
  {
    MethodCall call(*proxy_, kInterface, "Echo");
    MessageWriter writer(&call);
    AppendEverything(&writer);
    ScopedDBusError error;
    std::unique_ptr<Response> response =
        proxy_->CallMethodAndBlockWithErrorDetails(
            &call, ObjectProxy::TIMEOUT_USE_DEFAULT, &error);
    ASSERT_TRUE(response) << error.name() << ": " << error.message();
    ExpectEverything(response.get());
  }
  // Async, with a handler that answers later, twice in flight at once.
  int answered = 0;
  for (int k = 0; k < 2; ++k) {
    MethodCall call(*proxy_, kInterface, "AsyncEcho");
    MessageWriter writer(&call);
    AppendEverything(&writer);
    proxy_->CallMethodWithErrorCallback(
        &call, ObjectProxy::TIMEOUT_USE_DEFAULT,
        [&answered](Response* response) {
          ASSERT_TRUE(response);
          ExpectEverything(response);
          ++answered;
        },
        [](ErrorResponse* error) {
          ADD_FAILURE() << error->GetErrorName() << error->GetErrorMessage();
        });
  }
  ASSERT_TRUE(aptest::RunLoopUntil([&]() { return answered == 2; }));
}

// A call goes where the proxy it is sent through points, whether it was
// built without an address, addressed to that object or to another.
TEST_F(BusTest, CallsReachTheProxysObject) {
  ObjectProxy* elsewhere = bus_.GetObjectProxy("org.quorvane.ap.Testing.Nobody",
                                               ObjectPath("/nowhere"));
  MethodCall unaddressed(kInterface, "Echo");
  MethodCall here(*proxy_, kInterface, "Echo");
  MethodCall there(*elsewhere, kInterface, "Echo");
  for (MethodCall* call : {&unaddressed, &here, &there}) {
    SCOPED_TRACE(call->GetDestination());
    MessageWriter(call).AppendString("echoed");
    std::unique_ptr<Response> response =
        proxy_->CallMethodAndBlock(call, ObjectProxy::TIMEOUT_USE_DEFAULT);
    ASSERT_TRUE(response);
    std::string echoed;
    EXPECT_TRUE(MessageReader(response.get()).PopString(&echoed));
    EXPECT_EQ("echoed", echoed);
    EXPECT_EQ(kService, call->GetDestination());
    EXPECT_EQ(ObjectPath(kPath), call->GetPath());
  }
}

TEST_F(BusTest, UnknownMethodAndErrorRepliesKeepNameAndMessage) {
  struct Case {
    const char* interface_name;
    const char* method;
    const char* error_name;
    const char* message_part;
  } cases[] = {
      {kInterface, "NoSuchMethod", DBUS_ERROR_UNKNOWN_METHOD, "NoSuchMethod"},
      {"org.quorvane.ap.Other", "Echo", DBUS_ERROR_UNKNOWN_METHOD, "Echo"},
      {kInterface, "Fail", kFailedError, kFailedMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    MethodCall call(*proxy_, c.interface_name, c.method);
    ScopedDBusError error;
    EXPECT_FALSE(proxy_->CallMethodAndBlockWithErrorDetails(
        &call, ObjectProxy::TIMEOUT_USE_DEFAULT, &error));
    EXPECT_EQ(c.error_name, error.name());
    EXPECT_NE(std::string::npos, error.message().find(c.message_part))
        << error.message();

    std::string async_name, async_message;
    bool called = false;
    MethodCall async_call(*proxy_, c.interface_name, c.method);
    proxy_->CallMethodWithErrorCallback(
        &async_call, ObjectProxy::TIMEOUT_USE_DEFAULT,
        [](Response*) { ADD_FAILURE() << "success reported"; },
        [&](ErrorResponse* response) {
          called = true;
          async_name = response->GetErrorName();
          async_message = response->GetErrorMessage();
        });
    ASSERT_TRUE(aptest::RunLoopUntil([&]() { return called; }));
    EXPECT_EQ(error.name(), async_name);
    EXPECT_EQ(error.message(), async_message);
  }

  // CallMethod reports any failure as a null response.
  bool null_response = false;
  MethodCall fail(*proxy_, kInterface, "Fail");
  proxy_->CallMethod(&fail, ObjectProxy::TIMEOUT_USE_DEFAULT,
                     [&](Response* response) { null_response = !response; });
  EXPECT_TRUE(aptest::RunLoopUntil([&]() { return null_response; }));
}

TEST_F(BusTest, TimeoutsComeBackAsNoReply) {
  MethodCall call(*proxy_, kInterface, "NoReply");
  ScopedDBusError error;
  EXPECT_FALSE(proxy_->CallMethodAndBlockWithErrorDetails(&call, 100, &error));
  EXPECT_EQ(DBUS_ERROR_NO_REPLY, error.name());

  std::string name;
  MethodCall async_call(*proxy_, kInterface, "NoReply");
  proxy_->CallMethodWithErrorCallback(
      &async_call, 100, [](Response*) {},
      [&](ErrorResponse* response) { name = response->GetErrorName(); });
  ASSERT_TRUE(aptest::RunLoopUntil([&]() { return !name.empty(); }));
  EXPECT_EQ(DBUS_ERROR_NO_REPLY, name);
}

// Calls sent now and waited for later: each Wait gets its own call's reply
// whatever the order, an error keeps its name, a silent peer times out, a
// reply never waited for does no harm, and a second Wait fails.
TEST_F(BusTest, CallsWaitedForLaterGetTheirOwnReplies) {
  auto echo = [this](const std::string& text) {
    MethodCall call(kInterface, "Echo");
    MessageWriter(&call).AppendString(text);
    return proxy_->CallMethodLater(&call, ObjectProxy::TIMEOUT_USE_DEFAULT);
  };
  PendingReply first = echo("first");
  PendingReply second = echo("second");
  PendingReply dropped = echo("dropped");
  MethodCall fail(kInterface, "Fail");
  PendingReply failed =
      proxy_->CallMethodLater(&fail, ObjectProxy::TIMEOUT_USE_DEFAULT);
  MethodCall silent(kInterface, "NoReply");
  PendingReply timed_out = proxy_->CallMethodLater(&silent, 100);

  ScopedDBusError error;
  EXPECT_FALSE(timed_out.Wait(&error));
  EXPECT_EQ(DBUS_ERROR_NO_REPLY, error.name());
  const std::vector<std::pair<PendingReply*, std::string>> out_of_order = {
      {&second, "second"}, {&first, "first"}};
  for (const auto& [reply, text] : out_of_order) {
    ScopedDBusError call_error;
    std::unique_ptr<Response> response = reply->Wait(&call_error);
    ASSERT_TRUE(response) << call_error.name();
    std::string echoed;
    EXPECT_TRUE(MessageReader(response.get()).PopString(&echoed));
    EXPECT_EQ(text, echoed);
  }
  ScopedDBusError fail_error;
  EXPECT_FALSE(failed.Wait(&fail_error));
  EXPECT_EQ(kFailedError, fail_error.name());
  ScopedDBusError again;
  EXPECT_FALSE(first.Wait(&again));
  EXPECT_TRUE(again.is_set());
  // The connection goes on after the dropped reply.
  EXPECT_TRUE(CallAndBlock("Echo", "after"));
}

TEST_F(BusTest, FileDescriptorIsReadableByReceiver) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(5, write(fds[1], "hello", 5));
  close(fds[1]);
  MethodCall call(*proxy_, kInterface, "ReadFd");
  MessageWriter(&call).AppendFileDescriptor(fds[0]);
  close(fds[0]);
  std::unique_ptr<Response> response =
      proxy_->CallMethodAndBlock(&call, ObjectProxy::TIMEOUT_USE_DEFAULT);
  ASSERT_TRUE(response);
  std::string contents;
  ASSERT_TRUE(MessageReader(response.get()).PopString(&contents));
  EXPECT_EQ("hello", contents);
}

TEST_F(BusTest, SignalsReachConnectedCallbacks) {
  bool connected = false;
  std::vector<std::string> pings;
  proxy_->ConnectToSignal(
      kInterface, "Ping",
      [&](Signal* signal) {
        std::string text;
        MessageReader(signal).PopString(&text);
        pings.push_back(text);
      },
      [&](const std::string&, const std::string&, bool success) {
        connected = success;
      });
  ASSERT_TRUE(aptest::RunLoopUntil([&]() { return connected; }));
  ASSERT_TRUE(CallAndBlock("EmitPing", "one"));
  ASSERT_TRUE(CallAndBlock("EmitPing", "two"));
  ASSERT_TRUE(aptest::RunLoopUntil([&]() { return pings.size() == 2; }));
  EXPECT_EQ(std::vector<std::string>({"one", "two"}), pings);
}

// What arrives is handled in the order it arrived, replies included: a
// reply and a signal sent after it, both read in while a blocking call
// waited, reach their callbacks reply first.
TEST_F(BusTest, AReplyIsHandledBeforeWhatArrivedAfterIt) {
  bool connected = false;
  std::vector<std::string> seen;
  proxy_->ConnectToSignal(
      kInterface, "Ping", [&](Signal*) { seen.push_back("signal"); },
      [&](const std::string&, const std::string&, bool success) {
        connected = success;
      });
  ASSERT_TRUE(aptest::RunLoopUntil([&]() { return connected; }));
  MethodCall call(*proxy_, kInterface, "Echo");
  MessageWriter(&call).AppendString("first");
  proxy_->CallMethod(&call, ObjectProxy::TIMEOUT_USE_DEFAULT,
                     [&](Response* response) {
                       seen.push_back(response ? "reply" : "no reply");
                     });
  ASSERT_TRUE(CallAndBlock("EmitPing", "after the reply"));
  ASSERT_TRUE(aptest::RunLoopUntil([&]() { return seen.size() == 2; }));
  EXPECT_EQ(std::vector<std::string>({"reply", "signal"}), seen);
}

struct PeerProperties : public PropertySet {
  PeerProperties(ObjectProxy* proxy, PropertyChangedCallback callback)
      : PropertySet(proxy, kInterface, std::move(callback)) {
    RegisterProperty("Blob", &blob);
  }
  Property<std::vector<uint8_t>> blob;
};

TEST_F(BusTest, ByteArrayPropertyAnnouncesOnlyNewBytes) {
  std::vector<std::vector<uint8_t>> seen;
  PeerProperties properties(proxy_, [&](const std::string& name) {
    EXPECT_EQ("Blob", name);
    seen.push_back(properties.blob.value());
  });
  properties.ConnectSignals();
  ASSERT_TRUE(properties.GetAllAndBlock());
  ASSERT_EQ(1u, seen.size());
  EXPECT_TRUE(seen[0].empty());

  auto set_blob = [&](std::vector<uint8_t> bytes) {
    MethodCall call(*proxy_, kInterface, "SetBlob");
    MessageWriter(&call).AppendArrayOfBytes(bytes);
    ASSERT_TRUE(proxy_->CallMethodAndBlock(&call, -1));
  };
  set_blob({1, 2, 3});
  set_blob({1, 2, 3});  // Equal bytes: no announcement.
  set_blob({4});
  // Signals arrive in order, so once {4} is seen, a signal for the equal
  // bytes would have been seen before it.
  ASSERT_TRUE(aptest::RunLoopUntil([&]() { return seen.size() >= 3; }));
  loop_.RunUntilIdle();
  EXPECT_EQ(std::vector<std::vector<uint8_t>>({{}, {1, 2, 3}, {4}}), seen);
  EXPECT_EQ(std::vector<uint8_t>({4}), properties.blob.value());

  // The property is read-only to clients.
  EXPECT_FALSE(properties.blob.SetAndBlock({9}));
  ASSERT_TRUE(properties.blob.GetAndBlock());
  EXPECT_EQ(std::vector<uint8_t>({4}), properties.blob.value());
}

struct LateProperties : public PropertySet {
  LateProperties(ObjectProxy* proxy, PropertyChangedCallback callback)
      : PropertySet(proxy, kInterface, std::move(callback)) {
    RegisterProperty("Count", &count);
    RegisterProperty("Label", &label);
  }
  Property<uint32_t> count;
  Property<std::string> label;
};

// A change announced while a read is on its way is newer than the read's
// answer: the answer must not bring the older value back. A change seen
// before the read was sent does not hold the answer back.
TEST_F(BusTest, PropertyReadsNeverUndoChangesAnnouncedSinceTheyWereSent) {
  ObjectProxy* late = bus_.GetObjectProxy(kService, ObjectPath(kLatePath));
  std::vector<std::string> changes;
  LateProperties properties(late, [&](const std::string& name) {
    changes.push_back(name == "Count"
                          ? "Count " + std::to_string(properties.count.value())
                          : name + " " + properties.label.value());
  });
  properties.ConnectSignals();

  properties.GetAll();  // Count 2 is announced, then 1 answered.
  ASSERT_TRUE(
      aptest::RunLoopUntil([&] { return properties.label.is_valid(); }));
  EXPECT_EQ(2u, properties.count.value());
  EXPECT_EQ((std::vector<std::string>{"Count 2", "Label read"}), changes);

  bool got = false;
  properties.count.Get([&](bool success) { got = success; });
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return got; }));
  EXPECT_EQ(3u, properties.count.value());

  // Count changes quietly to 10; the answer is the newest value again.
  MethodCall set(*late, kInterface, "SetCount");
  MessageWriter writer(&set);
  writer.AppendUint32(10);
  writer.AppendBool(false);
  ASSERT_TRUE(late->CallMethodAndBlock(&set, -1));
  changes.clear();
  properties.GetAll();
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return changes.size() == 2; }));
  EXPECT_EQ(10u, properties.count.value());
  EXPECT_EQ((std::vector<std::string>{"Count 10", "Label read"}), changes);
}

// Records what an object-manager proxy reports for the item interface.
class ItemWatcher : public ObjectManager::Interface {
 public:
  struct ItemProperties : public PropertySet {
    ItemProperties(ObjectProxy* proxy, const std::string& interface_name)
        : PropertySet(proxy, interface_name, nullptr) {
      RegisterProperty("Name", &name);
    }
    Property<std::string> name;
  };

  std::unique_ptr<PropertySet> CreateProperties(
      ObjectProxy* proxy, const ObjectPath&,
      const std::string& interface_name) override {
    return std::make_unique<ItemProperties>(proxy, interface_name);
  }
  void ObjectAdded(const ObjectPath& path, const std::string&) override {
    auto* properties = static_cast<ItemProperties*>(
        manager->GetProperties(path, kItemInterface));
    events.push_back("added " + properties->name.value());
  }
  void ObjectRemoved(const ObjectPath& path, const std::string&) override {
    events.push_back("removed " +
                     path.value().substr(std::string(kItemPathPrefix).size()));
  }

  ObjectManager* manager = nullptr;
  std::vector<std::string> events;
};

TEST_F(BusTest, ObjectManagerSeesObjectsBeforeAndAfterAndRemoval) {
  ItemWatcher watcher;
  watcher.manager = bus_.GetObjectManager(kService, ObjectPath(kManagerPath));
  watcher.manager->RegisterInterface(kItemInterface, &watcher);
  ASSERT_TRUE(
      aptest::RunLoopUntil([&]() { return watcher.events.size() == 1; }));
  EXPECT_EQ("added before", watcher.events[0]);

  ASSERT_TRUE(CallAndBlock("AddItem", "after"));
  ASSERT_TRUE(
      aptest::RunLoopUntil([&]() { return watcher.events.size() == 2; }));
  EXPECT_EQ("added after", watcher.events[1]);
  EXPECT_EQ(2u,
            watcher.manager->GetObjectsWithInterface(kItemInterface).size());

  ASSERT_TRUE(CallAndBlock("RemoveItem", "after"));
  ASSERT_TRUE(
      aptest::RunLoopUntil([&]() { return watcher.events.size() == 3; }));
  EXPECT_EQ("removed after", watcher.events[2]);
  // Nothing of a withdrawn object stays behind, not even its proxy.
  EXPECT_TRUE(aptest::RunLoopUntil([&] {
    return !bus_.FindObjectProxy(
        kService, ObjectPath(kItemPathPrefix + std::string("after")));
  }));
  EXPECT_EQ(std::vector<ObjectPath>(
                {ObjectPath(kItemPathPrefix + std::string("before"))}),
            watcher.manager->GetObjects());
  watcher.manager->UnregisterInterface(kItemInterface);
}

TEST_F(BusTest, NameOwnerCallbacksFollowServiceExitAndReturn) {
  std::vector<std::string> proxy_owners;
  proxy_->SetNameOwnerChangedCallback(
      [&](const std::string&, const std::string& new_owner) {
        proxy_owners.push_back(new_owner);
      });
  std::vector<std::string> bus_owners;
  bus_.ListenForServiceOwnerChange(
      kService, [&](const std::string& owner) { bus_owners.push_back(owner); });
  ItemWatcher watcher;
  watcher.manager = bus_.GetObjectManager(kService, ObjectPath(kManagerPath));
  watcher.manager->RegisterInterface(kItemInterface, &watcher);
  ASSERT_TRUE(
      aptest::RunLoopUntil([&]() { return watcher.events.size() == 1; }));

  peer_.Terminate();
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&]() { return proxy_owners.size() == 1 && bus_owners.size() == 1; }));
  EXPECT_EQ("", proxy_owners[0]);
  EXPECT_EQ("", bus_owners[0]);

  bool available = false;
  proxy_->WaitForServiceToBeAvailable([&](bool ok) { available = ok; });
  ASSERT_TRUE(StartPeer());
  ASSERT_TRUE(aptest::RunLoopUntil([&]() {
    return available && proxy_owners.size() == 2 && bus_owners.size() == 2 &&
           watcher.events.size() == 3;
  }));
  EXPECT_EQ(':', proxy_owners[1][0]);
  EXPECT_EQ(proxy_owners[1], bus_owners[1]);
  // The object manager dropped the objects with the service and read them
  // again when it came back.
  EXPECT_EQ(std::vector<std::string>(
                {"added before", "removed before", "added before"}),
            watcher.events);
  // Calls reach the new process.
  EXPECT_TRUE(CallAndBlock("Echo", "x"));
}

}  // namespace
}  // namespace dbus
