#include "ap-daemons/flockwarden/encryption.h"

#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "ap-daemons/flockwarden/crypto_library.h"
#include "ap-daemons/flockwarden/crypto_process.h"
#include "platform/base/logging.h"
#include "platform/base/rand_util.h"
#include "platform/base/sha256.h"

namespace quorvane {
namespace ap {

const char kApErrorDomain[] = "ap";
const char kGenericErrorCode[] = "generic_error";

namespace {

// Inputs of 2^29 bytes or more are refused: nothing in this format comes
// near, and the counts stay far from int overflow in the EVP calls.
constexpr size_t kMaxInputLength = size_t{1} << 29;

// These exist only once the library is loaded.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const {
    Crypto()->EVP_CIPHER_CTX_free(context);
  }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The library, or null with the error added.
const CryptoLibrary* CryptoOrError(stavro::ErrorPtr* error) {
  const CryptoLibrary* crypto = Crypto();
  if (!crypto) AddGenericError(error, kNoCryptoLibrary);
  return crypto;
}

void AddErrorWithLength(stavro::ErrorPtr* error, const char* format,
                        size_t length) {
  stavro::Error::AddToPrintf(error, kApErrorDomain, kGenericErrorCode, format,
                             static_cast<int>(length));
}

bool IsGcm(const CryptoLibrary* crypto, const EVP_CIPHER* cipher) {
  return crypto->EVP_CIPHER_get_nid(cipher) == NID_aes_256_gcm;
}

// The checks both directions share; |length_format| names the direction.
bool CheckCipherInputs(const CryptoLibrary* crypto, const EVP_CIPHER* cipher,
                       const Bytes& key, const Bytes& iv, size_t input_length,
                       const char* length_format, stavro::ErrorPtr* error) {
  if (!cipher) {
    AddGenericError(error, "No cipher");
    return false;
  }
  if (input_length >= kMaxInputLength) {
    AddErrorWithLength(error, length_format, input_length);
    return false;
  }
  if (key.size() !=
      static_cast<size_t>(crypto->EVP_CIPHER_get_key_length(cipher))) {
    AddErrorWithLength(error, "Invalid key length: %d", key.size());
    return false;
  }
  if (iv.size() !=
      static_cast<size_t>(crypto->EVP_CIPHER_get_iv_length(cipher))) {
    AddErrorWithLength(error, "Invalid IV length: %d", iv.size());
    return false;
  }
  return true;
}

}  // namespace

const EVP_CIPHER* EncryptionCipher() {
  const CryptoLibrary* crypto = Crypto();
  return crypto ? crypto->EVP_aes_256_gcm() : nullptr;
}

size_t EncryptionKeyLength() { return kEncryptionKeyLength; }

size_t EncryptionIvLength() { return kEncryptionIvLength; }

bool Encrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv,
             const Bytes& plaintext, base::SecureBytes* tag,
             base::SecureBytes* ciphertext, stavro::ErrorPtr* error) {
  const CryptoLibrary* crypto = CryptoOrError(error);
  if (!crypto ||
      !CheckCipherInputs(crypto, cipher, key, iv, plaintext.size(),
                         "Invalid encryption input length: %d", error)) {
    return false;
  }
  CipherContext context(crypto->EVP_CIPHER_CTX_new());
  CHECK(context);
  if (crypto->EVP_EncryptInit_ex(context.get(), cipher, nullptr, key.data(),
                                 iv.data()) != 1) {
    AddGenericError(error, "Failed to initialize encryption");
    return false;
  }
  const int block_size = crypto->EVP_CIPHER_get_block_size(cipher);
  base::SecureBytes buffer(plaintext.size() + 2 * block_size);
  int written = 0;
  if (crypto->EVP_EncryptUpdate(context.get(), buffer.data(), &written,
                                plaintext.data(),
                                static_cast<int>(plaintext.size())) != 1) {
    AddGenericError(error, "Failed to encrypt data");
    return false;
  }
  if (written < 0 || static_cast<size_t>(written) >= buffer.size()) {
    AddGenericError(error, "Invalid initial encryption length");
    return false;
  }
  int final_written = 0;
  if (crypto->EVP_EncryptFinal_ex(context.get(), buffer.data() + written,
                                  &final_written) != 1) {
    AddGenericError(error, "Failed to finalize encryption");
    return false;
  }
  if (final_written < 0 ||
      static_cast<size_t>(final_written) >= buffer.size() - written) {
    AddGenericError(error, "Invalid encryption finalization length");
    return false;
  }
  buffer.resize(written + final_written);
  if (tag && IsGcm(crypto, cipher)) {
    if (crypto->EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG,
                                    static_cast<int>(tag->size()),
                                    tag->data()) != 1) {
      AddGenericError(error, "Failed to retrieve tag");
      return false;
    }
  }
  *ciphertext = std::move(buffer);
  return true;
}

bool Decrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv,
             const Bytes& ciphertext, const Bytes& tag, Bytes* plaintext,
             stavro::ErrorPtr* error) {
  const CryptoLibrary* crypto = CryptoOrError(error);
  if (!crypto ||
      !CheckCipherInputs(crypto, cipher, key, iv, ciphertext.size(),
                         "Invalid decryption input length: %d", error)) {
    return false;
  }
  CipherContext context(crypto->EVP_CIPHER_CTX_new());
  CHECK(context);
  if (crypto->EVP_DecryptInit_ex(context.get(), cipher, nullptr, key.data(),
                                 iv.data()) != 1) {
    AddGenericError(error, "Failed to initialize decryption");
    return false;
  }
  const int block_size = crypto->EVP_CIPHER_get_block_size(cipher);
  base::SecureBytes buffer(ciphertext.size() + 2 * block_size);
  int written = 0;
  if (crypto->EVP_DecryptUpdate(context.get(), buffer.data(), &written,
                                ciphertext.data(),
                                static_cast<int>(ciphertext.size())) != 1) {
    AddGenericError(error, "Failed to decrypt data");
    return false;
  }
  if (written < 0 || static_cast<size_t>(written) >= buffer.size()) {
    AddGenericError(error, "Invalid initial decryption length");
    return false;
  }
  if (IsGcm(crypto, cipher)) {
    // The EVP control takes a non-const buffer but only reads it.
    Bytes expected_tag = tag;
    if (crypto->EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG,
                                    static_cast<int>(expected_tag.size()),
                                    expected_tag.data()) != 1) {
      AddGenericError(error, "Failed to set tag");
      return false;
    }
  }
  int final_written = 0;
  if (crypto->EVP_DecryptFinal_ex(context.get(), buffer.data() + written,
                                  &final_written) != 1) {
    AddGenericError(error, "Failed to finalize decryption");
    return false;
  }
  if (final_written < 0 ||
      static_cast<size_t>(final_written) >= buffer.size() - written) {
    AddGenericError(error, "Invalid decryption finalization length");
    return false;
  }
  buffer.resize(written + final_written);
  plaintext->assign(buffer.begin(), buffer.end());
  return true;
}

namespace {

// The operations themselves, run in the cryptography process.

bool AuthenticatedEncryptHere(const Bytes& plaintext, const Bytes& key,
                              Bytes* iv, Bytes* ciphertext, Bytes* mac,
                              stavro::ErrorPtr* error) {
  *iv = GenerateRandomBytes(EncryptionIvLength());
  base::SecureBytes tag(kTagLength, 0);
  base::SecureBytes encrypted;
  if (!Encrypt(EncryptionCipher(), key, *iv, plaintext, &tag, &encrypted,
               error)) {
    return false;
  }
  ciphertext->assign(encrypted.begin(), encrypted.end());
  mac->assign(1, kMacVersion);
  mac->insert(mac->end(), tag.begin(), tag.end());
  return true;
}

bool AuthenticatedDecryptHere(const Bytes& ciphertext, const Bytes& key,
                              const Bytes& iv, const Bytes& mac,
                              Bytes* plaintext, stavro::ErrorPtr* error) {
  if (mac.size() != kMacLength) {
    AddErrorWithLength(error, "Invalid mac length: %d", mac.size());
    return false;
  }
  if (mac[0] != kMacVersion) {
    AddGenericError(error, "Unsupported encryption version");
    return false;
  }
  const Bytes tag(mac.begin() + 1, mac.end());
  return Decrypt(EncryptionCipher(), key, iv, ciphertext, tag, plaintext,
                 error);
}

// Runs |work|, which makes one byte string, in the cryptography process;
// |out| is written only on success.
bool RunForBytes(const std::function<bool(Bytes*, stavro::ErrorPtr*)>& work,
                 Bytes* out, stavro::ErrorPtr* error) {
  base::SecureBytes answer;
  if (!RunCryptoWork(
          [&work](base::SecureBytes* result, stavro::ErrorPtr* work_error) {
            Bytes made;
            if (!work(&made, work_error)) return false;
            result->assign(made.begin(), made.end());
            WipeBytes(made.data(), made.size());
            return true;
          },
          &answer, error)) {
    return false;
  }
  out->assign(answer.begin(), answer.end());
  return true;
}

}  // namespace

bool AuthenticatedEncrypt(const Bytes& plaintext, const Bytes& key, Bytes* iv,
                          Bytes* ciphertext, Bytes* mac,
                          stavro::ErrorPtr* error) {
  std::vector<EncryptedValue> encrypted;
  if (!AuthenticatedEncryptEach({&plaintext}, {&key}, &encrypted, error))
    return false;
  *iv = std::move(encrypted[0].iv);
  *ciphertext = std::move(encrypted[0].ciphertext);
  *mac = std::move(encrypted[0].mac);
  return true;
}

bool AuthenticatedEncryptEach(const std::vector<const Bytes*>& plaintexts,
                              const std::vector<const Bytes*>& keys,
                              std::vector<EncryptedValue>* encrypted,
                              stavro::ErrorPtr* error) {
  if (plaintexts.size() != keys.size()) {
    AddGenericError(error, "As many keys as plaintexts needed");
    return false;
  }
  // The answer: for each plaintext the IV, the mac, then the ciphertext,
  // which is as long as the plaintext.
  base::SecureBytes answer;
  if (!RunCryptoWork(
          [&](base::SecureBytes* result, stavro::ErrorPtr* work_error) {
            for (size_t i = 0; i < plaintexts.size(); ++i) {
              Bytes iv, ciphertext, mac;
              if (!AuthenticatedEncryptHere(*plaintexts[i], *keys[i], &iv,
                                            &ciphertext, &mac, work_error)) {
                return false;
              }
              result->insert(result->end(), iv.begin(), iv.end());
              result->insert(result->end(), mac.begin(), mac.end());
              result->insert(result->end(), ciphertext.begin(),
                             ciphertext.end());
            }
            return true;
          },
          &answer, error)) {
    return false;
  }
  std::vector<EncryptedValue> made(plaintexts.size());
  size_t at = 0;
  for (size_t i = 0; i < plaintexts.size(); ++i) {
    const size_t length =
        kEncryptionIvLength + kMacLength + plaintexts[i]->size();
    if (answer.size() - at < length) {
      AddGenericError(error, "Short answer from the cryptography process");
      return false;
    }
    const auto start = answer.begin() + at;
    const auto mac_start = start + kEncryptionIvLength;
    const auto ciphertext_start = mac_start + kMacLength;
    made[i].iv.assign(start, mac_start);
    made[i].mac.assign(mac_start, ciphertext_start);
    made[i].ciphertext.assign(ciphertext_start, start + length);
    at += length;
  }
  *encrypted = std::move(made);
  return true;
}

bool AuthenticatedDecrypt(const Bytes& ciphertext, const Bytes& key,
                          const Bytes& iv, const Bytes& mac, Bytes* plaintext,
                          stavro::ErrorPtr* error) {
  return RunForBytes(
      [&](Bytes* opened, stavro::ErrorPtr* work_error) {
        return AuthenticatedDecryptHere(ciphertext, key, iv, mac, opened,
                                        work_error);
      },
      plaintext, error);
}

// HMAC and HKDF run here, on SHA-256 of our own: a handshake derives two
// keys per secured characteristic, and a cryptography process for each
// made the handshake several times slower.

namespace {

// HMAC-SHA-256 over |items| in place: an HKDF input is a secret, and a
// copy of it would stay in freed memory.
void HmacSha256(const Bytes& key, const std::vector<const Bytes*>& items,
                Bytes* mac) {
  constexpr size_t kBlockLength = 64;
  base::SecureBytes block(kBlockLength, 0);
  if (key.size() > kBlockLength) {
    auto digest = base::SHA256Hash(key.data(), key.size());
    std::copy(digest.begin(), digest.end(), block.begin());
    WipeBytes(digest.data(), digest.size());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  base::SecureBytes pad(kBlockLength);
  base::SecureHash inner;
  for (size_t i = 0; i < kBlockLength; ++i) pad[i] = block[i] ^ 0x36;
  inner.Update(pad.data(), pad.size());
  for (const Bytes* item : items) inner.Update(item->data(), item->size());
  std::string inner_digest = inner.Finish();
  base::SecureHash outer;
  for (size_t i = 0; i < kBlockLength; ++i) pad[i] = block[i] ^ 0x5c;
  outer.Update(pad.data(), pad.size());
  outer.Update(inner_digest);
  WipeBytes(inner_digest.data(), inner_digest.size());
  std::string digest = outer.Finish();
  WipeBytes(mac->data(), mac->size());
  mac->assign(digest.begin(), digest.end());
  WipeBytes(digest.data(), digest.size());
}

}  // namespace

bool GenerateHmacSha256(const Bytes& key, const std::vector<Bytes>& items,
                        Bytes* mac, stavro::ErrorPtr*) {
  std::vector<const Bytes*> pointers;
  for (const Bytes& item : items) pointers.push_back(&item);
  HmacSha256(key, pointers, mac);
  return true;
}

bool DeriveKeyHkdfSha256(const Bytes& input, const Bytes& salt,
                         const Bytes& info, Bytes* key, stavro::ErrorPtr*) {
  Bytes prk;
  HmacSha256(salt, {&input}, &prk);
  const Bytes counter = {0x01};
  HmacSha256(prk, {&info, &counter}, key);
  WipeBytes(prk.data(), prk.size());
  return true;
}

bool EqualInConstantTime(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= a[i] ^ b[i];
  return difference == 0;
}

std::string GenerateRandomString(size_t length) {
  CHECK(length > 0u);
  return base::RandBytesAsString(length);
}

Bytes GenerateRandomBytes(size_t length) {
  CHECK(length > 0u);
  return base::RandBytesAsVector(length);
}

}  // namespace ap
}  // namespace quorvane
