#include "ap-daemons/flockwarden/ble_security.h"

#include "ap-daemons/flockwarden/crypto_library.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

const char kBleAuthenticationLabel[] = "AUTHENTICATION";
const char kBleEncryptionLabel[] = "ENCRYPTION";
const char kBleReadKeyLabel[] = "CHARACTERISTIC_READ";
const char kBleWriteKeyLabel[] = "CHARACTERISTIC_WRITE";
const char kBleReadKeySuffix = 'R';
const char kBleWriteKeySuffix = 'W';

namespace {

Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

std::string Message(const stavro::ErrorPtr& error) {
  return error ? error->GetMessage() : std::string();
}

void Wipe(Bytes* bytes) { WipeBytes(bytes->data(), bytes->size()); }

}  // namespace

BleSecurity::BleSecurity(const std::string& secret)
    : secret_(secret), ap_nonce_(GenerateRandomBytes(kBleNonceLength)) {}

BleSecurity::~BleSecurity() {
  Wipe(&shared_master_key_);
  Wipe(&authentication_key_);
  Wipe(&encryption_key_);
  WipeBytes(secret_.data(), secret_.size());
}

bool BleSecurity::GenerateKeyPair() {
  stavro::ErrorPtr error;
  if (!key_agreement_.GenerateLocalPublicKey(&ap_public_key_, &error)) {
    LOG_LIMITED(WARNING) << "AP DH public key generation failed: "
                         << Message(error);
    return false;
  }
  return true;
}

bool BleSecurity::SetClientPublicKey(const Bytes& client_public_key) {
  if (!shared_master_key_.empty()) {
    LOG_LIMITED(WARNING) << "Shared master key already exists";
    return false;
  }
  if (ap_public_key_.empty()) {
    LOG_LIMITED(WARNING) << "Missing AP DH public key";
    return false;
  }
  if (client_public_key.empty()) {
    LOG_LIMITED(WARNING) << "Invalid client DH public key";
    return false;
  }
  if (secret_.empty()) {
    LOG_LIMITED(WARNING) << "Missing secret";
    return false;
  }
  stavro::ErrorPtr error;
  if (!key_agreement_.GenerateSharedKey(client_public_key, &shared_master_key_,
                                        &error)) {
    LOG_LIMITED(WARNING) << "DH shared key generation failed: "
                         << Message(error);
    return false;
  }
  const Bytes salt = ToBytes(secret_);
  if (!DeriveKeyHkdfSha256(shared_master_key_, salt,
                           ToBytes(kBleAuthenticationLabel),
                           &authentication_key_, &error)) {
    LOG_LIMITED(WARNING) << "Authentication key generation failed: "
                         << Message(error);
    return false;
  }
  if (!DeriveKeyHkdfSha256(shared_master_key_, salt,
                           ToBytes(kBleEncryptionLabel), &encryption_key_,
                           &error)) {
    LOG_LIMITED(WARNING) << "Encryption key generation failed: "
                         << Message(error);
    return false;
  }
  return true;
}

bool BleSecurity::GenerateHmacProof(const Bytes& nonce, Bytes* proof,
                                    stavro::ErrorPtr* error) const {
  if (authentication_key_.empty()) {
    stavro::Error::AddTo(error, kApErrorDomain, kGenericErrorCode,
                         "Missing authentication key");
    return false;
  }
  if (nonce.empty()) {
    stavro::Error::AddTo(error, kApErrorDomain, kGenericErrorCode,
                         "Invalid nonce");
    return false;
  }
  return GenerateHmacSha256(authentication_key_, {nonce}, proof, error);
}

bool BleSecurity::SetClientNonce(const Bytes& client_nonce) {
  if (client_nonce == ap_nonce_) {
    LOG_LIMITED(WARNING) << "Client nonce same as AP nonce";
    return false;
  }
  stavro::ErrorPtr error;
  Bytes proof;
  if (!GenerateHmacProof(client_nonce, &proof, &error)) {
    LOG_LIMITED(WARNING) << "AP HMAC proof generation failed: "
                         << Message(error);
    return false;
  }
  ap_proof_ = std::move(proof);
  return true;
}

bool BleSecurity::VerifyClientProof(const Bytes& client_proof) {
  stavro::ErrorPtr error;
  Bytes expected;
  if (!GenerateHmacProof(ap_nonce_, &expected, &error)) {
    LOG_LIMITED(WARNING) << "Expected client HMAC proof generation failed: "
                         << Message(error);
    return false;
  }
  // Compared in constant time: the phone must not learn how many leading
  // bytes it got right.
  if (!EqualInConstantTime(client_proof, expected)) {
    LOG_LIMITED(WARNING) << "Client proof incorrect";
    return false;
  }
  return true;
}

bool BleSecurity::GenerateCharacteristicKey(const std::string& uuid, bool read,
                                            Bytes* key) {
  if (encryption_key_.empty()) {
    LOG_LIMITED(WARNING) << "Missing encryption key";
    return false;
  }
  Bytes salt = ToBytes(uuid);
  salt.push_back(read ? kBleReadKeySuffix : kBleWriteKeySuffix);
  stavro::ErrorPtr error;
  if (!DeriveKeyHkdfSha256(encryption_key_, salt,
                           ToBytes(read ? kBleReadKeyLabel : kBleWriteKeyLabel),
                           key, &error)) {
    LOG_LIMITED(WARNING) << "Key generation failed: " << Message(error);
    return false;
  }
  return true;
}

bool BleSecurity::Encrypt(const Bytes& key, const Bytes& value, Bytes* sealed,
                          stavro::ErrorPtr* error) {
  std::vector<Bytes> each;
  if (!EncryptEach({&key}, {&value}, &each, error)) return false;
  *sealed = std::move(each[0]);
  return true;
}

bool BleSecurity::EncryptEach(const std::vector<const Bytes*>& keys,
                              const std::vector<const Bytes*>& values,
                              std::vector<Bytes>* sealed,
                              stavro::ErrorPtr* error) {
  std::vector<EncryptedValue> encrypted;
  if (!AuthenticatedEncryptEach(values, keys, &encrypted, error)) return false;
  std::vector<Bytes> made;
  made.reserve(encrypted.size());
  for (EncryptedValue& value : encrypted) {
    Bytes result = std::move(value.mac);
    result.insert(result.end(), value.iv.begin(), value.iv.end());
    result.insert(result.end(), value.ciphertext.begin(),
                  value.ciphertext.end());
    made.push_back(std::move(result));
  }
  *sealed = std::move(made);
  return true;
}

bool BleSecurity::Decrypt(const Bytes& key, const Bytes& sealed, Bytes* value,
                          stavro::ErrorPtr* error) {
  const size_t header = kMacLength + EncryptionIvLength();
  if (sealed.size() < header) {
    stavro::Error::AddToPrintf(error, kApErrorDomain, kGenericErrorCode,
                               "Invalid encrypted value length: %d",
                               static_cast<int>(sealed.size()));
    return false;
  }
  const Bytes mac(sealed.begin(), sealed.begin() + kMacLength);
  const Bytes iv(sealed.begin() + kMacLength, sealed.begin() + header);
  const Bytes ciphertext(sealed.begin() + header, sealed.end());
  return AuthenticatedDecrypt(ciphertext, key, iv, mac, value, error);
}

}  // namespace ap
}  // namespace quorvane
