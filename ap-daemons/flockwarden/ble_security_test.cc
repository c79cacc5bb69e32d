#include "ap-daemons/flockwarden/ble_security.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ap-daemons/flockwarden/crypto_process.h"
#include "ap-daemons/flockwarden/diffie_hellman.h"
#include "platform/base/logging.h"
#include "testing/ble_phone.h"

namespace quorvane {
namespace ap {
namespace {

constexpr char kSecret[] = "setup-passphrase";
constexpr char kUuidA[] = "0A68DA69-C87A-4461-A68D-FB0DAE115060";
constexpr char kUuidB[] = "5E0F6E6B-2C4A-4F39-9C51-0DB1C0A1E7A2";

std::string Message(const stavro::ErrorPtr& error) {
  return error ? error->GetMessage() : "(no error)";
}

TEST(DiffieHellmanTest, TwoPartiesAgree) {
  DiffieHellman node, phone;
  Bytes node_key, phone_key;
  ASSERT_TRUE(node.GenerateLocalPublicKey(&node_key, nullptr));
  ASSERT_TRUE(phone.GenerateLocalPublicKey(&phone_key, nullptr));
  ASSERT_EQ(65u, node_key.size());
  EXPECT_EQ(0x04, node_key[0]);
  EXPECT_NE(node_key, phone_key);
  Bytes node_secret, phone_secret;
  ASSERT_TRUE(node.GenerateSharedKey(phone_key, &node_secret, nullptr));
  ASSERT_TRUE(phone.GenerateSharedKey(node_key, &phone_secret, nullptr));
  EXPECT_EQ(32u, node_secret.size());
  EXPECT_EQ(node_secret, phone_secret);
  EXPECT_EQ(DiffieHellman::kSharedKeyGenerated, node.state());
}

TEST(DiffieHellmanTest, RefusesKeysThatAreNotP256Points) {
  DiffieHellman other;
  Bytes valid;
  ASSERT_TRUE(other.GenerateLocalPublicKey(&valid, nullptr));
  Bytes off_curve = valid;
  off_curve[64] ^= 0x01;  // Y no longer satisfies the curve equation.
  struct Case {
    const char* name;
    Bytes key;
  };
  for (const Case& c :
       {Case{"64 bytes", Bytes(valid.begin(), valid.end() - 1)},
        Case{"off the curve", off_curve}, Case{"empty", Bytes()}}) {
    SCOPED_TRACE(c.name);
    DiffieHellman node;
    Bytes public_key, secret;
    ASSERT_TRUE(node.GenerateLocalPublicKey(&public_key, nullptr));
    stavro::ErrorPtr error;
    EXPECT_FALSE(node.GenerateSharedKey(c.key, &secret, &error));
    EXPECT_EQ("Failed to construct peer EC_KEY", Message(error));
    EXPECT_EQ(DiffieHellman::kError, node.state());
  }
}

// 32 big-endian bytes at |at| of |point| replaced by |value| - those bytes.
void SubtractFrom(const Bytes& value, Bytes* point, size_t at) {
  int borrow = 0;
  for (size_t i = 32; i-- > 0;) {
    int digit = value[i] - (*point)[at + i] - borrow;
    borrow = digit < 0;
    (*point)[at + i] = static_cast<uint8_t>(digit + (borrow ? 256 : 0));
  }
}

// The check that runs in the daemon for every written value agrees with
// the library's, which the key agreement makes again.
TEST(DiffieHellmanTest, IsPublicKeyAgreesWithTheLibrary) {
  const Bytes prime = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  std::vector<std::pair<Bytes, bool>> cases;
  for (int i = 0; i < 16; ++i) {
    aptest::PhoneCrypto phone;
    const Bytes& key = phone.public_key();
    cases.emplace_back(key, true);
    // (x, p - y) is the point's negation, on the curve as well.
    Bytes negated = key;
    SubtractFrom(prime, &negated, 33);
    cases.emplace_back(negated, true);
    Bytes off = key;
    off[1 + (i * 7) % 64] ^= static_cast<uint8_t>(1 << (i % 8));
    cases.emplace_back(off, false);
  }
  // (0, y) is on the curve; its x with p added is the same point modulo p,
  // but coordinates of p or more are no valid encoding.
  Bytes x_is_zero(65, 0);
  x_is_zero[0] = 0x04;
  const Bytes y_of_zero = {0x66, 0x48, 0x5c, 0x78, 0x0e, 0x2f, 0x83, 0xd7,
                           0x24, 0x33, 0xbd, 0x5d, 0x84, 0xa0, 0x6b, 0xb6,
                           0x54, 0x1c, 0x2a, 0xf3, 0x1d, 0xae, 0x87, 0x17,
                           0x28, 0xbf, 0x85, 0x6a, 0x17, 0x4f, 0x93, 0xf4};
  std::copy(y_of_zero.begin(), y_of_zero.end(), x_is_zero.begin() + 33);
  cases.emplace_back(x_is_zero, true);
  Bytes x_is_p = x_is_zero;
  std::copy(prime.begin(), prime.end(), x_is_p.begin() + 1);
  cases.emplace_back(x_is_p, false);
  Bytes all_ones(65, 0xff);
  all_ones[0] = 0x04;
  cases.emplace_back(all_ones, false);
  Bytes origin(65, 0);
  origin[0] = 0x04;
  cases.emplace_back(origin, false);
  const size_t forks = CryptoProcessesStarted();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].second, DiffieHellman::IsPublicKey(cases[i].first));
  }
  EXPECT_EQ(forks, CryptoProcessesStarted()) << "checked in a child";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& [key, valid] = cases[i];
    DiffieHellman node;
    Bytes public_key, secret;
    ASSERT_TRUE(node.GenerateLocalPublicKey(&public_key, nullptr));
    EXPECT_EQ(valid, node.GenerateSharedKey(key, &secret, nullptr));
  }
}

// A key pair that could not be made (no process to fork, a child killed or
// late) leaves the object as it was: the next try makes one.
TEST(DiffieHellmanTest, AKeyPairThatWasNotMadeIsTriedAgain) {
  SetCryptoWorkDeadlineForTesting(base::TimeDelta::Milliseconds(200));
  struct Case {
    const char* name;
    bool fail_start;
    int signal;
  };
  for (const Case& c :
       {Case{"no process", true, 0}, Case{"killed", false, SIGKILL},
        Case{"stopped past the deadline", false, SIGSTOP}}) {
    SCOPED_TRACE(c.name);
    DiffieHellman node;
    Bytes key;
    FailCryptoProcessStartsForTesting(c.fail_start);
    SignalCryptoChildrenForTesting(c.signal);
    const bool failed_once = !node.GenerateLocalPublicKey(&key, nullptr);
    FailCryptoProcessStartsForTesting(false);
    SignalCryptoChildrenForTesting(0);
    EXPECT_TRUE(failed_once);
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(DiffieHellman::kInitialized, node.state());
    stavro::ErrorPtr error;
    EXPECT_TRUE(node.GenerateLocalPublicKey(&key, &error)) << Message(error);
    EXPECT_EQ(65u, key.size());
  }
  SetCryptoWorkDeadlineForTesting(kCryptoWorkDeadline);
}

// Steps out of order are refused with an error instead of stopping the
// daemon.
TEST(DiffieHellmanTest, RefusesStepsOutOfOrder) {
  DiffieHellman peer;
  Bytes peer_key, key, secret;
  ASSERT_TRUE(peer.GenerateLocalPublicKey(&peer_key, nullptr));

  DiffieHellman fresh;
  EXPECT_FALSE(fresh.GenerateSharedKey(peer_key, &secret, nullptr));
  DiffieHellman twice;
  ASSERT_TRUE(twice.GenerateLocalPublicKey(&key, nullptr));
  EXPECT_FALSE(twice.GenerateLocalPublicKey(&key, nullptr));
  DiffieHellman failed;
  ASSERT_TRUE(failed.GenerateLocalPublicKey(&key, nullptr));
  EXPECT_FALSE(failed.GenerateSharedKey(Bytes(3, 1), &secret, nullptr));
  EXPECT_FALSE(failed.GenerateSharedKey(peer_key, &secret, nullptr));
  DiffieHellman done;
  ASSERT_TRUE(done.GenerateLocalPublicKey(&key, nullptr));
  ASSERT_TRUE(done.GenerateSharedKey(peer_key, &secret, nullptr));
  EXPECT_FALSE(done.GenerateSharedKey(peer_key, &secret, nullptr));
}

// The node's context against the phone's own implementation of the same
// handshake.
class BleSecurityTest : public ::testing::Test {
 protected:
  void Agree() {
    ASSERT_TRUE(node_.GenerateKeyPair());
    ASSERT_TRUE(phone_.DeriveKeys(node_.ap_public_key(), kSecret));
    ASSERT_TRUE(node_.SetClientPublicKey(phone_.public_key()));
  }

  BleSecurity node_{kSecret};
  aptest::PhoneCrypto phone_;
};

TEST_F(BleSecurityTest, ProofsAndKeysMatchThePhones) {
  Agree();
  const Bytes phone_nonce(16, 0x42);
  ASSERT_TRUE(node_.SetClientNonce(phone_nonce));
  EXPECT_EQ(phone_.Proof(phone_nonce), node_.ap_proof());
  EXPECT_TRUE(node_.VerifyClientProof(phone_.Proof(node_.ap_nonce())));
  EXPECT_FALSE(node_.VerifyClientProof(phone_.Proof(phone_nonce)));

  Bytes read_a, write_a, read_b, again;
  ASSERT_TRUE(node_.GenerateCharacteristicKey(kUuidA, true, &read_a));
  ASSERT_TRUE(node_.GenerateCharacteristicKey(kUuidA, false, &write_a));
  ASSERT_TRUE(node_.GenerateCharacteristicKey(kUuidB, true, &read_b));
  ASSERT_TRUE(node_.GenerateCharacteristicKey(kUuidA, true, &again));
  EXPECT_EQ(phone_.CharacteristicKey(kUuidA, true), read_a);
  EXPECT_EQ(phone_.CharacteristicKey(kUuidA, false), write_a);
  EXPECT_EQ(32u, read_a.size());
  EXPECT_NE(read_a, write_a);
  EXPECT_NE(read_a, read_b);
  EXPECT_EQ(read_a, again);

  // What one side seals the other opens.
  Bytes sealed, plain;
  ASSERT_TRUE(BleSecurity::Encrypt(read_a, {1, 2, 3}, &sealed, nullptr));
  EXPECT_EQ(29u + 3, sealed.size());
  ASSERT_TRUE(aptest::PhoneCrypto::Open(read_a, sealed, &plain));
  EXPECT_EQ((Bytes{1, 2, 3}), plain);
  ASSERT_TRUE(BleSecurity::Decrypt(
      write_a, aptest::PhoneCrypto::Seal(write_a, {9}), &plain, nullptr));
  EXPECT_EQ(Bytes{9}, plain);
}

// Only the key pair and the key agreement need the library and so a child
// of their own; the proofs and the secured characteristics' keys, two for
// each of them, do not.
TEST_F(BleSecurityTest, AHandshakeStartsTwoCryptographyProcesses) {
  const size_t forks = CryptoProcessesStarted();
  Agree();
  ASSERT_TRUE(node_.SetClientNonce(Bytes(16, 0x42)));
  ASSERT_TRUE(node_.VerifyClientProof(phone_.Proof(node_.ap_nonce())));
  for (const char* uuid : {kUuidA, kUuidB}) {
    for (bool read : {true, false}) {
      Bytes key;
      ASSERT_TRUE(node_.GenerateCharacteristicKey(uuid, read, &key));
      EXPECT_EQ(phone_.CharacteristicKey(uuid, read), key);
    }
  }
  EXPECT_EQ(forks + 2, CryptoProcessesStarted());
}

TEST_F(BleSecurityTest, HandshakeStepsRefuseBadInput) {
  logging::ScopedLogCapture log;
  // Before any client key.
  EXPECT_FALSE(node_.SetClientNonce(Bytes(16, 1)));
  EXPECT_TRUE(log.Contains(
      "AP HMAC proof generation failed: Missing authentication key"));
  EXPECT_FALSE(node_.VerifyClientProof(Bytes(32, 1)));
  EXPECT_TRUE(log.Contains(
      "Expected client HMAC proof generation failed: Missing authentication "
      "key"));
  EXPECT_FALSE(node_.SetClientPublicKey(phone_.public_key()));
  EXPECT_TRUE(log.Contains("Missing AP DH public key"));
  Bytes key;
  EXPECT_FALSE(node_.GenerateCharacteristicKey(kUuidA, true, &key));
  EXPECT_TRUE(log.Contains("Missing encryption key"));

  Agree();
  EXPECT_FALSE(node_.SetClientPublicKey(phone_.public_key()));
  EXPECT_TRUE(log.Contains("Shared master key already exists"));
  EXPECT_FALSE(node_.SetClientNonce(node_.ap_nonce()));
  EXPECT_TRUE(log.Contains("Client nonce same as AP nonce"));
  EXPECT_FALSE(node_.SetClientNonce(Bytes()));
  EXPECT_TRUE(log.Contains("AP HMAC proof generation failed: Invalid nonce"));
  Bytes last_byte = node_.ap_nonce();
  last_byte.back() ^= 1;
  Bytes longer = node_.ap_nonce();
  longer.push_back(0);
  for (const Bytes& nonce : {last_byte, longer, Bytes(1, 7)}) {
    EXPECT_TRUE(node_.SetClientNonce(nonce));
    EXPECT_EQ(32u, node_.ap_proof().size());
  }
}

TEST_F(BleSecurityTest, SealedValuesAreCheckedWhole) {
  const Bytes key(32, 7);
  Bytes sealed_empty, plain = {1};
  ASSERT_TRUE(BleSecurity::Encrypt(key, Bytes(), &sealed_empty, nullptr));
  ASSERT_EQ(29u, sealed_empty.size());
  ASSERT_TRUE(BleSecurity::Decrypt(key, sealed_empty, &plain, nullptr));
  EXPECT_TRUE(plain.empty());

  stavro::ErrorPtr error;
  EXPECT_FALSE(BleSecurity::Decrypt(key, Bytes(28, 1), &plain, &error));
  EXPECT_EQ("Invalid encrypted value length: 28", Message(error));

  Bytes first, second;
  ASSERT_TRUE(BleSecurity::Encrypt(key, {5, 5}, &first, nullptr));
  ASSERT_TRUE(BleSecurity::Encrypt(key, {5, 5}, &second, nullptr));
  EXPECT_EQ(first.size(), second.size());
  EXPECT_NE(first, second);

  error.reset();
  EXPECT_FALSE(BleSecurity::Decrypt(Bytes(32, 8), first, &plain, &error));
  EXPECT_EQ("Failed to finalize decryption", Message(error));
  first[0] = 0x02;
  error.reset();
  EXPECT_FALSE(BleSecurity::Decrypt(key, first, &plain, &error));
  EXPECT_EQ("Unsupported encryption version", Message(error));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
