// The cryptographic state of one run of the BLE setup handshake: the setup
// secret, the node's P-256 key pair, the keys agreed with the phone, the
// node's nonce and proof; and the sealed form of a characteristic value.
//
// A sealed value is: version byte 0x01, 16-byte AES-256-GCM tag, 12-byte IV,
// ciphertext (as long as the plain value).

#ifndef AP_DAEMONS_FLOCKWARDEN_BLE_SECURITY_H_
#define AP_DAEMONS_FLOCKWARDEN_BLE_SECURITY_H_

#include <string>
#include <vector>

#include "ap-daemons/flockwarden/diffie_hellman.h"
#include "ap-daemons/flockwarden/encryption.h"
#include "platform/stavro/error.h"

namespace quorvane {
namespace ap {

// The HKDF labels and the salt suffixes the phone application derives the
// same keys with.
extern const char kBleAuthenticationLabel[];
extern const char kBleEncryptionLabel[];
extern const char kBleReadKeyLabel[];
extern const char kBleWriteKeyLabel[];
extern const char kBleReadKeySuffix;
extern const char kBleWriteKeySuffix;

constexpr size_t kBleNonceLength = 16;
// The smallest sealed value: version and tag, IV, no ciphertext.
constexpr size_t kSealedValueHeaderLength = kMacLength + kEncryptionIvLength;

class BleSecurity {
 public:
  // Draws the node's nonce.
  explicit BleSecurity(const std::string& secret);
  BleSecurity(const BleSecurity&) = delete;
  BleSecurity& operator=(const BleSecurity&) = delete;
  ~BleSecurity();

  // The handshake's steps; each logs a warning and returns false when it
  // fails.
  bool GenerateKeyPair();
  // Agrees on the shared key and derives the authentication and encryption
  // keys; a context takes one client key only.
  bool SetClientPublicKey(const Bytes& client_public_key);
  // Makes the node's proof over the client's nonce.
  bool SetClientNonce(const Bytes& client_nonce);
  // Checks the client's proof over the node's nonce.
  bool VerifyClientProof(const Bytes& client_proof);
  // The read or write key of the characteristic with |uuid| (its upper-case
  // text form).
  bool GenerateCharacteristicKey(const std::string& uuid, bool read,
                                 Bytes* key);

  // HMAC-SHA-256 keyed with the authentication key over |nonce|.
  bool GenerateHmacProof(const Bytes& nonce, Bytes* proof,
                         stavro::ErrorPtr* error) const;

  const Bytes& ap_public_key() const { return ap_public_key_; }
  const Bytes& ap_nonce() const { return ap_nonce_; }
  const Bytes& ap_proof() const { return ap_proof_; }

  // Seal and open a characteristic value with |key|.
  static bool Encrypt(const Bytes& key, const Bytes& value, Bytes* sealed,
                      stavro::ErrorPtr* error);
  static bool Decrypt(const Bytes& key, const Bytes& sealed, Bytes* value,
                      stavro::ErrorPtr* error);
  // Seals each of |values| with the key of the same index, all in one
  // cryptography process.
  static bool EncryptEach(const std::vector<const Bytes*>& keys,
                          const std::vector<const Bytes*>& values,
                          std::vector<Bytes>* sealed, stavro::ErrorPtr* error);

 private:
  std::string secret_;
  DiffieHellman key_agreement_;
  Bytes ap_public_key_;
  Bytes shared_master_key_;
  Bytes authentication_key_;
  Bytes encryption_key_;
  Bytes ap_nonce_;
  Bytes ap_proof_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_BLE_SECURITY_H_
