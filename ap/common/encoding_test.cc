#include "ap/common/encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "ap/common/mac_address.h"

namespace quorvane {
namespace ap {
namespace {

TEST(EncodingTest, StationIdentifierDigest) {
  // The station identifier of 0a:1b:2c:3d:4e:5f under the salt 00 01 .. 0f:
  // the digest of the salt followed by the 12 lower-case digits, computed
  // independently with openssl.
  std::string salt;
  for (int i = 0; i < 16; ++i) salt.push_back(static_cast<char>(i));
  EXPECT_EQ(
      "A6507B0B449D516C10B48D18A219816442965F320EB3E6D4BD48EFFB2F6DEF8E",
      Sha256HexString(salt + MacAddress("0a:1b:2c:3d:4e:5f").ToHexString()));
  EXPECT_EQ("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
            Sha256HexString(""));
}

TEST(EncodingTest, Base64UrlKeepsPadding) {
  EXPECT_EQ("YWJjZA==", Base64UrlEncode("abcd"));
  EXPECT_EQ("-_-_", Base64UrlEncode("\xfb\xff\xbf"));
  EXPECT_EQ("-_8=", Base64UrlEncode("\xfb\xff"));
  EXPECT_EQ("", Base64UrlEncode(""));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
