#ifndef TESTING_BLE_PHONE_H_
#define TESTING_BLE_PHONE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/time.h"
#include "platform/dbus/bus.h"

namespace aptest {

using Bytes = std::vector<uint8_t>;

// The phone application's cryptography of the BLE setup handshake, written
// straight on OpenSSL (its own HKDF and HMAC, not the node's), so that a
// node that derives a key differently fails the handshake.
class PhoneCrypto {
 public:
  PhoneCrypto();
  PhoneCrypto(const PhoneCrypto&) = delete;
  PhoneCrypto& operator=(const PhoneCrypto&) = delete;
  ~PhoneCrypto();

  // The phone's P-256 public key, uncompressed (65 bytes).
  const Bytes& public_key() const { return public_key_; }
  // Agrees on the shared secret with the node's public key and derives the
  // authentication and encryption keys with |secret| as salt.
  bool DeriveKeys(const Bytes& node_public_key, const std::string& secret);
  // HMAC-SHA-256 of |nonce| keyed with the authentication key.
  Bytes Proof(const Bytes& nonce) const;
  // The read or write key of the characteristic |uuid|.
  Bytes CharacteristicKey(const std::string& uuid, bool read) const;

  // A sealed characteristic value: version 0x01, GCM tag, IV, ciphertext.
  static Bytes Seal(const Bytes& key, const Bytes& plain);
  // False when |sealed| does not open with |key|.
  static bool Open(const Bytes& key, const Bytes& sealed, Bytes* plain);

 private:
  void* key_ = nullptr;  // EVP_PKEY
  Bytes public_key_;
  Bytes authentication_key_;
  Bytes encryption_key_;
};

// Plays the phone against BlueZ's fake (fakes/fake_bluez.h): GATT reads,
// writes and subscriptions go through the fake to the registered
// application, as the device |address|, which the phone connects when it
// is made and disconnects when it goes. Every call runs the current message
// loop while it waits, so the application may live in the test's own
// process. Several phones (a phone and an attacker) may share one bus.
class BlePhone {
 public:
  struct CharacteristicInfo {
    std::string uuid;
    std::string path;
    std::vector<std::string> flags;
  };

  // The address a phone has unless it is given another.
  static constexpr char kDefaultAddress[] = "5C:F3:70:8B:12:01";

  explicit BlePhone(dbus::Bus* bus,
                    const std::string& address = kDefaultAddress);
  BlePhone(const BlePhone&) = delete;
  BlePhone& operator=(const BlePhone&) = delete;
  ~BlePhone();

  std::vector<CharacteristicInfo> Characteristics();

  // The device's Connected property on the fake, as the radio link comes
  // and goes.
  bool SetConnected(bool connected);
  const std::string& address() const { return address_; }

  // On failure |error| holds the application's error message
  // ("Characteristic disabled").
  bool Read(const std::string& uuid, Bytes* value,
            std::string* error = nullptr);
  bool Write(const std::string& uuid, const Bytes& value,
             std::string* error = nullptr);
  bool StartNotify(const std::string& uuid, std::string* error = nullptr);
  bool StopNotify(const std::string& uuid, std::string* error = nullptr);

  // The values notified for |uuid| since the start (or the last clear).
  std::vector<Bytes> Notifications(const std::string& uuid) const;
  void ClearNotifications() { notifications_->clear(); }
  // Waits until a notification of |uuid| carries |value|.
  bool WaitForNotification(
      const std::string& uuid, const Bytes& value,
      base::TimeDelta timeout = base::TimeDelta::Seconds(20));
  // The notifications of a secured characteristic opened with the last
  // handshake's read key; values that do not open are left out.
  std::vector<Bytes> OpenedNotifications(const std::string& uuid) const;
  // Waits up to |timeout| until an opened notification of |uuid| carries
  // |value|.
  bool WaitForOpenedNotification(
      const std::string& uuid, const Bytes& value,
      base::TimeDelta timeout = base::TimeDelta::Seconds(10));

  // The whole handshake with |secret|: subscribes to the status, exchanges
  // keys and nonces, checks the node's proof and writes its own. True when
  // the node reports status 6; the keys then serve ReadSealed and
  // WriteSealed. |proof_override| (when not empty) is written instead of
  // the correct proof. When the node starts over on the phone's public key
  // (255, then 1: it still held an earlier session), the phone starts again
  // once, as the phone application does.
  bool RunHandshake(const std::string& secret, std::string* error,
                    const Bytes& proof_override = Bytes());
  // Reads or writes a secured characteristic with the handshake's keys.
  bool ReadSealed(const std::string& uuid, Bytes* plain,
                  std::string* error = nullptr);
  bool WriteSealed(const std::string& uuid, const Bytes& plain,
                   std::string* error = nullptr);
  // The key of |uuid| derived in the last handshake.
  Bytes Key(const std::string& uuid, bool read) const;

  // Whether the last call failed because no application serves the
  // characteristics (none registered, or its owner left the bus, as while
  // the group manager restarts), not because the application refused it.
  bool service_closed() const { return service_closed_; }

 private:
  // Calls |method| of the fake's control interface and runs the loop until
  // the answer comes.
  bool Call(const std::string& method, const std::string& uuid,
            const Bytes* value, Bytes* result, std::string* error);
  // Waits up to |timeout| until |values| holds |value|.
  bool WaitForValue(const std::function<std::vector<Bytes>()>& values,
                    const Bytes& value, base::TimeDelta timeout);
  // The fake's control object.
  dbus::ObjectProxy* Control() const;
  // Calls a device method of the fake's control interface.
  bool CallDevice(const std::string& method, bool connected);
  // One try of RunHandshake; |*started_over| tells that the node reset on
  // the phone's public key.
  bool TryHandshake(const std::string& secret, std::string* error,
                    const Bytes& proof_override, bool* started_over);

  dbus::Bus* bus_;
  std::string address_;
  // Shared with the signal callback, which stays with the fake's proxy
  // (other phones on the bus use it too) after this phone is gone.
  std::shared_ptr<std::map<std::string, std::vector<Bytes>>> notifications_ =
      std::make_shared<std::map<std::string, std::vector<Bytes>>>();
  std::unique_ptr<PhoneCrypto> crypto_;
  bool service_closed_ = false;
};

}  // namespace aptest

#endif  // TESTING_BLE_PHONE_H_
