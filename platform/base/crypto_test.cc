#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "platform/base/base64.h"
#include "platform/base/rand_util.h"
#include "platform/base/sha256.h"
#include "platform/base/string_util.h"

namespace base {
namespace {

// FIPS 180-2 examples.
TEST(Sha256Test, PublishedVectors) {
  EXPECT_EQ("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
            SHA256HashHex(""));
  EXPECT_EQ("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
            SHA256HashHex("abc"));
  EXPECT_EQ("248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1",
            SHA256HashHex(
                "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
  SecureHash hash;
  const std::string chunk(1000, 'a');
  for (int i = 0; i < 1000; ++i) hash.Update(chunk);
  EXPECT_EQ("CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0",
            HexEncode(hash.Finish()));
  hash.Update("abc");
  EXPECT_EQ(SHA256HashString("abc"), hash.Finish()) << "reusable";
  EXPECT_EQ(32u, SHA256HashString("x").size());
  // An empty input without storage (an empty vector's data()) is no input.
  hash.Update(nullptr, 0);
  hash.Update("ab");
  hash.Update(nullptr, 0);
  hash.Update("c");
  EXPECT_EQ(SHA256HashString("abc"), hash.Finish());
  const auto empty = SHA256Hash(nullptr, 0);
  EXPECT_EQ(SHA256HashString(""), std::string(empty.begin(), empty.end()));
}

// Every length around the padding's block boundaries, fed whole and in
// pieces of every size, hashes as libcrypto hashes it.
TEST(Sha256Test, AgreesWithLibcryptoAcrossBlockBoundaries) {
  std::mt19937 random(7);
  std::string data(300, '\0');
  for (char& c : data) c = static_cast<char>(random());
  SecureHash hash;
  for (size_t length = 0; length <= data.size(); ++length) {
    unsigned char expected[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), length,
           expected);
    const std::string want(reinterpret_cast<char*>(expected), sizeof(expected));
    ASSERT_EQ(want, SHA256HashString(data.substr(0, length))) << length;
    const size_t piece = 1 + length % 67;
    for (size_t at = 0; at < length; at += piece) {
      hash.Update(data.data() + at, std::min(piece, length - at));
    }
    ASSERT_EQ(want, hash.Finish()) << length << " in pieces of " << piece;
  }
}

// RFC 4648 section 10.
TEST(Base64Test, PublishedVectorsAndStrictDecoding) {
  const char* kVectors[][2] = {{"", ""},
                               {"f", "Zg=="},
                               {"fo", "Zm8="},
                               {"foo", "Zm9v"},
                               {"foob", "Zm9vYg=="},
                               {"fooba", "Zm9vYmE="},
                               {"foobar", "Zm9vYmFy"}};
  for (const auto& v : kVectors) {
    EXPECT_EQ(v[1], Base64Encode(v[0]));
    std::string decoded = "junk";
    ASSERT_TRUE(Base64Decode(v[1], &decoded)) << v[1];
    EXPECT_EQ(v[0], decoded);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string round;
  ASSERT_TRUE(Base64Decode(Base64Encode(all), &round));
  EXPECT_EQ(all, round);
  EXPECT_EQ("+/8=", Base64Encode("\xfb\xff"));

  std::string out = "unchanged";
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "Zm9v\n", "Zm-v",
                          "Zh==", "=Zg=", "Zg==Zg=="}) {
    EXPECT_FALSE(Base64Decode(bad, &out)) << bad;
  }
  EXPECT_EQ("unchanged", out);

  EXPECT_EQ("-_8", Base64UrlEncode("\xfb\xff", Base64UrlPadding::kOmit));
  EXPECT_EQ("-_8=", Base64UrlEncode("\xfb\xff", Base64UrlPadding::kInclude));
  ASSERT_TRUE(Base64UrlDecode("-_8", &out));
  EXPECT_EQ("\xfb\xff", out);
  ASSERT_TRUE(Base64UrlDecode("-_8=", &out));
  EXPECT_FALSE(Base64UrlDecode("+/8=", &out));
}

TEST(RandUtilTest, BytesAndRanges) {
  EXPECT_EQ(16u, RandBytesAsString(16).size());
  EXPECT_NE(RandBytesAsString(16), RandBytesAsString(16));
  std::set<int> seen;
  for (int i = 0; i < 1000; ++i) {
    int v = RandInt(-2, 2);
    ASSERT_GE(v, -2);
    ASSERT_LE(v, 2);
    seen.insert(v);
  }
  EXPECT_EQ(5u, seen.size());
  EXPECT_EQ(7, RandInt(7, 7));
  RandInt(INT32_MIN, INT32_MAX);
  for (int i = 0; i < 100; ++i) {
    double d = RandDouble();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
}

}  // namespace
}  // namespace base
