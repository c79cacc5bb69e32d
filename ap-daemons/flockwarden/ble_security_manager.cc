#include "ap-daemons/flockwarden/ble_security_manager.h"

#include <algorithm>

#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {

const char kAuthenticationStatusUuid[] = "D3D14F85-133D-4F19-A1C1-A471B2C23826";
const char kDhPublicKeyUuid[] = "22216033-F99B-412B-AFCA-670FD4BEDFF5";
const char kHmacNonceUuid[] = "2DAB7A51-4BC8-4349-9624-46F1411FD030";
const char kHmacProofUuid[] = "E5B59E5A-774F-49D7-9DE0-7504B099EC50";
const char kBleSessionSettingsPath[] = "/etc/ap/ble-setup.conf";

namespace {

// The limits on new contexts count over this window.
constexpr base::TimeDelta kContextWindow = base::TimeDelta::Minutes(1);
// The most contexts remembered when only the per-device limit is set.
constexpr size_t kMaxRecentContexts = 256;
// The limit on sealed reads and writes counts over this window.
constexpr base::TimeDelta kSealingWindow = base::TimeDelta::Seconds(1);

base::TimeTicks Now() { return base::MessageLoop::current()->NowTicks(); }

void ReadSetting(const stavro::KeyValueStore& store, const char* key,
                 unsigned* value) {
  std::string text;
  unsigned number = 0;
  if (!store.GetString(key, &text)) return;
  if (!base::StringToUint(base::TrimWhitespaceASCII(text), &number)) {
    LOG(WARNING) << "Ignoring " << key << "=" << base::Quoted(text)
                 << ": not a number";
    return;
  }
  *value = number;
}

}  // namespace

BleSessionSettings ReadBleSessionSettings(const base::FilePath& path) {
  BleSessionSettings settings;
  stavro::KeyValueStore store;
  if (!store.Load(path.string())) return settings;
  auto read_seconds = [&store](const char* key, base::TimeDelta* value) {
    unsigned seconds = value->InSeconds();
    ReadSetting(store, key, &seconds);
    *value = base::TimeDelta::Seconds(seconds);
  };
  read_seconds("BLE_SESSION_GRACE_SECONDS", &settings.grace);
  read_seconds("BLE_HANDSHAKE_SECONDS", &settings.handshake_limit);
  read_seconds("BLE_SESSION_IDLE_SECONDS", &settings.idle_limit);
  ReadSetting(store, "BLE_CONTEXTS_PER_MINUTE_PER_DEVICE",
              &settings.contexts_per_device);
  ReadSetting(store, "BLE_CONTEXTS_PER_MINUTE", &settings.contexts_overall);
  return settings;
}

BleSecurityManager::BleSecurityManager(
    const dbus::ObjectPath& service_path,
    const std::vector<std::unique_ptr<GattCharacteristicAdaptor>>* secured,
    const BleSessionSettings& settings)
    : service_path_(service_path), secured_(secured), settings_(settings) {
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
  for (GattCharacteristicAdaptor* characteristic :
       {dh_public_key_.get(), hmac_nonce_.get(), hmac_proof_.get()}) {
    characteristic->SetWriteAccessCheck([this](const dbus::ObjectPath& device) {
      return MayWriteHandshake(device);
    });
  }
  for (const auto& characteristic : *secured_) {
    characteristic->SetWriteAccessCheck([this](const dbus::ObjectPath& device) {
      return MayUseSealed(device, "write");
    });
    characteristic->SetReadAccessCheck([this](const dbus::ObjectPath& device) {
      return MayUseSealed(device, "read");
    });
    characteristic->SetSealingBudget(
        [this](const dbus::ObjectPath& device) { return TakeSealing(device); });
  }
  for (GattCharacteristicAdaptor* characteristic : handshake_characteristics_)
    characteristic->SetAccessObserver(
        [this](const dbus::ObjectPath& device) { OnAccess(device); });
  for (const auto& characteristic : *secured_)
    characteristic->SetAccessObserver(
        [this](const dbus::ObjectPath& device) { OnAccess(device); });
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
  DropOwner();
  held_back_timer_.Stop();
  // The key pair is made when the phone first needs it, so that a node no
  // phone sets up never loads the cryptography.
  context_ = std::make_unique<BleSecurity>(secret_);
  SetAuthenticationStatus(kReady);
}

bool BleSecurityManager::HasKeyPair() {
  return !context_->ap_public_key().empty() || context_->GenerateKeyPair();
}

void BleSecurityManager::StartOver(const dbus::ObjectPath& device) {
  const base::TimeTicks now = Now();
  base::TimeTicks next;
  if (TakeContext(device, now, &next)) {
    Reset(kFailed);
    return;
  }
  // As a failed step shows it, but without a new key pair: every step
  // fails until the limits let the next context be made.
  LOG_LIMITED(WARNING) << "Too many handshake restarts; the next in "
                       << (next - now).InSeconds() << " s";
  SetAuthenticationStatus(kFailed);
  for (const auto& characteristic : *secured_) characteristic->Disable();
  DropOwner();
  context_.reset();
  if (held_back_timer_.IsRunning()) return;
  held_back_device_ = device;
  held_back_timer_.Start(next - now, [weak = weak_factory_.GetWeakPtr()] {
    if (weak && !weak->context_) weak->StartOver(weak->held_back_device_);
  });
}

bool BleSecurityManager::TakeContext(const dbus::ObjectPath& device,
                                     base::TimeTicks now,
                                     base::TimeTicks* next) {
  while (!recent_contexts_.empty() &&
         now - recent_contexts_.front().first >= kContextWindow) {
    recent_contexts_.pop_front();
  }
  std::vector<base::TimeTicks> of_device;
  for (const auto& [made, by] : recent_contexts_) {
    if (by == device) of_device.push_back(made);
  }
  // A limit of 0 is no limit.
  const size_t overall = settings_.contexts_overall;
  const size_t per_device = settings_.contexts_per_device;
  const bool overall_full = overall && recent_contexts_.size() >= overall;
  const bool device_full = per_device && of_device.size() >= per_device;
  if (!overall_full && !device_full) {
    // Only contexts made are kept, so the list stays within the overall
    // limit however many devices try; without one, within a bound of its
    // own.
    if (overall || per_device) recent_contexts_.emplace_back(now, device);
    if (recent_contexts_.size() > kMaxRecentContexts)
      recent_contexts_.pop_front();
    return true;
  }
  *next = now;
  if (overall_full) {
    *next = std::max(*next,
                     recent_contexts_[recent_contexts_.size() - overall].first +
                         kContextWindow);
  }
  if (device_full) {
    *next = std::max(*next,
                     of_device[of_device.size() - per_device] + kContextWindow);
  }
  return false;
}

bool BleSecurityManager::MayWriteHandshake(const dbus::ObjectPath& device) {
  // A session past its deadline has ended already (OnAccess).
  if (!has_owner_ || device == owner_) return true;
  LOG_LIMITED(WARNING) << "Handshake write from "
                       << base::Quoted(device.value())
                       << " refused: another device holds the session";
  return false;
}

bool BleSecurityManager::MayUseSealed(const dbus::ObjectPath& device,
                                      const char* what) {
  if (has_owner_ && device == owner_) return true;
  LOG_LIMITED(WARNING) << "Sealed " << what << " from "
                       << base::Quoted(device.value())
                       << " refused: it does not hold the session";
  return false;
}

bool BleSecurityManager::TakeSealing(const dbus::ObjectPath& device) {
  // Only the session's device gets this far (MayUseSealed), so one count
  // bounds it and all devices together.
  if (settings_.sealed_per_second == 0) return true;
  const base::TimeTicks now = Now();
  while (!recent_sealing_.empty() &&
         now - recent_sealing_.front() >= kSealingWindow) {
    recent_sealing_.pop_front();
  }
  if (recent_sealing_.size() >= settings_.sealed_per_second) {
    LOG_LIMITED(WARNING) << "Sealed read or write from "
                         << base::Quoted(device.value())
                         << " refused: too many in a second";
    return false;
  }
  recent_sealing_.push_back(now);
  return true;
}

void BleSecurityManager::OnDeviceConnectionChanged(
    const dbus::ObjectPath& device, bool connected) {
  if (!has_owner_ || device != owner_ || connected == owner_connected_) return;
  owner_connected_ = connected;
  if (!connected) owner_left_ = Now();
  if (connected) owner_returned_ = true;
  ScheduleSessionCheck();
}

void BleSecurityManager::OnAccess(const dbus::ObjectPath& device) {
  ExpireSessionIfDue();
  if (has_owner_ && device == owner_) last_access_ = Now();
}

void BleSecurityManager::ClaimSession(const dbus::ObjectPath& device) {
  has_owner_ = true;
  owner_ = device;
  owner_connected_ = true;
  owner_returned_ = false;
  authenticated_ = false;
  claimed_ = last_access_ = Now();
  ScheduleSessionCheck();
}

void BleSecurityManager::DropOwner() {
  has_owner_ = false;
  authenticated_ = false;
  session_timer_.Stop();
}

bool BleSecurityManager::SessionDeadline(base::TimeTicks* deadline) const {
  if (!has_owner_) return false;
  bool limited = false;
  auto limit = [&](base::TimeTicks at) {
    *deadline = limited ? std::min(*deadline, at) : at;
    limited = true;
  };
  if (!authenticated_ && !settings_.handshake_limit.is_zero())
    limit(claimed_ + settings_.handshake_limit);
  if (authenticated_ && !settings_.idle_limit.is_zero())
    limit(last_access_ + settings_.idle_limit);
  if (!owner_connected_) limit(owner_left_ + settings_.grace);
  return limited;
}

void BleSecurityManager::ScheduleSessionCheck() {
  base::TimeTicks deadline;
  if (!SessionDeadline(&deadline)) {
    session_timer_.Stop();
    return;
  }
  session_timer_.Start(std::max(deadline - Now(), base::TimeDelta()),
                       [weak = weak_factory_.GetWeakPtr()] {
                         if (weak) weak->ExpireSessionIfDue();
                       });
}

void BleSecurityManager::ExpireSessionIfDue() {
  base::TimeTicks deadline;
  if (!SessionDeadline(&deadline)) return;
  if (Now() < deadline) {
    // Activity moved the deadline on since the timer was set.
    if (!session_timer_.IsRunning()) ScheduleSessionCheck();
    return;
  }
  const std::string device = base::Quoted(owner_.value());
  if (!authenticated_) {
    // Its claim lapses as a failed step of that device would.
    LOG_LIMITED(WARNING) << "Handshake of " << device
                         << (owner_connected_ ? " did not complete in time"
                                              : " ended: the device is gone")
                         << "; the session is free again";
    const dbus::ObjectPath owner = owner_;
    StartOver(owner);
    return;
  }
  LOG(INFO) << "Session of " << device
            << (owner_connected_ ? " ended: idle too long"
                                 : " ended: the device is gone")
            << "; its keys are dropped";
  Reset(kFailed);
}

void BleSecurityManager::SetAuthenticationStatus(uint8_t status) {
  status_ = status;
  authentication_status_->UpdateValue(Bytes{status});
}

bool BleSecurityManager::InstallCharacteristicKeys() {
  std::vector<Bytes> read_keys, write_keys;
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
    read_keys.push_back(std::move(read_key));
    write_keys.push_back(std::move(write_key));
  }
  // Every value sealed in one cryptography process rather than one each.
  std::vector<const Bytes*> keys, values;
  for (size_t i = 0; i < secured_->size(); ++i) {
    keys.push_back(&read_keys[i]);
    values.push_back(&(*secured_)[i]->plain_value());
  }
  std::vector<Bytes> sealed;
  stavro::ErrorPtr error;
  if (!BleSecurity::EncryptEach(keys, values, &sealed, &error)) {
    // Not tried again one value at a time: a process that did not answer
    // would hold the loop once more for each. The values stay unpublished
    // until they next change.
    LOG(WARNING) << "Sealing the characteristics' values failed: "
                 << (error ? error->GetMessage() : std::string());
    sealed.assign(secured_->size(), Bytes());
  }
  for (size_t i = 0; i < secured_->size(); ++i)
    (*secured_)[i]->EnableSealed(read_keys[i], write_keys[i], sealed[i]);
  return true;
}

// Any peer in range reaches these handlers: their lines are rate-limited.
bool BleSecurityManager::ReadAuthenticationStatus(Bytes* value) {
  LOG_LIMITED(INFO) << "Authentication status characteristic read: "
                    << static_cast<int>(status_);
  *value = Bytes{status_};
  return true;
}

// Without a context (new ones held back) the values are empty. A key pair
// that could not be made is a failed step of the reading device: the next
// read tries a new context, as the limits allow.
bool BleSecurityManager::ReadDhPublicKey(Bytes* value) {
  LOG_LIMITED(INFO) << "DH public key characteristic read";
  if (context_ && !HasKeyPair()) StartOver(dh_public_key_->handled_device());
  *value = context_ ? context_->ap_public_key() : Bytes();
  return true;
}

bool BleSecurityManager::ReadHmacNonce(Bytes* value) {
  LOG_LIMITED(INFO) << "HMAC nonce characteristic read";
  *value = context_ ? context_->ap_nonce() : Bytes();
  return true;
}

bool BleSecurityManager::ReadHmacProof(Bytes* value) {
  LOG_LIMITED(INFO) << "HMAC proof characteristic read";
  *value = context_ ? context_->ap_proof() : Bytes();
  return true;
}

// A write is acknowledged whatever its outcome: the phone learns it from
// the status.
bool BleSecurityManager::WriteDhPublicKey(const Bytes& value) {
  LOG_LIMITED(INFO) << "DH public key characteristic written";
  const dbus::ObjectPath device = dh_public_key_->handled_device();
  // Not a key at all: refused before it touches the session or the limits,
  // so that garbage from any peer cannot use them up.
  if (!DiffieHellman::IsPublicKey(value)) {
    LOG_LIMITED(WARNING) << "Invalid client DH public key from "
                         << base::Quoted(device.value()) << ": refused";
    return false;
  }
  if (has_owner_ && device == owner_ && authenticated_) {
    // The phone that proved itself begins again: a fresh context, shown as
    // a restart that it answers by starting over. On the first key of a
    // new connection of the phone application that costs nothing, the
    // limits being for peers that fail. Another device may use the phone's
    // address, though: a restart on the connection that authenticated
    // costs a context as a failed step does, and without one the session
    // stays as it is.
    if (owner_returned_) {
      LOG(INFO) << "The session's device starts a new handshake";
      Reset(kFailed);
      return true;
    }
    base::TimeTicks next;
    if (!TakeContext(device, Now(), &next)) {
      LOG_LIMITED(WARNING) << "New handshake on the session's connection "
                              "refused: too many handshake restarts";
      return false;
    }
    LOG_LIMITED(INFO) << "The session's device starts a new handshake on "
                         "the same connection";
    Reset(kFailed);
    return true;
  }
  if (context_ && HasKeyPair() && context_->SetClientPublicKey(value)) {
    ClaimSession(device);
    SetAuthenticationStatus(kClientKeyAccepted);
  } else {
    StartOver(device);
  }
  return true;
}

bool BleSecurityManager::WriteHmacNonce(const Bytes& value) {
  LOG_LIMITED(INFO) << "HMAC nonce characteristic written";
  if (context_ && context_->SetClientNonce(value))
    SetAuthenticationStatus(kClientNonceAccepted);
  else
    StartOver(hmac_nonce_->handled_device());
  return true;
}

bool BleSecurityManager::WriteHmacProof(const Bytes& value) {
  LOG_LIMITED(INFO) << "HMAC proof characteristic written";
  if (context_ && context_->VerifyClientProof(value) &&
      InstallCharacteristicKeys()) {
    if (has_owner_ && !authenticated_) {
      authenticated_ = true;
      ScheduleSessionCheck();
    }
    SetAuthenticationStatus(kAuthenticated);
  } else {
    StartOver(hmac_proof_->handled_device());
  }
  return true;
}

}  // namespace ap
}  // namespace quorvane
