// The BLE setup handshake. Four plain characteristics carry it: the phone
// reads the node's public key and nonce, writes its own public key and
// nonce, reads the node's proof and writes its own; a one-byte status with
// notifications reports each step. Once the phone has proved it knows the
// setup secret, every secured characteristic of the setup service gets its
// own read and write key; any failed step disables them again and starts
// over with a fresh context.
//
// Status: 0 secret set, 1 ready, 3 client key accepted, 5 client nonce
// accepted, 6 authenticated, 255 a step failed.

#ifndef AP_DAEMONS_FLOCKWARDEN_BLE_SECURITY_MANAGER_H_
#define AP_DAEMONS_FLOCKWARDEN_BLE_SECURITY_MANAGER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/flockwarden/ble_security.h"
#include "ap-daemons/flockwarden/gatt_characteristic_adaptor.h"
#include "platform/dbus/object_path.h"

namespace quorvane {
namespace ap {

extern const char kAuthenticationStatusUuid[];
extern const char kDhPublicKeyUuid[];
extern const char kHmacNonceUuid[];
extern const char kHmacProofUuid[];

class BleSecurityManager {
 public:
  enum Status : uint8_t {
    kSecretSet = 0,
    kReady = 1,
    kClientKeyAccepted = 3,
    kClientNonceAccepted = 5,
    kAuthenticated = 6,
    kFailed = 255,
  };

  // |secured| stays owned by the setup service and must outlive this
  // manager.
  BleSecurityManager(
      const dbus::ObjectPath& service_path,
      const std::vector<std::unique_ptr<GattCharacteristicAdaptor>>* secured);
  BleSecurityManager(const BleSecurityManager&) = delete;
  BleSecurityManager& operator=(const BleSecurityManager&) = delete;
  ~BleSecurityManager();

  // The four handshake characteristics, to register with the service.
  const std::vector<GattCharacteristicAdaptor*>& handshake_characteristics()
      const {
    return handshake_characteristics_;
  }

  // Stores the secret, enables the handshake characteristics in plain and
  // starts the handshake over.
  void SetSecret(const std::string& secret);
  // Disables the secured characteristics and starts over with a fresh
  // context; |status| is shown first.
  void Reset(uint8_t status);
  void SetAuthenticationStatus(uint8_t status);
  bool InstallCharacteristicKeys();

  uint8_t status() const { return status_; }

 private:
  // Makes the context's key pair unless it has one; on failure the status
  // says so.
  bool HasKeyPair();
  bool ReadAuthenticationStatus(Bytes* value);
  bool ReadDhPublicKey(Bytes* value);
  bool ReadHmacNonce(Bytes* value);
  bool ReadHmacProof(Bytes* value);
  bool WriteDhPublicKey(const Bytes& value);
  bool WriteHmacNonce(const Bytes& value);
  bool WriteHmacProof(const Bytes& value);

  dbus::ObjectPath service_path_;
  const std::vector<std::unique_ptr<GattCharacteristicAdaptor>>* secured_;
  uint8_t status_ = kSecretSet;
  std::unique_ptr<GattCharacteristicAdaptor> authentication_status_;
  std::unique_ptr<GattCharacteristicAdaptor> dh_public_key_;
  std::unique_ptr<GattCharacteristicAdaptor> hmac_nonce_;
  std::unique_ptr<GattCharacteristicAdaptor> hmac_proof_;
  std::vector<GattCharacteristicAdaptor*> handshake_characteristics_;
  std::string secret_;
  std::unique_ptr<BleSecurity> context_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_BLE_SECURITY_MANAGER_H_
