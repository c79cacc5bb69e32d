#include "platform/stavro/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace stavro {
namespace {

std::string Nested(int levels, const std::string& open,
                   const std::string& close, const std::string& inner = "1") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(ParseJsonTest, RefusesWhatDoesNotParseOrNestsTooDeep) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"object", R"({"a": [1, {"b": null}], "c": "x"})", true},
      {"scalar", "42", true},
      {"arrays at the limit", Nested(kMaxJsonDepth, "[", "]"), true},
      {"arrays past the limit", Nested(kMaxJsonDepth + 1, "[", "]"), false},
      {"objects at the limit", Nested(kMaxJsonDepth, R"({"a":)", "}"), true},
      {"objects past the limit", Nested(kMaxJsonDepth + 1, R"({"a":)", "}"),
       false},
      {"mixed past the limit", Nested(kMaxJsonDepth / 2 + 1, R"([{"a":)", "}]"),
       false},
      // The request that brought the actions API down.
      {"450000 levels", Nested(450000, "[", "]"), false},
      {"brackets inside a string",
       R"({"a": ")" + std::string(1000, '[') + R"("})", true},
      {"syntax error", R"({"a": )", false},
      {"trailing text", R"({"a": 1} x)", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    nlohmann::json value = ParseJson(c.text);
    EXPECT_EQ(!value.is_discarded(), c.accepted) << c.name;
  }
}

TEST(ParseJsonTest, KeepsTheValueAndTakesBytesAndALimit) {
  nlohmann::json value = ParseJson(R"({"a": [1, 2], "b": {"c": true}})");
  EXPECT_EQ(value, nlohmann::json::parse(R"({"b": {"c": true}, "a": [1, 2]})"));

  std::string text = R"([[["x"]]])";
  std::vector<uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(ParseJson(bytes), nlohmann::json::parse(text));
  EXPECT_FALSE(ParseJson(bytes, 3).is_discarded());
  EXPECT_TRUE(ParseJson(bytes, 2).is_discarded());
}

TEST(ParseJsonTest, CountsEveryValue) {
  // An object, an array, a string, three numbers, a boolean and null.
  const std::string text = R"({"a": ["x", 1, -2, 0.5, true, null]})";
  EXPECT_FALSE(ParseJson(text, kMaxJsonDepth, 8).is_discarded());
  EXPECT_TRUE(ParseJson(text, kMaxJsonDepth, 7).is_discarded());
  EXPECT_TRUE(ParseJson("[]", kMaxJsonDepth, 0).is_discarded());
  std::string many = "[";
  for (int i = 0; i < 10000; ++i) many += "{},";
  many += "{}]";
  EXPECT_TRUE(ParseJson(many, kMaxJsonDepth, 10000).is_discarded());
  EXPECT_EQ(10001u, ParseJson(many, kMaxJsonDepth, 10002).size());
}

}  // namespace
}  // namespace stavro
