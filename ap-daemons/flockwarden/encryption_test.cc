#include "ap-daemons/flockwarden/encryption.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace ap {
namespace {

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(
        static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Message(const stavro::ErrorPtr& error) {
  EXPECT_TRUE(error);
  if (!error) return "";
  EXPECT_EQ("ap", error->GetDomain());
  EXPECT_EQ("generic_error", error->GetCode());
  return error->GetMessage();
}

TEST(EncryptionTest, HkdfMatchesRfc5869FirstCase) {
  const Bytes ikm(22, 0x0b);
  const Bytes salt = FromHex("000102030405060708090a0b0c");
  const Bytes info = FromHex("f0f1f2f3f4f5f6f7f8f9");
  Bytes key;
  stavro::ErrorPtr error;
  ASSERT_TRUE(DeriveKeyHkdfSha256(ikm, salt, info, &key, &error));
  EXPECT_EQ(FromHex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56"
                    "ecc4c5bf"),
            key);
}

TEST(EncryptionTest, HmacOfItemsIsHmacOfTheirConcatenation) {
  const Bytes key = Text("key");
  Bytes split, whole, empty;
  ASSERT_TRUE(
      GenerateHmacSha256(key, {Text("a"), Text("bc")}, &split, nullptr));
  ASSERT_TRUE(GenerateHmacSha256(key, {Text("abc")}, &whole, nullptr));
  ASSERT_TRUE(GenerateHmacSha256(key, {}, &empty, nullptr));
  EXPECT_EQ(32u, whole.size());
  EXPECT_EQ(whole, split);
  // RFC 4231 test case 2 keeps the HMAC itself honest.
  Bytes rfc;
  ASSERT_TRUE(GenerateHmacSha256(
      Text("Jefe"), {Text("what do ya want for nothing?")}, &rfc, nullptr));
  EXPECT_EQ(FromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b9"
                    "64ec3843"),
            rfc);
}

TEST(EncryptionTest, RoundTripsWithFreshIvs) {
  const Bytes key = GenerateRandomBytes(32);
  for (const Bytes& plain : {Bytes(), Text("setup"), Bytes(1000, 0x5a)}) {
    Bytes iv, ciphertext, mac;
    ASSERT_TRUE(
        AuthenticatedEncrypt(plain, key, &iv, &ciphertext, &mac, nullptr));
    EXPECT_EQ(12u, iv.size());
    EXPECT_EQ(plain.size(), ciphertext.size());
    ASSERT_EQ(17u, mac.size());
    EXPECT_EQ(0x01, mac[0]);
    Bytes opened = Text("stale");
    ASSERT_TRUE(
        AuthenticatedDecrypt(ciphertext, key, iv, mac, &opened, nullptr));
    EXPECT_EQ(plain, opened);
  }
  Bytes iv1, c1, m1, iv2, c2, m2;
  ASSERT_TRUE(AuthenticatedEncrypt(Text("same"), key, &iv1, &c1, &m1, nullptr));
  ASSERT_TRUE(AuthenticatedEncrypt(Text("same"), key, &iv2, &c2, &m2, nullptr));
  EXPECT_NE(iv1, iv2);
  EXPECT_NE(c1, c2);
  EXPECT_NE(m1, m2);
}

// Every single-bit change of the ciphertext, the IV or the tag is caught by
// the GCM tag, and the output is left alone.
TEST(EncryptionTest, EveryFlippedBitIsRefused) {
  const Bytes key = GenerateRandomBytes(32);
  Bytes iv, ciphertext, mac;
  ASSERT_TRUE(AuthenticatedEncrypt(Text("wan settings"), key, &iv, &ciphertext,
                                   &mac, nullptr));
  struct Part {
    const char* name;
    Bytes* bytes;
    size_t first;  // The mac's version byte is not part of the tag.
  };
  for (const Part& part : {Part{"ciphertext", &ciphertext, 0},
                           Part{"iv", &iv, 0}, Part{"tag", &mac, 1}}) {
    for (size_t bit = part.first * 8; bit < part.bytes->size() * 8; ++bit) {
      SCOPED_TRACE(std::string(part.name) + " bit " + std::to_string(bit));
      (*part.bytes)[bit / 8] ^= 1 << (bit % 8);
      Bytes plain = Text("untouched");
      stavro::ErrorPtr error;
      EXPECT_FALSE(
          AuthenticatedDecrypt(ciphertext, key, iv, mac, &plain, &error));
      EXPECT_EQ("Failed to finalize decryption", Message(error));
      EXPECT_EQ(Text("untouched"), plain);
      (*part.bytes)[bit / 8] ^= 1 << (bit % 8);
    }
  }
  Bytes plain;
  EXPECT_TRUE(AuthenticatedDecrypt(ciphertext, key, iv, mac, &plain, nullptr));
  Bytes other_key = key;
  other_key[31] ^= 0x80;
  stavro::ErrorPtr error;
  EXPECT_FALSE(
      AuthenticatedDecrypt(ciphertext, other_key, iv, mac, &plain, &error));
  EXPECT_EQ("Failed to finalize decryption", Message(error));
}

TEST(EncryptionTest, RefusesMalformedInputsBeforeDecrypting) {
  const Bytes key = GenerateRandomBytes(32);
  Bytes iv, ciphertext, mac;
  ASSERT_TRUE(
      AuthenticatedEncrypt(Text("x"), key, &iv, &ciphertext, &mac, nullptr));
  Bytes version_two = mac;
  version_two[0] = 0x02;
  Bytes short_mac(mac.begin(), mac.end() - 1);
  Bytes long_mac = mac;
  long_mac.push_back(0);
  struct Case {
    const char* name;
    Bytes key, iv, mac;
    std::string message;
  };
  const Case cases[] = {
      {"short key", Bytes(31, 1), iv, mac, "Invalid key length: 31"},
      {"long key", Bytes(33, 1), iv, mac, "Invalid key length: 33"},
      {"short iv", key, Bytes(11, 1), mac, "Invalid IV length: 11"},
      {"16-byte mac", key, iv, short_mac, "Invalid mac length: 16"},
      {"18-byte mac", key, iv, long_mac, "Invalid mac length: 18"},
      {"version 2", key, iv, version_two, "Unsupported encryption version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plain;
    stavro::ErrorPtr error;
    EXPECT_FALSE(
        AuthenticatedDecrypt(ciphertext, c.key, c.iv, c.mac, &plain, &error));
    EXPECT_EQ(c.message, Message(error));
  }
  stavro::ErrorPtr error;
  Bytes out_iv, out_ciphertext, out_mac;
  EXPECT_FALSE(AuthenticatedEncrypt(Text("x"), Bytes(31, 1), &out_iv,
                                    &out_ciphertext, &out_mac, &error));
  EXPECT_EQ("Invalid key length: 31", Message(error));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
