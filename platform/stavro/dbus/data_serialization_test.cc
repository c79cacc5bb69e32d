#include "platform/stavro/dbus/data_serialization.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace stavro {
namespace dbus_utils {
namespace {

// Writes |value| into a fresh message and reads it back.
template <typename T>
void ExpectRoundTrip(const T& value, const std::string& signature) {
  auto message = dbus::Response::CreateEmpty();
  dbus::MessageWriter writer(message.get());
  AppendValueToWriter(&writer, value);
  EXPECT_EQ(signature, message->GetSignature());
  EXPECT_EQ(signature, GetDBusSignature<T>());
  dbus::MessageReader reader(message.get());
  T read{};
  ASSERT_TRUE(PopValueFromReader(&reader, &read)) << signature;
  EXPECT_TRUE(read == value) << signature;
  EXPECT_FALSE(reader.HasMoreData());
}

TEST(DataSerializationTest, EveryTypeRoundTrips) {
  ExpectRoundTrip(true, "b");
  ExpectRoundTrip(uint8_t{255}, "y");
  ExpectRoundTrip(int16_t{-32768}, "n");
  ExpectRoundTrip(uint16_t{65535}, "q");
  ExpectRoundTrip(std::numeric_limits<int32_t>::min(), "i");
  ExpectRoundTrip(std::numeric_limits<uint32_t>::max(), "u");
  ExpectRoundTrip(std::numeric_limits<int64_t>::min(), "x");
  ExpectRoundTrip(std::numeric_limits<uint64_t>::max(), "t");
  ExpectRoundTrip(-1.5, "d");
  ExpectRoundTrip(std::string("text with\nnewline"), "s");
  ExpectRoundTrip(dbus::ObjectPath("/org/example/Object"), "o");
  ExpectRoundTrip(std::vector<uint8_t>{0, 1, 254, 255}, "ay");
  ExpectRoundTrip(std::vector<uint8_t>{}, "ay");
  ExpectRoundTrip(std::vector<std::string>{"a", "", "c"}, "as");
  ExpectRoundTrip(std::vector<bool>{true, false, true}, "ab");
  ExpectRoundTrip(std::vector<dbus::ObjectPath>{dbus::ObjectPath("/a")}, "ao");
  ExpectRoundTrip(std::map<std::string, std::string>{{"k", "v"}, {"", ""}},
                  "a{ss}");
  ExpectRoundTrip(std::vector<std::map<std::string, std::string>>{{{"a", "b"}}},
                  "aa{ss}");
  ExpectRoundTrip(Any(int32_t{7}), "v");
  ExpectRoundTrip(std::make_tuple(int32_t{1}, std::string("x"), true), "(isb)");
  ExpectRoundTrip(std::make_pair(std::string("k"), uint32_t{2}), "(su)");
  ExpectRoundTrip(std::vector<std::tuple<std::string, int64_t>>{{"a", -1}},
                  "a(sx)");

  VariantDictionary inner = {{"flag", false}};
  VariantDictionary dictionary = {
      {"bool", true},
      {"byte", uint8_t{1}},
      {"int", int32_t{-3}},
      {"uint64", uint64_t{1} << 40},
      {"double", 0.25},
      {"text", std::string("hello")},
      {"path", dbus::ObjectPath("/x")},
      {"bytes", std::vector<uint8_t>{1, 2}},
      {"texts", std::vector<std::string>{"a", "b"}},
      {"flags", std::vector<bool>{false, true}},
      {"paths", std::vector<dbus::ObjectPath>{dbus::ObjectPath("/y")}},
      {"dict", inner},
      {"string_dict", std::map<std::string, std::string>{{"a", "b"}}},
      {"dicts", std::vector<VariantDictionary>{inner, {}}},
      {"variants", std::vector<Any>{Any(int32_t{1}), Any(std::string("s"))}},
  };
  ExpectRoundTrip(dictionary, "a{sv}");
  ExpectRoundTrip(std::vector<VariantDictionary>{dictionary, {}}, "aa{sv}");
  ExpectRoundTrip(std::map<std::string, VariantDictionary>{{"i", dictionary}},
                  "a{sa{sv}}");
}

TEST(DataSerializationTest, VariantsKeepTheirExactType) {
  auto message = dbus::Response::CreateEmpty();
  dbus::MessageWriter writer(message.get());
  AppendValueToWriterAsVariant(&writer, int64_t{5});
  AppendValueToWriterAsVariant(&writer, std::vector<std::string>{"x"});
  dbus::MessageReader reader(message.get());
  Any first;
  ASSERT_TRUE(PopValueFromReader(&reader, &first));
  EXPECT_TRUE(first.IsTypeCompatible<int64_t>());
  EXPECT_FALSE(first.IsTypeCompatible<int32_t>());
  std::vector<std::string> second;
  ASSERT_TRUE(PopVariantValueFromReader(&reader, &second));
  EXPECT_EQ(std::vector<std::string>{"x"}, second);
}

TEST(DataSerializationTest, NestedVariantReadsAsItsInnerValue) {
  auto message = dbus::Response::CreateEmpty();
  dbus::MessageWriter writer(message.get());
  dbus::MessageWriter outer(nullptr);
  writer.OpenVariant("v", &outer);
  AppendValueToWriterAsVariant(&outer, std::string("inner"));
  writer.CloseContainer(&outer);
  dbus::MessageReader reader(message.get());
  Any value;
  ASSERT_TRUE(PopValueFromReader(&reader, &value));
  EXPECT_EQ(Any(std::string("inner")), value);
}

TEST(DataSerializationTest, VariantSignatureNamesTheHeldType) {
  EXPECT_EQ("u", GetVariantSignature(Any(uint32_t{1})));
  EXPECT_EQ("aa{sv}",
            GetVariantSignature(Any(std::vector<VariantDictionary>{})));
  EXPECT_EQ("ab", GetVariantSignature(Any(std::vector<bool>{})));
  EXPECT_EQ("float", GetVariantSignature(Any(1.5f)));
}

// Variants of types no C++ type stands for still read, name their D-Bus
// type, and go back on the bus unchanged.
TEST(DataSerializationTest, VariantOfAnyOtherTypeReadsAsOpaqueValue) {
  using Point = std::tuple<std::string, int32_t>;
  struct Case {
    const char* signature;
    std::function<void(dbus::MessageWriter*)> append;
  };
  const std::vector<Case> cases = {
      {"(si)",
       [](dbus::MessageWriter* writer) {
         AppendValueToWriterAsVariant(writer, Point{"x", 1});
       }},
      {"a{id}",
       [](dbus::MessageWriter* writer) {
         AppendValueToWriterAsVariant(writer,
                                      std::map<int32_t, double>{{1, 2.5}});
       }},
      {"a(si)",
       [](dbus::MessageWriter* writer) {
         AppendValueToWriterAsVariant(writer, std::vector<Point>{{"y", 2}});
       }},
      // A structure two variants deep reads as the structure.
      {"(si)",
       [](dbus::MessageWriter* writer) {
         dbus::MessageWriter outer(nullptr);
         writer->OpenVariant("v", &outer);
         dbus::MessageWriter middle(nullptr);
         outer.OpenVariant("v", &middle);
         AppendValueToWriterAsVariant(&middle, Point{"x", 1});
         outer.CloseContainer(&middle);
         writer->CloseContainer(&outer);
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.signature);
    auto message = dbus::Response::CreateEmpty();
    dbus::MessageWriter writer(message.get());
    test.append(&writer);
    writer.AppendInt32(9);
    dbus::MessageReader reader(message.get());
    Any value;
    ASSERT_TRUE(PopValueFromReader(&reader, &value));
    ASSERT_TRUE(value.IsTypeCompatible<OpaqueValue>());
    EXPECT_EQ(test.signature, GetVariantSignature(value));
    int32_t next = 0;
    EXPECT_TRUE(reader.PopInt32(&next));  // nothing skipped or left over
    EXPECT_EQ(9, next);

    auto copy = dbus::Response::CreateEmpty();
    dbus::MessageWriter copy_writer(copy.get());
    AppendValueToWriter(&copy_writer, value);
    dbus::MessageReader copy_reader(copy.get());
    Any again;
    ASSERT_TRUE(PopValueFromReader(&copy_reader, &again));
    EXPECT_EQ(value, again);
  }

  // Written back, the structure reads as its own type.
  auto message = dbus::Response::CreateEmpty();
  dbus::MessageWriter writer(message.get());
  cases[0].append(&writer);
  cases[0].append(&writer);
  AppendValueToWriterAsVariant(&writer, Point{"x", 2});
  dbus::MessageReader reader(message.get());
  Any first, second, other;
  ASSERT_TRUE(PopValueFromReader(&reader, &first));
  ASSERT_TRUE(PopValueFromReader(&reader, &second));
  ASSERT_TRUE(PopValueFromReader(&reader, &other));
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  auto out = dbus::Response::CreateEmpty();
  dbus::MessageWriter out_writer(out.get());
  AppendValueToWriter(&out_writer, first);
  dbus::MessageReader out_reader(out.get());
  Point point;
  ASSERT_TRUE(PopVariantValueFromReader(&out_reader, &point));
  EXPECT_EQ(Point("x", 1), point);
}

// One value of an unknown type no longer refuses the dictionary around it.
TEST(DataSerializationTest, DictionaryKeepsValuesOfOtherTypes) {
  auto message = dbus::Response::CreateEmpty();
  dbus::MessageWriter writer(message.get());
  dbus::MessageWriter array(nullptr);
  writer.OpenArray("{sv}", &array);
  for (const char* key : {"point", "name"}) {
    dbus::MessageWriter entry(nullptr);
    array.OpenDictEntry(&entry);
    entry.AppendString(key);
    if (std::string(key) == "point") {
      AppendValueToWriterAsVariant(&entry,
                                   std::make_tuple(int32_t{1}, int32_t{2}));
    } else {
      entry.AppendVariantOfString("ap");
    }
    array.CloseContainer(&entry);
  }
  writer.CloseContainer(&array);
  dbus::MessageReader reader(message.get());
  VariantDictionary dictionary;
  ASSERT_TRUE(PopValueFromReader(&reader, &dictionary));
  EXPECT_EQ("(ii)", GetVariantSignature(dictionary["point"]));
  EXPECT_EQ("ap", GetVariantValueOrDefault<std::string>(dictionary, "name"));
}

TEST(DataSerializationTest, MismatchedTypesAreRefused) {
  auto message = dbus::Response::CreateEmpty();
  dbus::MessageWriter writer(message.get());
  AppendValueToWriter(&writer, std::vector<int32_t>{});
  AppendValueToWriter(&writer, std::map<std::string, Any>{});
  AppendValueToWriter(&writer, int32_t{1});
  AppendValueToWriterAsVariant(&writer, std::string("text"));

  dbus::MessageReader reader(message.get());
  std::vector<std::string> strings;
  EXPECT_FALSE(PopValueFromReader(&reader, &strings));  // empty "ai"
  std::vector<int32_t> ints;
  EXPECT_TRUE(PopValueFromReader(&reader, &ints));
  std::map<std::string, std::string> string_dict;
  EXPECT_FALSE(PopValueFromReader(&reader, &string_dict));  // "a{sv}"
  VariantDictionary dictionary;
  EXPECT_TRUE(PopValueFromReader(&reader, &dictionary));
  int64_t wide = 0;
  EXPECT_FALSE(PopValueFromReader(&reader, &wide));  // "i"
  int32_t narrow = 0;
  EXPECT_TRUE(PopValueFromReader(&reader, &narrow));
  int32_t in_variant = 0;
  EXPECT_FALSE(PopVariantValueFromReader(&reader, &in_variant));  // "v" of "s"
}

TEST(DataSerializationTest, FileDescriptorIsDuplicated) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  dbus::FileDescriptor write_end(fds[1]);
  auto message = dbus::Response::CreateEmpty();
  dbus::MessageWriter writer(message.get());
  AppendValueToWriter(&writer, write_end);
  EXPECT_EQ("h", message->GetSignature());
  dbus::MessageReader reader(message.get());
  dbus::FileDescriptor received;
  ASSERT_TRUE(PopValueFromReader(&reader, &received));
  ASSERT_TRUE(received.is_valid());
  EXPECT_NE(write_end.get(), received.get());
  ASSERT_EQ(1, write(received.get(), "x", 1));
  char byte = 0;
  ASSERT_EQ(1, read(fds[0], &byte, 1));
  EXPECT_EQ('x', byte);
  close(fds[0]);
}

// Stands in for a generated protocol-buffer class.
struct FakeMessage {
  std::string payload;
  bool SerializeToString(std::string* out) const {
    *out = payload;
    return true;
  }
  bool ParseFromArray(const void* data, int size) {
    if (size > 0 && static_cast<const char*>(data)[0] == '!') return false;
    payload.assign(static_cast<const char*>(data), size);
    return true;
  }
};

TEST(DataSerializationTest, ProtocolBufferMessagesTravelAsBytes) {
  auto message = dbus::Response::CreateEmpty();
  dbus::MessageWriter writer(message.get());
  AppendValueToWriter(&writer, FakeMessage{std::string("a\0b", 3)});
  AppendValueToWriter(&writer, FakeMessage{"!bad"});
  EXPECT_EQ("ayay", message->GetSignature());
  dbus::MessageReader reader(message.get());
  FakeMessage read;
  ASSERT_TRUE(PopValueFromReader(&reader, &read));
  EXPECT_EQ(std::string("a\0b", 3), read.payload);
  EXPECT_FALSE(PopValueFromReader(&reader, &read));
}

}  // namespace
}  // namespace dbus_utils
}  // namespace stavro
