#include "platform/base/string_util.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(StringUtilTest, SplitVariants) {
  const char kInput[] = " a, b ,,c ";
  EXPECT_THAT(SplitString(kInput, ",", KEEP_WHITESPACE, SPLIT_WANT_ALL),
              ElementsAre(" a", " b ", "", "c "));
  EXPECT_THAT(SplitString(kInput, ",", TRIM_WHITESPACE, SPLIT_WANT_ALL),
              ElementsAre("a", "b", "", "c"));
  EXPECT_THAT(SplitString(kInput, ",", TRIM_WHITESPACE, SPLIT_WANT_NONEMPTY),
              ElementsAre("a", "b", "c"));
  EXPECT_THAT(SplitString("a=1;b=2", "=;", KEEP_WHITESPACE, SPLIT_WANT_ALL),
              ElementsAre("a", "1", "b", "2"));
  EXPECT_THAT(SplitString("", ",", KEEP_WHITESPACE, SPLIT_WANT_ALL),
              ElementsAre(""));
  EXPECT_THAT(SplitString("", ",", KEEP_WHITESPACE, SPLIT_WANT_NONEMPTY),
              IsEmpty());
  EXPECT_THAT(SplitString("   ", ",", TRIM_WHITESPACE, SPLIT_WANT_NONEMPTY),
              IsEmpty());
  EXPECT_THAT(SplitString("a,", ",", KEEP_WHITESPACE, SPLIT_WANT_ALL),
              ElementsAre("a", ""));
  EXPECT_THAT(SplitStringPiece("x y", " ", KEEP_WHITESPACE, SPLIT_WANT_ALL),
              ElementsAre("x", "y"));
  EXPECT_THAT(
      SplitStringUsingSubstr("a--b---c", "--", KEEP_WHITESPACE, SPLIT_WANT_ALL),
      ElementsAre("a", "b", "-c"));
}

TEST(StringUtilTest, TrimCaseAffixes) {
  EXPECT_EQ("a b", TrimWhitespace("\t a b \r\n"));
  EXPECT_EQ("", TrimWhitespace(" \n "));
  EXPECT_EQ("a ", TrimWhitespaceASCII(" a ", TRIM_LEADING));
  EXPECT_EQ(" a", TrimWhitespaceASCII(" a ", TRIM_TRAILING));
  EXPECT_EQ("b", TrimString("\"b\"", "\""));
  EXPECT_EQ("mixed-42", ToLowerASCII("MiXeD-42"));
  EXPECT_EQ("MIXED-42", ToUpperASCII("MiXeD-42"));
  EXPECT_TRUE(EqualsCaseInsensitiveASCII("Content-Type", "content-type"));
  EXPECT_TRUE(StartsWith("configuration.abc", "configuration."));
  EXPECT_FALSE(StartsWith("conf", "configuration."));
  EXPECT_TRUE(
      StartsWith("SETTING_X", "setting_", CompareCase::INSENSITIVE_ASCII));
  EXPECT_TRUE(EndsWith("a_CHANGED", "_CHANGED"));
  EXPECT_FALSE(EndsWith("a_CHANGED", "_changed"));
  std::string s = "a.b.c";
  ReplaceSubstringsAfterOffset(&s, 2, ".", "::");
  EXPECT_EQ("a.b::c", s);
  EXPECT_EQ("a, b, c",
            JoinString(std::vector<std::string>{"a", "b", "c"}, ", "));
  EXPECT_EQ("", JoinString(std::vector<std::string>{}, ","));
  EXPECT_EQ("x/y", JoinString({"x", "y"}, "/"));
}

TEST(StringUtilTest, StrictIntegerParsing) {
  struct Case {
    const char* input;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"-17", true, -17},
      {"+5", true, 5},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1x", false, 0},
      {"0x10", false, 0},
      {"1.0", false, 0},
  };
  for (const Case& c : cases) {
    int64_t v = 99;
    EXPECT_EQ(c.ok, StringToInt64(c.input, &v)) << c.input;
    EXPECT_EQ(c.ok ? c.value : 99, v) << c.input;
  }
  int i;
  EXPECT_TRUE(StringToInt("-2147483648", &i));
  EXPECT_EQ(INT32_MIN, i);
  EXPECT_FALSE(StringToInt("2147483648", &i));
  unsigned u;
  EXPECT_TRUE(StringToUint("4294967295", &u));
  EXPECT_EQ(4294967295u, u);
  EXPECT_FALSE(StringToUint("4294967296", &u));
  EXPECT_FALSE(StringToUint("-1", &u));
  uint64_t u64;
  EXPECT_TRUE(StringToUint64("18446744073709551615", &u64));
  EXPECT_EQ(UINT64_MAX, u64);
  EXPECT_FALSE(StringToUint64("18446744073709551616", &u64));
  EXPECT_TRUE(HexStringToUInt64("0xfF10", &u64));
  EXPECT_EQ(0xff10u, u64);
  EXPECT_FALSE(HexStringToUInt64("0x", &u64));
  EXPECT_FALSE(HexStringToUInt64("-1", &u64));
}

TEST(StringUtilTest, StrictDoubleParsing) {
  double d;
  EXPECT_TRUE(StringToDouble("1.5", &d));
  EXPECT_DOUBLE_EQ(1.5, d);
  EXPECT_TRUE(StringToDouble("-2e3", &d));
  EXPECT_DOUBLE_EQ(-2000, d);
  for (const char* bad :
       {"", " 1", "1 ", "abc", "0x10", "inf", "nan", "1e999", "1.2.3"}) {
    EXPECT_FALSE(StringToDouble(bad, &d)) << bad;
  }
}

TEST(StringUtilTest, PrintfHexAndUtf8) {
  EXPECT_EQ("x=5 y=ab 0.50", StringPrintf("x=%d y=%s %.2f", 5, "ab", 0.5));
  std::string long_text(1000, 'z');
  EXPECT_EQ(long_text + "!", StringPrintf("%s!", long_text.c_str()));
  std::string appended = "a";
  StringAppendF(&appended, "-%03d", 7);
  EXPECT_EQ("a-007", appended);

  EXPECT_EQ("00FF10", HexEncode(std::string("\x00\xff\x10", 3)));
  std::string bytes;
  ASSERT_TRUE(HexDecode("00fF10", &bytes));
  EXPECT_EQ(std::string("\x00\xff\x10", 3), bytes);
  EXPECT_FALSE(HexDecode("abc", &bytes));
  EXPECT_FALSE(HexDecode("zz", &bytes));
  std::vector<uint8_t> vec;
  ASSERT_TRUE(HexStringToBytes("0a0B", &vec));
  EXPECT_THAT(vec, ElementsAre(10, 11));

  EXPECT_TRUE(IsStringUTF8("plain"));
  EXPECT_TRUE(IsStringUTF8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsStringUTF8("\xc3"));              // truncated
  EXPECT_FALSE(IsStringUTF8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(IsStringUTF8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(IsStringUTF8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(IsStringUTF8("\xff"));
  EXPECT_TRUE(IsStringASCII("abc"));
  EXPECT_FALSE(IsStringASCII("caf\xc3\xa9"));
}

TEST(StringUtilTest, QuotedAndEscapedTexts) {
  struct Case {
    std::string in, quoted, escaped;
  } cases[] = {
      {"", "\"\"", ""},
      {"plain text", "\"plain text\"", "plain text"},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"l1\nl2\r", "\"l1\\nl2\\r\"", "l1\\nl2\\r"},
      {"tab\there", "\"tab\\there\"", "tab\there"},
      {std::string("nul\0x", 5), "\"nul\\x00x\"", "nul\\x00x"},
      {"\x1b[2J\x7f", "\"\\x1b[2J\\x7f\"", "\\x1b[2J\\x7f"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.quoted) << c.in;
    EXPECT_EQ(EscapeControlCharacters(c.in), c.escaped) << c.in;
  }
}

}  // namespace
}  // namespace base
