#include "ap-daemons/flockwarden/ble_security_manager.h"

#include <algorithm>
#include <iterator>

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
  // Every handshake begins anew; each device's next one is a first
  // context again. The key pair is made when a device first needs it, so
  // that a node no phone sets up never loads the cryptography.
  handshakes_.clear();
  SetAuthenticationStatus(kReady);
}

uint8_t BleSecurityManager::status(const dbus::ObjectPath& device) {
  if (has_owner_ && device != owner_) return status_;
  const Handshake* handshake = FindHandshake(device);
  return handshake ? handshake->status : static_cast<uint8_t>(kReady);
}

BleSecurityManager::Handshake* BleSecurityManager::FindHandshake(
    const dbus::ObjectPath& device) {
  auto it = handshakes_.find(device);
  if (it == handshakes_.end()) return nullptr;
  const bool session = has_owner_ && device == owner_;
  // One held back stays so until the limits let its device go on.
  if (!session && it->second.context && !settings_.handshake_limit.is_zero() &&
      Now() - it->second.last_step >= settings_.handshake_limit) {
    // A handshake left idle holds nothing of anyone's; the device's next
    // step begins a new one, as its first.
    handshakes_.erase(it);
    return nullptr;
  }
  return &it->second;
}

BleSecurityManager::Handshake& BleSecurityManager::HandshakeOf(
    const dbus::ObjectPath& device) {
  if (Handshake* handshake = FindHandshake(device)) return *handshake;
  const size_t session = has_owner_ && handshakes_.count(owner_) ? 1 : 0;
  if (handshakes_.size() >= kMaxHandshakes + session) {
    // The one whose last step is oldest makes room: a handshake that is
    // under way steps every few milliseconds, so new devices replace it
    // only when more of them come between two of its steps than are kept.
    auto oldest = handshakes_.end();
    for (auto it = handshakes_.begin(); it != handshakes_.end(); ++it) {
      if (has_owner_ && it->first == owner_) continue;
      if (oldest == handshakes_.end() ||
          it->second.last_step < oldest->second.last_step) {
        oldest = it;
      }
    }
    if (oldest != handshakes_.end()) handshakes_.erase(oldest);
  }
  Handshake& handshake = handshakes_[device];
  handshake.context = std::make_unique<BleSecurity>(secret_);
  handshake.status = kReady;
  handshake.last_step = Now();
  return handshake;
}

BleSecurityManager::Handshake* BleSecurityManager::HandshakeToRead(
    const dbus::ObjectPath& device) {
  if (has_owner_ && device != owner_) return FindHandshake(owner_);
  return FindHandshake(device);
}

void BleSecurityManager::SetStatus(Handshake* handshake, uint8_t status) {
  handshake->status = status;
  SetAuthenticationStatus(status);
}

bool BleSecurityManager::HasKeyPair(BleSecurity* context) {
  return !context->ap_public_key().empty() || context->GenerateKeyPair();
}

void BleSecurityManager::StartOver(const dbus::ObjectPath& device) {
  if (has_owner_ && device == owner_) {
    // The session ends with its keys; its device starts over as any other.
    for (const auto& characteristic : *secured_) characteristic->Disable();
    DropOwner();
  }
  Handshake& handshake = HandshakeOf(device);
  handshake.last_step = Now();
  handshake.context.reset();
  SetStatus(&handshake, kFailed);
  Resume(device, &handshake);
}

bool BleSecurityManager::Resume(const dbus::ObjectPath& device,
                                Handshake* handshake) {
  const base::TimeTicks now = Now();
  base::TimeTicks next;
  if (!TakeContext(device, now, &next)) {
    // As a failed step shows it, but without a new key pair: this device's
    // steps fail until the limits let its next context be made. Other
    // devices' handshakes go on.
    LOG_LIMITED(WARNING) << "Too many handshake restarts of "
                         << base::Quoted(device.value()) << "; the next in "
                         << std::max<int64_t>((next - now).InSeconds(), 1)
                         << " s";
    return false;
  }
  handshake->context = std::make_unique<BleSecurity>(secret_);
  handshake->last_step = now;
  SetStatus(handshake, kReady);
  return true;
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
  // A session past its deadline has ended already (OnAccess). Before one
  // device has proved itself, each writes to its own handshake.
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
  // Only the session's device gets this far (MayUseSealed), so one budget
  // bounds it and all devices together. It fills at the sustained rate up
  // to the burst: a phone that reads every value after its proof, or a
  // script's pace, stays within it.
  if (settings_.sealed_per_second == 0) return true;
  const base::TimeTicks now = Now();
  const double burst = std::max(settings_.sealed_burst, 1u);
  sealing_tokens_ =
      std::min(burst, sealing_tokens_ + (now - sealing_filled_).InSecondsF() *
                                            settings_.sealed_per_second);
  sealing_filled_ = now;
  if (sealing_tokens_ < 1) {
    LOG_LIMITED(WARNING) << "Sealed read or write from "
                         << base::Quoted(device.value())
                         << " refused: too many in a second";
    return false;
  }
  sealing_tokens_ -= 1;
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
  last_access_ = Now();
  // A new session's budget starts full.
  sealing_tokens_ = std::max(settings_.sealed_burst, 1u);
  sealing_filled_ = last_access_;
  // The other devices' handshakes could not be used any more.
  for (auto it = handshakes_.begin(); it != handshakes_.end();) {
    it = it->first == device ? std::next(it) : handshakes_.erase(it);
  }
  ScheduleSessionCheck();
}

void BleSecurityManager::DropOwner() {
  has_owner_ = false;
  session_timer_.Stop();
}

bool BleSecurityManager::SessionDeadline(base::TimeTicks* deadline) const {
  if (!has_owner_) return false;
  bool limited = false;
  auto limit = [&](base::TimeTicks at) {
    *deadline = limited ? std::min(*deadline, at) : at;
    limited = true;
  };
  if (!settings_.idle_limit.is_zero())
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
  LOG(INFO) << "Session of " << base::Quoted(owner_.value())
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
  Handshake* session = has_owner_ ? FindHandshake(owner_) : nullptr;
  return session && session->context &&
         InstallCharacteristicKeys(session->context.get());
}

bool BleSecurityManager::InstallCharacteristicKeys(BleSecurity* context) {
  std::vector<Bytes> read_keys, write_keys;
  for (const auto& characteristic : *secured_) {
    const std::string& uuid = characteristic->uuid();
    Bytes read_key, write_key;
    if (!context->GenerateCharacteristicKey(uuid, true, &read_key)) {
      LOG(WARNING) << "Read key generation failed for UUID: " << uuid;
      return false;
    }
    if (!context->GenerateCharacteristicKey(uuid, false, &write_key)) {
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
// Each device reads its own handshake's values.
bool BleSecurityManager::ReadAuthenticationStatus(Bytes* value) {
  const uint8_t shown = status(authentication_status_->handled_device());
  LOG_LIMITED(INFO) << "Authentication status characteristic read: "
                    << static_cast<int>(shown);
  *value = Bytes{shown};
  return true;
}

// The first read of a device begins its handshake. Held back by the
// limits, the key is empty (and the status 255) until they let the device
// start again. A key pair that could not be made is a failed step of the
// reading device: the next read tries a new context, as the limits allow.
bool BleSecurityManager::ReadDhPublicKey(Bytes* value) {
  LOG_LIMITED(INFO) << "DH public key characteristic read";
  const dbus::ObjectPath device = dh_public_key_->handled_device();
  Handshake* handshake = HandshakeToRead(device);
  if (!handshake) handshake = &HandshakeOf(device);
  const bool own = !has_owner_ || device == owner_;
  // Reading the key is the handshake's first step.
  if (own) handshake->last_step = Now();
  if (own && !handshake->context) Resume(device, handshake);
  if (own && handshake->context && !HasKeyPair(handshake->context.get())) {
    StartOver(device);
    handshake = FindHandshake(device);
  }
  *value = handshake && handshake->context ? handshake->context->ap_public_key()
                                           : Bytes();
  return true;
}

bool BleSecurityManager::ReadHmacNonce(Bytes* value) {
  LOG_LIMITED(INFO) << "HMAC nonce characteristic read";
  const Handshake* handshake = HandshakeToRead(hmac_nonce_->handled_device());
  *value = handshake && handshake->context ? handshake->context->ap_nonce()
                                           : Bytes();
  return true;
}

bool BleSecurityManager::ReadHmacProof(Bytes* value) {
  LOG_LIMITED(INFO) << "HMAC proof characteristic read";
  const Handshake* handshake = HandshakeToRead(hmac_proof_->handled_device());
  *value = handshake && handshake->context ? handshake->context->ap_proof()
                                           : Bytes();
  return true;
}

// A write is acknowledged whatever its outcome: the phone learns it from
// the status.
bool BleSecurityManager::WriteDhPublicKey(const Bytes& value) {
  LOG_LIMITED(INFO) << "DH public key characteristic written";
  const dbus::ObjectPath device = dh_public_key_->handled_device();
  // Not a key at all: refused before it touches a handshake or the limits,
  // so that garbage from any peer cannot use them up.
  if (!DiffieHellman::IsPublicKey(value)) {
    LOG_LIMITED(WARNING) << "Invalid client DH public key from "
                         << base::Quoted(device.value()) << ": refused";
    return false;
  }
  if (has_owner_ && device == owner_) {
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
  Handshake& handshake = HandshakeOf(device);
  if (!handshake.context && !Resume(device, &handshake)) {
    SetStatus(&handshake, kFailed);
    return true;
  }
  handshake.last_step = Now();
  if (HasKeyPair(handshake.context.get()) &&
      handshake.context->SetClientPublicKey(value)) {
    SetStatus(&handshake, kClientKeyAccepted);
  } else {
    StartOver(device);
  }
  return true;
}

bool BleSecurityManager::WriteHmacNonce(const Bytes& value) {
  LOG_LIMITED(INFO) << "HMAC nonce characteristic written";
  const dbus::ObjectPath device = hmac_nonce_->handled_device();
  Handshake* handshake = FindHandshake(device);
  if (handshake && handshake->context &&
      handshake->context->SetClientNonce(value)) {
    handshake->last_step = Now();
    SetStatus(handshake, kClientNonceAccepted);
  } else {
    StartOver(device);
  }
  return true;
}

bool BleSecurityManager::WriteHmacProof(const Bytes& value) {
  LOG_LIMITED(INFO) << "HMAC proof characteristic written";
  const dbus::ObjectPath device = hmac_proof_->handled_device();
  Handshake* handshake = FindHandshake(device);
  if (handshake && handshake->context &&
      handshake->context->VerifyClientProof(value) &&
      InstallCharacteristicKeys(handshake->context.get())) {
    handshake->last_step = Now();
    if (!has_owner_) ClaimSession(device);
    SetStatus(handshake, kAuthenticated);
  } else {
    StartOver(device);
  }
  return true;
}

}  // namespace ap
}  // namespace quorvane
