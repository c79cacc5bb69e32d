#include "ap/common/pattern_matching.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sstream>
#include <string>

#include "platform/base/file_util.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

struct SanitizeCase {
  const char* name;
  const char* input;
  const char* expected;
};

// Each case runs on a fresh sanitizer.
const SanitizeCase kSanitizeCases[] = {
    {"UuidBetweenWords", "boot 123e4567-e89b-12d3-a456-426614174000 done",
     "boot ************************************ done"},
    {"UppercaseUuid", "id=123E4567-E89B-12D3-A456-426614174000;",
     "id=************************************;"},
    {"ThirteenHexDigits", "serial 0123456789abc end",
     "serial ************* end"},
    {"LongHexRun", "key=00112233445566778899aabbccddeeff",
     "key=********************************"},
    {"TwelveDigitsAreAMac", "serial 0123456789ab end",
     "serial 012345000001 end"},
    {"MacWithColons", "sta aa:bb:cc:11:22:33 joined",
     "sta aabbcc000001      joined"},
    {"UpperCaseMac", "sta AABBCC112233 joined", "sta aabbcc000001 joined"},
    {"MacWithSomeColons", "x aabb:cc1122:33 y", "x aabbcc000001   y"},
    {"HttpUrl", "GET http://example.com/a?b=1 failed",
     "GET ************************ failed"},
    {"HttpsUrlEndsAtQuote", "url=\"https://host/p\" ok",
     "url=\"**************\" ok"},
    {"UrlEndsAtComma", "see https://a.b/c, then", "see *************, then"},
    {"EmailAddress", "mail <user.name@example.org> sent",
     "mail <*********************> sent"},
    {"BareAtSign", "a @ b", "a * b"},
    {"PlainTextUntouched", "wlan0: link up, 5180 MHz",
     "wlan0: link up, 5180 MHz"},
    {"ElevenHexDigitsUntouched", "v=0123456789a", "v=0123456789a"},
    {"Empty", "", ""},
    {"NoFinalNewline", "a\nb", "a\nb"},
    {"FinalNewlineKept", "a\n\nb\n", "a\n\nb\n"},
    {"MacsOnSeveralLines", "aa:bb:cc:00:00:01\nx 001122334455 y\n",
     "aabbcc000001     \nx 001122000002 y\n"},
};

class SanitizeTest : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeTest, RewritesIdentifiersKeepingLength) {
  const SanitizeCase& c = GetParam();
  TextSanitizer sanitizer(5 * 1024 * 1024);
  std::string output;
  EXPECT_TRUE(sanitizer.Sanitize(c.input, &output));
  EXPECT_EQ(output, c.expected);
  EXPECT_EQ(output.size(), std::string(c.input).size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeTest, ::testing::ValuesIn(kSanitizeCases),
    [](const ::testing::TestParamInfo<SanitizeCase>& info) {
      return std::string(info.param.name);
    });

TEST(TextSanitizerTest, SameMacKeepsItsPseudonymAcrossCalls) {
  TextSanitizer sanitizer(0);
  std::string first, second;
  sanitizer.Sanitize("aa:bb:cc:11:22:33 then 00:11:22:33:44:55", &first);
  EXPECT_EQ(first, "aabbcc000001      then 001122000002     ");
  sanitizer.Sanitize("AABBCC112233", &second);
  EXPECT_EQ(second, "aabbcc000001");
  EXPECT_THAT(
      sanitizer.mac_pseudonyms(),
      ElementsAre(Pair(MacAddress("00:11:22:33:44:55"), "001122000002"),
                  Pair(MacAddress("aa:bb:cc:11:22:33"), "aabbcc000001")));
}

TEST(TextSanitizerTest, SanitizersNumberIndependently) {
  TextSanitizer first(0), second(0);
  std::string a, b;
  first.Sanitize("00:00:00:00:00:01 00:00:00:00:00:02", &a);
  second.Sanitize("00:00:00:00:00:02", &b);
  EXPECT_EQ(b, "000000000001     ");
}

TEST(TextSanitizerTest, TextAfterAZeroByteIsSanitizedToo) {
  TextSanitizer sanitizer(0);
  const std::string input("log\0 user@example.org\n", 22);
  std::string output;
  sanitizer.Sanitize(input, &output);
  EXPECT_EQ(output, std::string("log\0 ****************\n", 22));
}

TEST(TextSanitizerTest, LinesLongerThanTheBufferAreWhole) {
  TextSanitizer sanitizer(0);
  const std::string padding(10000, 'x');
  const std::string input =
      padding + " https://h/" + padding + "\nshort 0123456789abcdef\n";
  std::string output;
  sanitizer.Sanitize(input, &output);
  EXPECT_EQ(output, padding + " " + std::string(10 + padding.size(), '*') +
                        "\nshort ****************\n");
}

TEST(TextSanitizerTest, SanitizeStreamAppendsToOutput) {
  TextSanitizer sanitizer(0);
  std::istringstream stream("b 123e4567-e89b-12d3-a456-426614174000\n");
  std::string output = "head\n";
  EXPECT_TRUE(sanitizer.SanitizeStream(&stream, &output));
  EXPECT_EQ(output, "head\nb ************************************\n");
}

TEST(TextSanitizerTest, AddedPatternRunsAfterTheBuiltInOnes) {
  TextSanitizer sanitizer(0);
  sanitizer.AddPattern("(secret[0-9]+)", [](char* match, size_t length) {
    for (size_t i = 0; i < length; ++i) match[i] = '#';
  });
  char text[] = "secret42 and secret7";
  sanitizer.SanitizeBuffer(text);
  EXPECT_STREQ(text, "######## and #######");
}

// The tail rule on a small limit: a file one line longer than the limit
// starts that many bytes in, less the partial line there.
TEST(TextSanitizerTest, SanitizeFileReadsTheTailOfALongFile) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const std::string path = (dir.GetPath() / "log").string();
  struct {
    std::string contents;
    std::string expected;
  } cases[] = {
      // 34 bytes, limit 20: reading starts 14 bytes in, inside the first
      // line, whose rest is dropped.
      {"xxxxxxxxxxxxxxx\ntail 001122334455\n", "tail 001122000001\n"},
      // Exactly the limit: read whole.
      {"the whole of a line\n", "the whole of a line\n"},
      // 22 bytes: the first line's rest is dropped.
      {"01234567890123456789\nz", "z"},
      // Reading starts exactly at a line start: that line is dropped too.
      {"0123456789\nabcdefghijklmnopqrs\n", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFile(base::FilePath(path), c.contents));
    TextSanitizer sanitizer(20);
    std::string output = "kept:";
    EXPECT_TRUE(sanitizer.SanitizeFile(path, &output)) << c.contents;
    EXPECT_EQ("kept:" + c.expected, output) << c.contents;
  }

  TextSanitizer sanitizer(20);
  std::string output;
  EXPECT_FALSE(sanitizer.SanitizeFile(path + ".missing", &output));
  EXPECT_EQ("", output);
}

TEST(TextSanitizerTest, SanitizeFileDropsTheHeaderOfAKernelTable) {
  // /proc/self/status can't seek to its end, like /proc/net/arp.
  std::string whole;
  ASSERT_TRUE(
      base::ReadFileToString(base::FilePath("/proc/self/status"), &whole));
  ASSERT_EQ(0u, whole.rfind("Name:", 0));
  TextSanitizer sanitizer(5 * 1024 * 1024);
  std::string output;
  ASSERT_TRUE(sanitizer.SanitizeFile("/proc/self/status", &output));
  EXPECT_EQ(std::string::npos, output.find("Name:"));
  EXPECT_EQ(0u, output.rfind("Umask:", 0)) << output.substr(0, 40);
}

// /proc/sys entries measure 0 bytes at their end and hold text when read:
// they are read from the start, up to the limit, as an empty file is.
TEST(TextSanitizerTest, SanitizeFileReadsWhatTheKernelSizesAsEmpty) {
  TextSanitizer sanitizer(20);
  std::string output;
  ASSERT_TRUE(sanitizer.SanitizeFile("/proc/sys/kernel/ostype", &output));
  EXPECT_EQ("Linux\n", output);

  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const base::FilePath empty = dir.GetPath() / "empty";
  ASSERT_TRUE(base::WriteFile(empty, ""));
  output.clear();
  EXPECT_TRUE(sanitizer.SanitizeFile(empty.string(), &output));
  EXPECT_EQ("", output);
}

TEST(CompilePatternTest, CompilesWithDefaultOptions) {
  auto pattern = CompilePattern("(a+)b");
  ASSERT_TRUE(pattern);
  EXPECT_TRUE(pattern->ok());
  EXPECT_TRUE(RE2::PartialMatch("xaab", *pattern));
  EXPECT_FALSE(pattern->options().longest_match());
  EXPECT_TRUE(pattern->options().case_sensitive());
}

TEST(CompilePatternDeathTest, InvalidPatternIsFatal) {
  EXPECT_DEATH(CompilePattern("(unclosed"), "compiled_pattern->ok\\(\\)");
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
