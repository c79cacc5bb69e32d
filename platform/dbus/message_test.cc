#include "platform/dbus/message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace dbus {
namespace {

TEST(ObjectPathTest, Validity) {
  struct Case {
    const char* path;
    bool valid;
  } cases[] = {
      {"/", true},
      {"/org", true},
      {"/org/salvetto/ap/Controller", true},
      {"/a_b/C0", true},
      {"", false},
      {"org", false},
      {"//", false},
      {"/org/", false},
      {"/org//ap", false},
      {"/org/sal-vetto", false},
      {"/org/s.v", false},
      {"/\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.valid, ObjectPath(c.path).IsValid()) << c.path;
  }
}

TEST(MessageTest, HeaderSettersRejectInvalidNames) {
  MethodCall call("org.example.Iface", "Method");
  EXPECT_EQ("org.example.Iface", call.GetInterface());
  EXPECT_EQ("Method", call.GetMember());
  EXPECT_FALSE(call.SetPath(ObjectPath("not/a/path")));
  EXPECT_TRUE(call.SetPath(ObjectPath("/a/b")));
  EXPECT_EQ(ObjectPath("/a/b"), call.GetPath());
  EXPECT_FALSE(call.SetInterface("nodots"));
  EXPECT_FALSE(call.SetMember("bad.member"));
  EXPECT_FALSE(call.SetDestination("bad..name"));
  EXPECT_TRUE(call.SetDestination("org.example.Service"));
  EXPECT_EQ("org.example.Service", call.GetDestination());
}

// A call addressed when it is made carries all four fields; a bad name
// never reaches libdbus (which would abort) and leaves the call unaddressed,
// and a later change of destination or path is not mistaken for the target
// it was built with.
TEST(MessageTest, AddressedCallCarriesItsTargetAndRefusesBadNames) {
  const ObjectPath path("/org/example/Object");
  {
    MethodCall call("org.example.Service", path, "org.example.Iface", "Get");
    EXPECT_EQ("org.example.Service", call.GetDestination());
    EXPECT_EQ(path, call.GetPath());
    EXPECT_EQ("org.example.Iface", call.GetInterface());
    EXPECT_EQ("Get", call.GetMember());
    EXPECT_TRUE(call.IsAddressedTo("org.example.Service", path));
    EXPECT_FALSE(call.IsAddressedTo("org.example.Other", path));
    EXPECT_FALSE(call.IsAddressedTo("org.example.Service", ObjectPath("/")));
    ASSERT_TRUE(call.SetDestination("org.example.Other"));
    EXPECT_FALSE(call.IsAddressedTo("org.example.Service", path));
    EXPECT_FALSE(call.IsAddressedTo("org.example.Other", path));
  }
  {
    MethodCall call("org.example.Service", path, "org.example.Iface", "Get");
    ASSERT_TRUE(call.SetPath(ObjectPath("/other")));
    EXPECT_FALSE(call.IsAddressedTo("org.example.Service", path));
  }
  struct Case {
    const char* service;
    const char* path;
    const char* interface_name;
    const char* member;
  } cases[] = {
      {"bad..name", "/org/example/Object", "org.example.Iface", "Get"},
      {"org.example.Service", "not/a/path", "org.example.Iface", "Get"},
      {"org.example.Service", "/org/example/Object", "nodots", "Get"},
      {"org.example.Service", "/org/example/Object", "org.example.Iface",
       "bad.member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.path + " " +
                 c.interface_name + " " + c.member);
    MethodCall call(c.service, ObjectPath(c.path), c.interface_name, c.member);
    EXPECT_FALSE(call.IsAddressedTo(c.service, ObjectPath(c.path)));
    EXPECT_EQ(MethodCall::MESSAGE_METHOD_CALL, call.GetMessageType());
  }
}

// Every basic type and the containers the programs use survive a write and
// a read, and the signature is what a peer expects.
TEST(MessageTest, EveryTypeRoundTrips) {
  std::unique_ptr<Response> message = Response::CreateEmpty();
  MessageWriter writer(message.get());
  writer.AppendByte(0xfe);
  writer.AppendBool(true);
  writer.AppendInt16(-12345);
  writer.AppendUint16(54321);
  writer.AppendInt32(-1234567890);
  writer.AppendUint32(4000000000u);
  writer.AppendInt64(-1234567890123456789LL);
  writer.AppendUint64(18000000000000000000ULL);
  writer.AppendDouble(3.25);
  writer.AppendString("caf\xC3\xA9");
  writer.AppendObjectPath(ObjectPath("/org/example/Obj"));
  writer.AppendSignature("a{sv}");
  const uint8_t bytes[] = {0, 1, 2, 255};
  writer.AppendArrayOfBytes(bytes, sizeof(bytes));
  writer.AppendArrayOfBytes(nullptr, 0);
  writer.AppendArrayOfStrings({"a", "", "c"});
  writer.AppendArrayOfObjectPaths({ObjectPath("/x"), ObjectPath("/y/z")});
  writer.AppendDictOfStrings({{"k1", "v1"}, {"k2", ""}});
  {
    // a{sv}
    MessageWriter array(nullptr);
    writer.OpenArray("{sv}", &array);
    MessageWriter entry(nullptr);
    array.OpenDictEntry(&entry);
    entry.AppendString("n");
    entry.AppendVariantOfInt32(7);
    array.CloseContainer(&entry);
    MessageWriter entry2(nullptr);
    array.OpenDictEntry(&entry2);
    entry2.AppendString("s");
    entry2.AppendVariantOfString("text");
    array.CloseContainer(&entry2);
    writer.CloseContainer(&array);
  }
  {
    // aa{ss}
    MessageWriter outer(nullptr);
    writer.OpenArray("a{ss}", &outer);
    outer.AppendDictOfStrings({{"a", "1"}});
    outer.AppendDictOfStrings({});
    writer.CloseContainer(&outer);
  }
  {
    // (isv)
    MessageWriter st(nullptr);
    writer.OpenStruct(&st);
    st.AppendInt32(5);
    st.AppendString("five");
    st.AppendVariantOfBool(false);
    writer.CloseContainer(&st);
  }
  {
    // v holding ay
    MessageWriter variant(nullptr);
    writer.OpenVariant("ay", &variant);
    variant.AppendArrayOfBytes({9, 8});
    writer.CloseContainer(&variant);
  }

  EXPECT_EQ("ybnqiuxtdsogayayasaoa{ss}a{sv}aa{ss}(isv)v",
            message->GetSignature());

  MessageReader reader(message.get());
  uint8_t y;
  bool b;
  int16_t n;
  uint16_t q;
  int32_t i;
  uint32_t u;
  int64_t x;
  uint64_t t;
  double d;
  std::string s, g;
  ObjectPath o;
  // A pop of the wrong type fails without advancing.
  EXPECT_FALSE(reader.PopBool(&b));
  ASSERT_TRUE(reader.PopByte(&y));
  EXPECT_EQ(0xfe, y);
  ASSERT_TRUE(reader.PopBool(&b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(reader.PopInt16(&n));
  EXPECT_EQ(-12345, n);
  ASSERT_TRUE(reader.PopUint16(&q));
  EXPECT_EQ(54321, q);
  ASSERT_TRUE(reader.PopInt32(&i));
  EXPECT_EQ(-1234567890, i);
  ASSERT_TRUE(reader.PopUint32(&u));
  EXPECT_EQ(4000000000u, u);
  ASSERT_TRUE(reader.PopInt64(&x));
  EXPECT_EQ(-1234567890123456789LL, x);
  ASSERT_TRUE(reader.PopUint64(&t));
  EXPECT_EQ(18000000000000000000ULL, t);
  ASSERT_TRUE(reader.PopDouble(&d));
  EXPECT_EQ(3.25, d);
  ASSERT_TRUE(reader.PopString(&s));
  EXPECT_EQ("caf\xC3\xA9", s);
  ASSERT_TRUE(reader.PopObjectPath(&o));
  EXPECT_EQ("/org/example/Obj", o.value());
  ASSERT_TRUE(reader.PopSignature(&g));
  EXPECT_EQ("a{sv}", g);
  std::vector<uint8_t> ay;
  ASSERT_TRUE(reader.PopArrayOfBytesAsVector(&ay));
  EXPECT_EQ(std::vector<uint8_t>({0, 1, 2, 255}), ay);
  ASSERT_TRUE(reader.PopArrayOfBytesAsVector(&ay));
  EXPECT_TRUE(ay.empty());
  std::vector<std::string> as;
  ASSERT_TRUE(reader.PopArrayOfStrings(&as));
  EXPECT_EQ(std::vector<std::string>({"a", "", "c"}), as);
  std::vector<ObjectPath> ao;
  ASSERT_TRUE(reader.PopArrayOfObjectPaths(&ao));
  ASSERT_EQ(2u, ao.size());
  EXPECT_EQ("/y/z", ao[1].value());
  std::map<std::string, std::string> ass;
  ASSERT_TRUE(reader.PopDictOfStrings(&ass));
  EXPECT_EQ((std::map<std::string, std::string>{{"k1", "v1"}, {"k2", ""}}),
            ass);
  {
    EXPECT_EQ("a{sv}", reader.GetDataSignature());
    MessageReader array(nullptr);
    ASSERT_TRUE(reader.PopArray(&array));
    MessageReader entry(nullptr);
    ASSERT_TRUE(array.PopDictEntry(&entry));
    ASSERT_TRUE(entry.PopString(&s));
    EXPECT_EQ("n", s);
    EXPECT_FALSE(entry.PopVariantOfString(&s));
    ASSERT_TRUE(entry.PopVariantOfInt32(&i));
    EXPECT_EQ(7, i);
    MessageReader entry2(nullptr);
    ASSERT_TRUE(array.PopDictEntry(&entry2));
    ASSERT_TRUE(entry2.PopString(&s));
    ASSERT_TRUE(entry2.PopVariantOfString(&s));
    EXPECT_EQ("text", s);
    EXPECT_FALSE(array.HasMoreData());
  }
  {
    MessageReader outer(nullptr);
    ASSERT_TRUE(reader.PopArray(&outer));
    ASSERT_TRUE(outer.PopDictOfStrings(&ass));
    EXPECT_EQ("1", ass["a"]);
    ASSERT_TRUE(outer.PopDictOfStrings(&ass));
    EXPECT_TRUE(ass.empty());
    EXPECT_FALSE(outer.HasMoreData());
  }
  {
    MessageReader st(nullptr);
    ASSERT_TRUE(reader.PopStruct(&st));
    ASSERT_TRUE(st.PopInt32(&i));
    ASSERT_TRUE(st.PopString(&s));
    EXPECT_EQ("five", s);
    ASSERT_TRUE(st.PopVariantOfBool(&b));
    EXPECT_FALSE(b);
  }
  {
    MessageReader variant(nullptr);
    ASSERT_TRUE(reader.PopVariant(&variant));
    ASSERT_TRUE(variant.PopArrayOfBytesAsVector(&ay));
    EXPECT_EQ(std::vector<uint8_t>({9, 8}), ay);
  }
  EXPECT_FALSE(reader.HasMoreData());
  EXPECT_FALSE(reader.PopByte(&y));
}

// Text from outside may be malformed; libdbus would abort on it, so the
// writer repairs it instead.
TEST(MessageTest, InvalidUtf8AndPathsAreRepairedNotFatal) {
  std::unique_ptr<Response> message = Response::CreateEmpty();
  MessageWriter writer(message.get());
  writer.AppendString(
      std::string("a\xFF"
                  "b\0c",
                  5));
  writer.AppendObjectPath(ObjectPath("no slash"));
  MessageReader reader(message.get());
  std::string s;
  ASSERT_TRUE(reader.PopString(&s));
  EXPECT_EQ(
      "a\xEF\xBF\xBD"
      "b\xEF\xBF\xBD"
      "c",
      s);
  ObjectPath o;
  ASSERT_TRUE(reader.PopObjectPath(&o));
  EXPECT_EQ("/", o.value());
}

TEST(MessageTest, CopyOfNestedValues) {
  std::unique_ptr<Response> source = Response::CreateEmpty();
  MessageWriter writer(source.get());
  MessageWriter array(nullptr);
  writer.OpenArray("{sv}", &array);
  MessageWriter entry(nullptr);
  array.OpenDictEntry(&entry);
  entry.AppendString("list");
  MessageWriter variant(nullptr);
  entry.OpenVariant("as", &variant);
  variant.AppendArrayOfStrings({"x", "y"});
  entry.CloseContainer(&variant);
  array.CloseContainer(&entry);
  writer.CloseContainer(&array);
  writer.AppendUint64(42);

  std::unique_ptr<Response> copy = Response::CreateEmpty();
  MessageWriter copy_writer(copy.get());
  MessageReader reader(source.get());
  while (reader.HasMoreData()) ASSERT_TRUE(copy_writer.AppendCopyOf(&reader));
  EXPECT_EQ("a{sv}t", copy->GetSignature());
  MessageReader copy_reader(copy.get());
  MessageReader copy_array(nullptr);
  ASSERT_TRUE(copy_reader.PopArray(&copy_array));
  MessageReader copy_entry(nullptr);
  ASSERT_TRUE(copy_array.PopDictEntry(&copy_entry));
  std::string key;
  ASSERT_TRUE(copy_entry.PopString(&key));
  MessageReader copy_variant(nullptr);
  ASSERT_TRUE(copy_entry.PopVariant(&copy_variant));
  std::vector<std::string> list;
  ASSERT_TRUE(copy_variant.PopArrayOfStrings(&list));
  EXPECT_EQ(std::vector<std::string>({"x", "y"}), list);
}

// A variant or an array holds exactly one complete type; anything else
// would write a message no reader can take apart, so it stops the process.
TEST(MessageDeathTest, ContainersTakeOneCompleteType) {
  const struct {
    bool variant;  // Else an array of the signature.
    const char* signature;
  } kBad[] = {{true, ""},   {true, "ii"},  {true, "a"},  {true, "{sv}"},
              {true, "(i"}, {true, "z"},   {false, ""}, {false, "ii"},
              {false, "a"}, {false, "(i"}, {false, "z"}};
  for (const auto& c : kBad) {
    SCOPED_TRACE(std::string(c.variant ? "variant " : "array ") + c.signature);
    EXPECT_DEATH(
        {
          std::unique_ptr<Response> message = Response::CreateEmpty();
          MessageWriter writer(message.get());
          MessageWriter inner(nullptr);
          if (c.variant) {
            writer.OpenVariant(c.signature, &inner);
          } else {
            writer.OpenArray(c.signature, &inner);
          }
        },
        c.variant ? "variant signature" : "array element signature");
  }
  // Every basic type and a container type are taken.
  std::unique_ptr<Response> message = Response::CreateEmpty();
  MessageWriter writer(message.get());
  for (const char* good : {"y", "b", "n", "q", "i", "u", "x", "t", "d", "s",
                           "o", "g", "h", "v", "as", "a{sv}", "(is)"}) {
    MessageWriter variant(nullptr);
    writer.OpenVariant(good, &variant);
    writer.CloseContainer(&variant);
    MessageWriter array(nullptr);
    writer.OpenArray(good, &array);
    writer.CloseContainer(&array);
  }
}

TEST(MessageTest, FileDescriptorIsDuplicatedIntoMessage) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::unique_ptr<Response> message = Response::CreateEmpty();
  MessageWriter writer(message.get());
  writer.AppendFileDescriptor(fds[1]);
  close(fds[1]);
  MessageReader reader(message.get());
  FileDescriptor fd;
  ASSERT_TRUE(reader.PopFileDescriptor(&fd));
  ASSERT_TRUE(fd.is_valid());
  ASSERT_EQ(1, write(fd.get(), "x", 1));
  char c = 0;
  ASSERT_EQ(1, read(fds[0], &c, 1));
  EXPECT_EQ('x', c);
  close(fds[0]);
}

TEST(MessageTest, ErrorResponseCarriesNameAndMessage) {
  MethodCall call("org.example.I", "M");
  call.SetSerial(5);
  std::unique_ptr<ErrorResponse> error = ErrorResponse::FromMethodCall(
      &call, "org.example.Error.Nope", "it failed");
  EXPECT_EQ("org.example.Error.Nope", error->GetErrorName());
  EXPECT_EQ("it failed", error->GetErrorMessage());
  EXPECT_EQ(5u, error->GetReplySerial());
  // An unusable error name falls back to the generic failure.
  error = ErrorResponse::FromMethodCall(&call, "bad", "x");
  EXPECT_EQ(DBUS_ERROR_FAILED, error->GetErrorName());
}

}  // namespace
}  // namespace dbus
