#include "ap-daemons/flockwarden/ble_security_manager.h"

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

const char kAuthenticationStatusUuid[] = "D3D14F85-133D-4F19-A1C1-A471B2C23826";
const char kDhPublicKeyUuid[] = "22216033-F99B-412B-AFCA-670FD4BEDFF5";
const char kHmacNonceUuid[] = "2DAB7A51-4BC8-4349-9624-46F1411FD030";
const char kHmacProofUuid[] = "E5B59E5A-774F-49D7-9DE0-7504B099EC50";

BleSecurityManager::BleSecurityManager(
    const dbus::ObjectPath& service_path,
    const std::vector<std::unique_ptr<GattCharacteristicAdaptor>>* secured)
    : service_path_(service_path), secured_(secured) {
  // The handlers run only while this manager owns the adaptors.
  authentication_status_ = std::make_unique<GattCharacteristicAdaptor>(
      kAuthenticationStatusUuid, "/AuthenticationStatus", service_path_, true,
      [this](Bytes* value) { return ReadAuthenticationStatus(value); });
  dh_public_key_ = std::make_unique<GattCharacteristicAdaptor>(
      kDhPublicKeyUuid, "/DhPublicKey", service_path_, false,
      [this](Bytes* value) { return ReadDhPublicKey(value); },
      [this](const Bytes& value) { return WriteDhPublicKey(value); });
  hmac_nonce_ = std::make_unique<GattCharacteristicAdaptor>(
      kHmacNonceUuid, "/HmacNonce", service_path_, false,
      [this](Bytes* value) { return ReadHmacNonce(value); },
      [this](const Bytes& value) { return WriteHmacNonce(value); });
  hmac_proof_ = std::make_unique<GattCharacteristicAdaptor>(
      kHmacProofUuid, "/HmacProof", service_path_, false,
      [this](Bytes* value) { return ReadHmacProof(value); },
      [this](const Bytes& value) { return WriteHmacProof(value); });
  handshake_characteristics_ = {authentication_status_.get(),
                                dh_public_key_.get(), hmac_nonce_.get(),
                                hmac_proof_.get()};
}

BleSecurityManager::~BleSecurityManager() = default;

void BleSecurityManager::SetSecret(const std::string& secret) {
  secret_ = secret;
  for (GattCharacteristicAdaptor* characteristic : handshake_characteristics_)
    characteristic->Enable(Bytes(), Bytes());
  Reset(kSecretSet);
}

void BleSecurityManager::Reset(uint8_t status) {
  SetAuthenticationStatus(status);
  for (const auto& characteristic : *secured_) characteristic->Disable();
  // The key pair is made when the phone first needs it, so that a node no
  // phone sets up never loads the cryptography.
  context_ = std::make_unique<BleSecurity>(secret_);
  SetAuthenticationStatus(kReady);
}

bool BleSecurityManager::HasKeyPair() {
  if (!context_->ap_public_key().empty()) return true;
  if (context_->GenerateKeyPair()) return true;
  SetAuthenticationStatus(kFailed);
  return false;
}

void BleSecurityManager::SetAuthenticationStatus(uint8_t status) {
  status_ = status;
  authentication_status_->UpdateValue(Bytes{status});
}

bool BleSecurityManager::InstallCharacteristicKeys() {
  for (const auto& characteristic : *secured_) {
    const std::string& uuid = characteristic->uuid();
    Bytes read_key, write_key;
    if (!context_->GenerateCharacteristicKey(uuid, true, &read_key)) {
      LOG(WARNING) << "Read key generation failed for UUID: " << uuid;
      return false;
    }
    if (!context_->GenerateCharacteristicKey(uuid, false, &write_key)) {
      LOG(WARNING) << "Write key generation failed for UUID: " << uuid;
      return false;
    }
    characteristic->Enable(read_key, write_key);
  }
  return true;
}

bool BleSecurityManager::ReadAuthenticationStatus(Bytes* value) {
  LOG(INFO) << "Authentication status characteristic read: "
            << static_cast<int>(status_);
  *value = Bytes{status_};
  return true;
}

// The handshake characteristics are enabled only by SetSecret, which makes
// a context; a read or write without one cannot arrive.
bool BleSecurityManager::ReadDhPublicKey(Bytes* value) {
  LOG(INFO) << "DH public key characteristic read";
  *value = HasKeyPair() ? context_->ap_public_key() : Bytes();
  return true;
}

bool BleSecurityManager::ReadHmacNonce(Bytes* value) {
  LOG(INFO) << "HMAC nonce characteristic read";
  *value = context_->ap_nonce();
  return true;
}

bool BleSecurityManager::ReadHmacProof(Bytes* value) {
  LOG(INFO) << "HMAC proof characteristic read";
  *value = context_->ap_proof();
  return true;
}

// A write is acknowledged whatever its outcome: the phone learns it from
// the status.
bool BleSecurityManager::WriteDhPublicKey(const Bytes& value) {
  LOG(INFO) << "DH public key characteristic written";
  if (HasKeyPair() && context_->SetClientPublicKey(value))
    SetAuthenticationStatus(kClientKeyAccepted);
  else
    Reset(kFailed);
  return true;
}

bool BleSecurityManager::WriteHmacNonce(const Bytes& value) {
  LOG(INFO) << "HMAC nonce characteristic written";
  if (context_->SetClientNonce(value))
    SetAuthenticationStatus(kClientNonceAccepted);
  else
    Reset(kFailed);
  return true;
}

bool BleSecurityManager::WriteHmacProof(const Bytes& value) {
  LOG(INFO) << "HMAC proof characteristic written";
  if (context_->VerifyClientProof(value) && InstallCharacteristicKeys())
    SetAuthenticationStatus(kAuthenticated);
  else
    Reset(kFailed);
  return true;
}

}  // namespace ap
}  // namespace quorvane
