#include "platform/stavro/any.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/stavro/variant_dictionary.h"

namespace stavro {
namespace {

TEST(AnyTest, ExactTypeTests) {
  Any value = int32_t{5};
  EXPECT_TRUE(value.IsTypeCompatible<int32_t>());
  EXPECT_FALSE(value.IsTypeCompatible<int64_t>());
  EXPECT_FALSE(value.IsTypeCompatible<uint32_t>());
  EXPECT_FALSE(value.IsTypeCompatible<bool>());
  EXPECT_EQ(5, value.Get<int32_t>());
  EXPECT_EQ(nullptr, value.GetPtr<int64_t>());

  Any text = "literal";
  EXPECT_TRUE(text.IsTypeCompatible<std::string>());
  EXPECT_EQ("literal", text.Get<std::string>());

  Any empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(empty.IsTypeCompatible<int32_t>());
  EXPECT_EQ(typeid(void), empty.GetType());
}

TEST(AnyTest, EqualityNeedsSameTypeAndContent) {
  EXPECT_EQ(Any(int32_t{1}), Any(int32_t{1}));
  EXPECT_NE(Any(int32_t{1}), Any(int32_t{2}));
  EXPECT_NE(Any(int32_t{1}), Any(int64_t{1}));
  EXPECT_NE(Any(int32_t{1}), Any(true));
  EXPECT_EQ(Any(), Any());
  EXPECT_NE(Any(), Any(0));
  EXPECT_EQ(Any(std::string("a")), Any("a"));
  VariantDictionary a{{"k", Any(std::vector<std::string>{"x"})}};
  VariantDictionary b = a;
  EXPECT_EQ(Any(a), Any(b));
  b["k"] = std::vector<std::string>{"y"};
  EXPECT_NE(Any(a), Any(b));
}

TEST(AnyTest, CopiesAreIndependent) {
  Any a = std::vector<int32_t>{1, 2};
  Any b = a;
  b.GetPtr<std::vector<int32_t>>()->push_back(3);
  EXPECT_EQ(2u, a.Get<std::vector<int32_t>>().size());
  Any c = std::move(b);
  EXPECT_EQ(3u, c.Get<std::vector<int32_t>>().size());
  a = c;
  EXPECT_EQ(a, c);
}

TEST(AnyDeathTest, GetOfAnotherTypeIsFatal) {
  Any value = int32_t{5};
  EXPECT_DEATH(value.Get<std::string>(), "requested as");
}

TEST(VariantDictionaryTest, TypedLookupTable) {
  const VariantDictionary dictionary = {
      {"bool", true},
      {"int", int32_t{-7}},
      {"text", std::string("hello")},
      {"list", std::vector<std::string>{"a", "b"}},
      {"dict", VariantDictionary{{"inner", int32_t{1}}}},
      {"dicts", std::vector<VariantDictionary>{{{"x", true}}}},
  };
  // Present with the right type.
  EXPECT_TRUE(GetVariantValueOrDefault<bool>(dictionary, "bool"));
  EXPECT_EQ(-7, GetVariantValueOrDefault<int32_t>(dictionary, "int"));
  EXPECT_EQ("hello", GetVariantValueOrDefault<std::string>(dictionary, "text"));
  EXPECT_EQ(
      (std::vector<std::string>{"a", "b"}),
      GetVariantValueOrDefault<std::vector<std::string>>(dictionary, "list"));
  EXPECT_EQ(1u, GetVariantValueOrDefault<VariantDictionary>(dictionary, "dict")
                    .count("inner"));
  EXPECT_EQ(1u, GetVariantValueOrDefault<std::vector<VariantDictionary>>(
                    dictionary, "dicts")
                    .size());
  // Absent keys and values of another type give the type's default.
  EXPECT_FALSE(GetVariantValueOrDefault<bool>(dictionary, "missing"));
  EXPECT_FALSE(GetVariantValueOrDefault<bool>(dictionary, "int"));
  EXPECT_EQ(0, GetVariantValueOrDefault<int32_t>(dictionary, "bool"));
  EXPECT_EQ(0, GetVariantValueOrDefault<int64_t>(dictionary, "int"));
  EXPECT_EQ(0u, GetVariantValueOrDefault<uint32_t>(dictionary, "int"));
  EXPECT_EQ("", GetVariantValueOrDefault<std::string>(dictionary, "list"));
  EXPECT_TRUE(
      GetVariantValueOrDefault<std::vector<std::string>>(dictionary, "text")
          .empty());
  EXPECT_TRUE(
      GetVariantValueOrDefault<VariantDictionary>(dictionary, "dicts").empty());
}

}  // namespace
}  // namespace stavro
