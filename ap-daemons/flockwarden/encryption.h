// The group manager's few cryptographic functions: AES-256-GCM with a
// versioned authentication code, HMAC-SHA-256 over a list of byte strings,
// a one-block HKDF-SHA-256 and random byte strings. The BLE setup handshake
// and the mesh keys are built from them. Every failure adds an error of
// domain "ap", code "generic_error" to the caller's error; nothing is logged
// here. AuthenticatedEncrypt, AuthenticatedEncryptEach and
// AuthenticatedDecrypt each run in a cryptography process of their own
// (crypto_process.h); Encrypt and Decrypt, which take the library's cipher, run
// in the caller, and so do GenerateHmacSha256 and DeriveKeyHkdfSha256, which
// need no library.

#ifndef AP_DAEMONS_FLOCKWARDEN_ENCRYPTION_H_
#define AP_DAEMONS_FLOCKWARDEN_ENCRYPTION_H_

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/secure_bytes.h"
#include "platform/stavro/error.h"

namespace quorvane {
namespace ap {

using Bytes = std::vector<uint8_t>;

extern const char kApErrorDomain[];
extern const char kGenericErrorCode[];

// Adds an error of the generic code in the AP domain to |error|.
inline void AddGenericError(stavro::ErrorPtr* error,
                            const std::string& message) {
  stavro::Error::AddTo(error, kApErrorDomain, kGenericErrorCode, message);
}

// The authentication code: one version byte, then the GCM tag.
constexpr uint8_t kMacVersion = 0x01;
constexpr size_t kTagLength = 16;
constexpr size_t kMacLength = 1 + kTagLength;

// AES-256-GCM (null when the library cannot be loaded) and its key and IV
// lengths, which need no library.
constexpr size_t kEncryptionKeyLength = 32;
constexpr size_t kEncryptionIvLength = 12;
const EVP_CIPHER* EncryptionCipher();
size_t EncryptionKeyLength();
size_t EncryptionIvLength();

// Encrypts |plaintext| whole with |cipher|; for AES-256-GCM, fills |tag|
// (sized by the caller) when it is given.
bool Encrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv,
             const Bytes& plaintext, base::SecureBytes* tag,
             base::SecureBytes* ciphertext, stavro::ErrorPtr* error);
// The twin of Encrypt; for AES-256-GCM, |tag| is checked on finalisation.
bool Decrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv,
             const Bytes& ciphertext, const Bytes& tag, Bytes* plaintext,
             stavro::ErrorPtr* error);

// Encrypts with a fresh random IV; |mac| is the version byte and the tag.
bool AuthenticatedEncrypt(const Bytes& plaintext, const Bytes& key, Bytes* iv,
                          Bytes* ciphertext, Bytes* mac,
                          stavro::ErrorPtr* error);
// One value AuthenticatedEncrypt makes.
struct EncryptedValue {
  Bytes iv;
  Bytes ciphertext;
  Bytes mac;
};
// Encrypts each of |plaintexts| with the key of the same index, each with
// a fresh IV, all in one cryptography process.
bool AuthenticatedEncryptEach(const std::vector<const Bytes*>& plaintexts,
                              const std::vector<const Bytes*>& keys,
                              std::vector<EncryptedValue>* encrypted,
                              stavro::ErrorPtr* error);
// Checks the mac's length and version and decrypts; |plaintext| is written
// only on success.
bool AuthenticatedDecrypt(const Bytes& ciphertext, const Bytes& key,
                          const Bytes& iv, const Bytes& mac, Bytes* plaintext,
                          stavro::ErrorPtr* error);

// HMAC-SHA-256 keyed with |key| over the concatenation of |items|.
bool GenerateHmacSha256(const Bytes& key, const std::vector<Bytes>& items,
                        Bytes* mac, stavro::ErrorPtr* error);
// The first 32 bytes of HKDF-SHA-256 (extract, then the first expand block).
bool DeriveKeyHkdfSha256(const Bytes& input, const Bytes& salt,
                         const Bytes& info, Bytes* key,
                         stavro::ErrorPtr* error);

// True when |a| and |b| are the same, in a time that does not depend on
// where they differ.
bool EqualInConstantTime(const Bytes& a, const Bytes& b);

// |length| > 0 random bytes from the secure source.
std::string GenerateRandomString(size_t length);
Bytes GenerateRandomBytes(size_t length);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_ENCRYPTION_H_
