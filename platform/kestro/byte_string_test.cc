#include "platform/kestro/byte_string.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

TEST(ByteStringTest, HexDecodeAcceptsEvenHexAndRejectsTheRest) {
  struct Case {
    const char* text;
    const char* hex_encoded;  // nullptr: empty result
  } cases[] = {
      {"0a1B2c", "0A1B2C"}, {"", nullptr},      {"0a1", nullptr},
      {"0g", nullptr},      {"0a 1b", nullptr}, {"FFff00", "FFFF00"},
  };
  for (const auto& c : cases) {
    ByteString decoded = ByteString::CreateFromHexString(c.text);
    if (c.hex_encoded) {
      EXPECT_EQ(c.hex_encoded, decoded.HexEncode()) << c.text;
    } else {
      EXPECT_TRUE(decoded.IsEmpty()) << c.text;
    }
  }
}

TEST(ByteStringTest, CompareSubstringAndIntegers) {
  ByteString a = ByteString::CreateFromHexString("0102");
  ByteString b = ByteString::CreateFromHexString("010203");
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_EQ(a, b.GetSubstring(0, 2));
  EXPECT_TRUE(b.GetSubstring(2, 2).IsEmpty());  // runs past the end

  uint32_t value = 0;
  ByteString net = ByteString::CreateFromNetUInt32(0x01020304);
  EXPECT_EQ("01020304", net.HexEncode());
  ASSERT_TRUE(net.ConvertToNetUInt32(&value));
  EXPECT_EQ(0x01020304u, value);
  EXPECT_FALSE(a.ConvertToCPUUInt32(&value));

  ByteString text(std::string("ab"), true);
  EXPECT_EQ("616200", text.HexEncode());
  EXPECT_TRUE(ByteString(4).IsZero());
}

TEST(ByteStringTest, BitwiseOperationsNeedEqualLengths) {
  ByteString a = ByteString::CreateFromHexString("F0F0");
  EXPECT_TRUE(a.BitwiseAnd(ByteString::CreateFromHexString("3C3C")));
  EXPECT_EQ("3030", a.HexEncode());
  EXPECT_TRUE(a.BitwiseOr(ByteString::CreateFromHexString("0102")));
  EXPECT_EQ("3132", a.HexEncode());
  EXPECT_FALSE(a.BitwiseAnd(ByteString::CreateFromHexString("01")));
  a.BitwiseInvert();
  EXPECT_EQ("CECD", a.HexEncode());
}

}  // namespace
}  // namespace kestro
