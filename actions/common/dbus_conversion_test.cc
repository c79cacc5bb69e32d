#include "actions/common/dbus_conversion.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/dbus/message.h"
#include "platform/stavro/dbus/data_serialization.h"

namespace quorvane {
namespace actions {
namespace {

using nlohmann::json;
using stavro::Any;
using stavro::VariantDictionary;

TEST(DbusConversionTest, VariantsBecomeJsonValues) {
  VariantDictionary inner = {{"_x", int32_t{1}}};
  struct Case {
    Any variant;
    json expected;
  } cases[] = {
      {true, true},
      {std::vector<bool>{true, false}, json::array({true, false})},
      {int32_t{-7}, -7},
      {std::vector<int32_t>{1, 2}, json::array({1, 2})},
      {0.5, 0.5},
      {std::vector<double>{}, json::array()},
      {std::string("text"), "text"},
      {std::vector<std::string>{"a", "b"}, json::array({"a", "b"})},
      {inner, json{{"_x", 1}}},
      {std::vector<VariantDictionary>{inner, {}},
       json::array({json{{"_x", 1}}, json::object()})},
      {std::vector<Any>{int32_t{1}, std::string("s"), std::vector<Any>{false}},
       json::array({1, "s", json::array({false})})},
  };
  for (const Case& test : cases) {
    std::optional<json> value = CreateValue(test.variant);
    ASSERT_TRUE(value) << test.expected;
    EXPECT_EQ(test.expected, *value);
  }
}

TEST(DbusConversionTest, UnsupportedTypeFailsTheWholeDictionary) {
  VariantDictionary good = {{"_on", true}};
  std::optional<json> converted = DictionaryFromVariantDictionary(good);
  ASSERT_TRUE(converted);
  EXPECT_EQ((json{{"_on", true}}), *converted);

  Any unsupported[] = {
      uint32_t{1},
      int64_t{1},
      uint8_t{1},
      std::vector<uint8_t>{1},
      // Deep inside a list and a dictionary.
      std::vector<Any>{int32_t{1}, std::vector<Any>{int16_t{2}}},
      VariantDictionary{{"_deep", uint64_t{3}}},
  };
  for (const Any& bad : unsupported) {
    VariantDictionary dictionary = good;
    dictionary["_bad"] = bad;
    stavro::ErrorPtr error;
    EXPECT_FALSE(DictionaryFromVariantDictionary(dictionary, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ("tessaly", error->GetDomain());
    EXPECT_EQ("unknown_type", error->GetCode());
    EXPECT_FALSE(DictionaryFromVariantDictionary(dictionary));
  }
  stavro::ErrorPtr error;
  EXPECT_FALSE(CreateValue(uint32_t{5}, &error));
  EXPECT_EQ("Type 'u' is not supported.", error->GetMessage());
}

TEST(DbusConversionTest, DottedKeysExpandIntoNestedDictionaries) {
  VariantDictionary dictionary = {
      {"a.b", std::string("x")},
      {"a.c", int32_t{2}},
      {"n", int32_t{1}},
      {"n.m", true},  // replaces the number met on the way
      {"_t", VariantDictionary{{"_k.l", 0.5}}},
  };
  std::optional<json> converted = DictionaryFromVariantDictionary(dictionary);
  ASSERT_TRUE(converted);
  EXPECT_EQ((json{{"a", {{"b", "x"}, {"c", 2}}},
                  {"n", {{"m", true}}},
                  {"_t", {{"_k", {{"l", 0.5}}}}}}),
            *converted);
}

TEST(DbusConversionTest, JsonValuesBecomeVariants) {
  struct Case {
    json value;
    Any expected;
    std::string signature;
  } cases[] = {
      {true, true, "b"},
      {-3, int32_t{-3}, "i"},
      {7u, int32_t{7}, "i"},
      {0.25, 0.25, "d"},
      {"s", std::string("s"), "s"},
      {json::array({1, 2}), std::vector<int32_t>{1, 2}, "ai"},
      {json::array({1.5}), std::vector<double>{1.5}, "ad"},
      {json::array(), std::vector<Any>{}, "av"},
      {json::array({true}), std::vector<bool>{true}, "ab"},
      {json::array({"a"}), std::vector<std::string>{"a"}, "as"},
      {json::array({json{{"_k", 1}}}),
       std::vector<VariantDictionary>{{{"_k", int32_t{1}}}}, "aa{sv}"},
      {json::array({json::array({1, 2}), json::array({"x"})}),
       std::vector<Any>{std::vector<int32_t>{1, 2},
                        std::vector<std::string>{"x"}},
       "av"},
      // Numbers beyond 32 bits saturate.
      {int64_t{1} << 40, std::numeric_limits<int32_t>::max(), "i"},
      {-(int64_t{1} << 40), std::numeric_limits<int32_t>::min(), "i"},
      {std::numeric_limits<uint64_t>::max(),
       std::numeric_limits<int32_t>::max(), "i"},
  };
  for (const Case& test : cases) {
    Any variant = CreateAny(test.value);
    EXPECT_EQ(test.expected, variant) << test.value;
    EXPECT_EQ(test.signature, stavro::dbus_utils::GetVariantSignature(variant))
        << test.value;
  }
}

TEST(DbusConversionTest, DottedKeysStayLiteralTowardsDBus) {
  json dictionary;
  dictionary["_a._b"] = 1;
  VariantDictionary converted = VariantDictionaryFromDictionary(dictionary);
  ASSERT_EQ(1u, converted.size());
  EXPECT_EQ(Any(int32_t{1}), converted["_a._b"]);
}

TEST(DbusConversionTest, RoundTripThroughAMessage) {
  json results = {{"_lights", json::array({json{{"_lightId", 10},
                                                {"_name", "Hall"},
                                                {"_colorCoordX", 0.3},
                                                {"_on", false}}})},
                  {"_scenes", json::array()}};
  auto message = dbus::Response::CreateEmpty();
  dbus::MessageWriter writer(message.get());
  stavro::dbus_utils::AppendValueToWriter(
      &writer, VariantDictionaryFromDictionary(results));
  // A variant wrapping another variant reads as the inner value.
  dbus::MessageWriter outer(nullptr);
  writer.OpenVariant("v", &outer);
  stavro::dbus_utils::AppendValueToWriterAsVariant(&outer,
                                                   std::string("inner"));
  writer.CloseContainer(&outer);

  dbus::MessageReader reader(message.get());
  VariantDictionary read;
  ASSERT_TRUE(stavro::dbus_utils::PopValueFromReader(&reader, &read));
  std::optional<json> back = DictionaryFromVariantDictionary(read);
  ASSERT_TRUE(back);
  EXPECT_EQ(results, *back);
  Any nested;
  ASSERT_TRUE(stavro::dbus_utils::PopValueFromReader(&reader, &nested));
  EXPECT_EQ(json("inner"), CreateValue(nested));
}

TEST(DbusConversionDeathTest, ValuesTheProgramNeverBuildsAreFatal) {
  EXPECT_DEATH(CreateAny(json::array({1, "x"})),
               "Unsupported different type elements: 2 and 4");
  EXPECT_DEATH(CreateAny(json(nullptr)), "Unexpected JSON value type: 0");
  EXPECT_DEATH(CreateAny(json::array({nullptr})),
               "Unsupported JSON value type for list element: 0");
}

}  // namespace
}  // namespace actions
}  // namespace quorvane
