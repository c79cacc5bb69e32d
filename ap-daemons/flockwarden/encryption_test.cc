#include "ap-daemons/flockwarden/encryption.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace quorvane {
namespace ap {
namespace {

// While |watching| holds, every block freed through operator delete is
// searched for |marker| first: a secret's copy left in freed memory.
std::atomic<bool> watching{false};
std::atomic<int> freed_with_marker{0};
uint8_t marker[32];

void CheckFreed(void* block) {
  if (!block || !watching.load(std::memory_order_relaxed)) return;
  const auto* bytes = static_cast<const uint8_t*>(block);
  const size_t size = malloc_usable_size(block);
  if (std::search(bytes, bytes + size, marker, marker + sizeof(marker)) !=
      bytes + size) {
    freed_with_marker.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane

// For this test program: operator new and delete on malloc, with the check.
void* operator new(size_t size) {
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  quorvane::ap::CheckFreed(block);
  std::free(block);
}
void operator delete(void* block, size_t) noexcept {
  quorvane::ap::CheckFreed(block);
  std::free(block);
}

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

Bytes Counting(uint8_t first, size_t count) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// RFC 4231 cases 1 to 7; case 5's output is truncated to 128 bits.
TEST(EncryptionTest, HmacMatchesRfc4231) {
  const std::string long_data =
      "This is a test using a larger than block-size key and a larger than "
      "block-size data. The key needs to be hashed before being used by the "
      "HMAC algorithm.";
  struct Case {
    Bytes key, data;
    std::string mac;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), Text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Text("Jefe"), Text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Counting(0x01, 25), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Bytes(20, 0x0c), Text("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {Bytes(131, 0xaa),
       Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa), Text(long_data),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i + 1));
    Bytes mac;
    ASSERT_TRUE(
        GenerateHmacSha256(cases[i].key, {cases[i].data}, &mac, nullptr));
    const Bytes expected = FromHex(cases[i].mac);
    mac.resize(std::min(mac.size(), expected.size()));
    EXPECT_EQ(expected, mac);
  }
}

// RFC 5869 cases 1 to 3 (case 3 with empty salt and info): the first 32
// bytes of the output, all that is derived here.
TEST(EncryptionTest, HkdfMatchesRfc5869) {
  struct Case {
    Bytes ikm, salt, info;
    std::string key;
  };
  const Case cases[] = {
      {Bytes(22, 0x0b), Counting(0x00, 13), Counting(0xf0, 10),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
      {Counting(0x00, 80), Counting(0x60, 80), Counting(0xb0, 80),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
      {Bytes(22, 0x0b), Bytes(), Bytes(),
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i + 1));
    Bytes key;
    ASSERT_TRUE(DeriveKeyHkdfSha256(cases[i].ikm, cases[i].salt, cases[i].info,
                                    &key, nullptr));
    EXPECT_EQ(FromHex(cases[i].key), key);
  }
}

// The input is a shared secret or an encryption key: HKDF frees no copy of
// it that still holds it.
TEST(EncryptionTest, HkdfLeavesNoCopyOfItsInputInFreedMemory) {
  for (size_t i = 0; i < sizeof(marker); ++i)
    marker[i] = static_cast<uint8_t>(0xa5 ^ (i * 37));
  const Bytes input(marker, marker + sizeof(marker));
  const Bytes salt = Text("salt"), info = Text("info");
  Bytes key;
  freed_with_marker = 0;
  watching = true;
  const bool derived = DeriveKeyHkdfSha256(input, salt, info, &key, nullptr);
  watching = false;
  ASSERT_TRUE(derived);
  EXPECT_EQ(0, freed_with_marker.load());
  // The check itself sees a copy freed as it is.
  watching = true;
  { const Bytes copy = input; }
  watching = false;
  EXPECT_EQ(1, freed_with_marker.load());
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
