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
// Any peer in radio range can write these characteristics, so until one of
// them has proved itself each device runs a handshake of its own: its own
// context, status, key pair, nonce and proof, which no other device's
// writes touch (at most kMaxHandshakes are kept; a new one replaces the
// one whose last step is oldest, and one without a step for its time limit
// is dropped). The device whose proof was accepted owns the session: while
// it is connected (or for a grace period after it left, long enough for
// the phone's reconnections during set-up) other devices' handshake writes
// and sealed reads and writes are refused, and the session's own sealed
// reads and writes, each a cryptography process, draw on a budget that
// takes a burst of a few hundred and bounds only their sustained rate. An
// authenticated session ends with its keys once its device has been idle
// past its limit or gone past the grace period. A value that is not a
// public key is refused before it reaches a handshake. A device's first
// context is its own; new contexts that its failed steps cause are limited
// per minute, for that device and for all together, so that a peer
// collects node proofs only slowly; a device past them sees 255 without a
// key pair until they let it start again, and no other device is held back
// with it. The device that proved itself starts a new handshake on a new
// connection without using that budget (on the same connection it costs a
// context, and is refused without one).

#ifndef AP_DAEMONS_FLOCKWARDEN_BLE_SECURITY_MANAGER_H_
#define AP_DAEMONS_FLOCKWARDEN_BLE_SECURITY_MANAGER_H_

#include <cstdint>
#include <deque>
#include <map>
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
  // How long a handshake that has not proved itself is kept after its last
  // step; zero is no limit.
  base::TimeDelta handshake_limit = base::TimeDelta::Seconds(30);
  // How long an authenticated session lasts without a read or write of its
  // device; zero is no limit.
  base::TimeDelta idle_limit = base::TimeDelta::Minutes(10);
  // New contexts that failed steps may cause per minute, for one device and
  // for all together (a device's first context counts for neither).
  unsigned contexts_per_device = 3;
  unsigned contexts_overall = 30;
  // Sealed reads and writes (each sealed or opened in a cryptography
  // process) of the session: a burst of |sealed_burst|, then
  // |sealed_per_second| on average; a rate of zero is no limit.
  unsigned sealed_per_second = 20;
  unsigned sealed_burst = 300;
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

  // Whether |device| owns the session.
  bool IsSessionDevice(const dbus::ObjectPath& device) const {
    return has_owner_ && device == owner_;
  }

  // The status last shown (and notified).
  uint8_t status() const { return status_; }
  // The status |device| reads.
  uint8_t status(const dbus::ObjectPath& device);

  // The most handshakes of devices that have not proved themselves kept at
  // once.
  static constexpr size_t kMaxHandshakes = 32;

 private:
  // One device's run of the handshake.
  struct Handshake {
    // Absent while the limits hold a new one back.
    std::unique_ptr<BleSecurity> context;
    uint8_t status = kReady;
    base::TimeTicks last_step;
  };

  // Whether |device| may write a handshake characteristic, or read or
  // write (|what|) a sealed one.
  bool MayWriteHandshake(const dbus::ObjectPath& device);
  bool MayUseSealed(const dbus::ObjectPath& device, const char* what);
  // Whether a sealed read or write of |device| may run now; it counts.
  bool TakeSealing(const dbus::ObjectPath& device);
  // A read or write of |device| on any characteristic of the manager's:
  // ends a session that is due first, then counts as its device's activity.
  void OnAccess(const dbus::ObjectPath& device);

  // The handshake of |device|, or null when it has none (or one that has
  // been idle past its time limit, which is dropped).
  Handshake* FindHandshake(const dbus::ObjectPath& device);
  // The handshake of |device|, begun with a fresh context when it has none.
  Handshake& HandshakeOf(const dbus::ObjectPath& device);
  // The handshake whose values |device| reads: the session's while another
  // device owns it.
  Handshake* HandshakeToRead(const dbus::ObjectPath& device);
  void SetStatus(Handshake* handshake, uint8_t status);
  // |device|, whose proof was accepted, owns the session from now on.
  void ClaimSession(const dbus::ObjectPath& device);
  // Forgets the owner and its deadlines.
  void DropOwner();
  // When the session ends unless its device acts (or comes back) first:
  // the idle limit, and the grace period while its device is away.
  // False when there is no session or nothing limits it.
  bool SessionDeadline(base::TimeTicks* deadline) const;
  void ScheduleSessionCheck();
  // Ends the session, without cost to the limits, when its deadline has
  // come.
  void ExpireSessionIfDue();
  // A failed step of |device|: its handshake starts over with a new context
  // when the limits allow one, else shows 255 without a key pair until
  // they do. A failed step of the session's device ends the session.
  void StartOver(const dbus::ObjectPath& device);
  // A new context for the held-back |handshake| of |device| when the limits
  // allow one now.
  bool Resume(const dbus::ObjectPath& device, Handshake* handshake);
  // Takes a new context for |device| from the limits when they allow it
  // now; else returns false and the time they will.
  bool TakeContext(const dbus::ObjectPath& device, base::TimeTicks now,
                   base::TimeTicks* next);

  // Makes the context's key pair unless it has one.
  static bool HasKeyPair(BleSecurity* context);
  bool InstallCharacteristicKeys(BleSecurity* context);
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
  // Every device's handshake, the session's among them: at most
  // kMaxHandshakes besides the session's.
  std::map<dbus::ObjectPath, Handshake> handshakes_;
  BleSessionSettings settings_;
  // The device whose proof made the session (status 6, or 5 after a new
  // nonce).
  bool has_owner_ = false;
  dbus::ObjectPath owner_;
  bool owner_connected_ = false;
  base::TimeTicks owner_left_;
  // The owner's link went and came back since it claimed the session: its
  // next public key starts over without cost to the limits.
  bool owner_returned_ = false;
  base::TimeTicks last_access_;
  // Runs at the session's deadline, which activity may have moved on since.
  base::OneShotTimer session_timer_;
  // The contexts failed steps made in the last minute, oldest first, with
  // the device whose step failed: at most |contexts_overall| entries.
  std::deque<std::pair<base::TimeTicks, dbus::ObjectPath>> recent_contexts_;
  // The sealed reads and writes the session may run now, and when it was
  // last filled up.
  double sealing_tokens_ = 0;
  base::TimeTicks sealing_filled_;
  base::WeakPtrFactory<BleSecurityManager> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_BLE_SECURITY_MANAGER_H_
