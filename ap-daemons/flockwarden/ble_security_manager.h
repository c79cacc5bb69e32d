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
//
// Any peer in radio range can write these characteristics, so the manager
// guards the session: the device whose public key was accepted owns it, and
// while it is connected (or for a grace period after it left, long enough
// for the phone's reconnections during set-up) other devices' handshake
// writes and sealed reads and writes are refused (and the session's own
// sealed reads and writes, each a cryptography process, come only so many
// a second). The claim does not last: a
// handshake that does not complete within its time limit loses it, and an
// authenticated session ends with its keys once its device has been idle
// past its limit or gone past the grace period. A value that is not a
// public key is refused before it reaches the session. New contexts that
// failed steps cause are limited per minute, per device and overall, so
// that a peer collects node proofs only slowly; the device that proved
// itself starts a new handshake on a new connection without using that
// budget (on the same connection it costs a context, and is refused
// without one).

#ifndef AP_DAEMONS_FLOCKWARDEN_BLE_SECURITY_MANAGER_H_
#define AP_DAEMONS_FLOCKWARDEN_BLE_SECURITY_MANAGER_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap-daemons/flockwarden/ble_security.h"
#include "ap-daemons/flockwarden/gatt_characteristic_adaptor.h"
#include "platform/base/file_util.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"
#include "platform/dbus/object_path.h"

namespace quorvane {
namespace ap {

extern const char kAuthenticationStatusUuid[];
extern const char kDhPublicKeyUuid[];
extern const char kHmacNonceUuid[];
extern const char kHmacProofUuid[];

extern const char kBleSessionSettingsPath[];

// How the handshake guards itself against other peers.
struct BleSessionSettings {
  // How long a session outlives the disconnection of the device that owns
  // it before another device may start one.
  base::TimeDelta grace = base::TimeDelta::Seconds(60);
  // How long a device has from its accepted public key to its accepted
  // proof before it loses its claim to the session; zero is no limit.
  base::TimeDelta handshake_limit = base::TimeDelta::Seconds(30);
  // How long an authenticated session lasts without a read or write of its
  // device; zero is no limit.
  base::TimeDelta idle_limit = base::TimeDelta::Minutes(10);
  // New contexts that failed steps may cause per minute, for one device and
  // for all together.
  unsigned contexts_per_device = 3;
  unsigned contexts_overall = 6;
  // Sealed reads and writes (each sealed or opened in a cryptography
  // process) a second; zero is no limit.
  unsigned sealed_per_second = 20;
};

// The settings file (BLE_SESSION_GRACE_SECONDS, BLE_HANDSHAKE_SECONDS,
// BLE_SESSION_IDLE_SECONDS, BLE_CONTEXTS_PER_MINUTE_PER_DEVICE,
// BLE_CONTEXTS_PER_MINUTE); a missing file or value, or one that is not a
// number, keeps the default.
BleSessionSettings ReadBleSessionSettings(const base::FilePath& path);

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
      const std::vector<std::unique_ptr<GattCharacteristicAdaptor>>* secured,
      const BleSessionSettings& settings = BleSessionSettings());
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
  // BlueZ's view of a device's link; a removed device is disconnected.
  void OnDeviceConnectionChanged(const dbus::ObjectPath& device,
                                 bool connected);

  uint8_t status() const { return status_; }

 private:
  // Whether |device| may write a handshake characteristic, or read or
  // write (|what|) a sealed one.
  bool MayWriteHandshake(const dbus::ObjectPath& device);
  bool MayUseSealed(const dbus::ObjectPath& device, const char* what);
  // Whether a sealed read or write of |device| may run now; it counts.
  bool TakeSealing(const dbus::ObjectPath& device);
  // A read or write of |device| on any characteristic of the manager's:
  // ends a session that is due first, then counts as its device's activity.
  void OnAccess(const dbus::ObjectPath& device);

  // |device| owns the session from now on: its public key was accepted.
  void ClaimSession(const dbus::ObjectPath& device);
  // Forgets the owner and its deadlines.
  void DropOwner();
  // When the session ends unless its device acts (or comes back) first:
  // the handshake's limit until it is authenticated, then the idle limit,
  // and the grace period while its device is away.
  // False when there is no session or nothing limits it.
  bool SessionDeadline(base::TimeTicks* deadline) const;
  void ScheduleSessionCheck();
  // Ends the session when its deadline has come: a handshake that did not
  // complete as a failed step, an authenticated session without cost to
  // the limits.
  void ExpireSessionIfDue();
  // A failed step of |device|: starts over with a new context when the
  // limits allow one, else shows 255 without a key pair until they do.
  void StartOver(const dbus::ObjectPath& device);
  // Takes a new context for |device| from the limits when they allow it
  // now; else returns false and the time they will.
  bool TakeContext(const dbus::ObjectPath& device, base::TimeTicks now,
                   base::TimeTicks* next);

  // Makes the context's key pair unless it has one.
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
  // Absent while the limits hold back a new context.
  std::unique_ptr<BleSecurity> context_;
  BleSessionSettings settings_;
  // The device whose public key made the session (status 3, 5 or 6).
  bool has_owner_ = false;
  dbus::ObjectPath owner_;
  bool owner_connected_ = false;
  base::TimeTicks owner_left_;
  // The owner's link went and came back since it claimed the session: its
  // next public key starts over without cost to the limits.
  bool owner_returned_ = false;
  // The owner's proof was accepted: it knows the secret.
  bool authenticated_ = false;
  base::TimeTicks claimed_;
  base::TimeTicks last_access_;
  // Runs at the session's deadline, which activity may have moved on since.
  base::OneShotTimer session_timer_;
  // The contexts failed steps made in the last minute, oldest first, with
  // the device whose step failed: at most |contexts_overall| entries.
  std::deque<std::pair<base::TimeTicks, dbus::ObjectPath>> recent_contexts_;
  // Makes the held-back context once the limits allow it.
  base::OneShotTimer held_back_timer_;
  dbus::ObjectPath held_back_device_;
  // When the sealed reads and writes of the last second ran, oldest first:
  // at most |sealed_per_second| entries.
  std::deque<base::TimeTicks> recent_sealing_;
  base::WeakPtrFactory<BleSecurityManager> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_BLE_SECURITY_MANAGER_H_
