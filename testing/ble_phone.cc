#include "testing/ble_phone.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <utility>

#include "platform/base/logging.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/dbus/dbus_error.h"
#include "platform/stavro/error.h"
#include "testing/fakes/fake_bluez.h"
#include "testing/run_loop.h"

namespace aptest {

namespace {

// What the phone application knows of the node's setup service.
constexpr char kAuthenticationLabel[] = "AUTHENTICATION";
constexpr char kEncryptionLabel[] = "ENCRYPTION";
constexpr char kReadKeyLabel[] = "CHARACTERISTIC_READ";
constexpr char kWriteKeyLabel[] = "CHARACTERISTIC_WRITE";
constexpr char kReadSuffix = 'R';
constexpr char kWriteSuffix = 'W';
constexpr char kStatusUuid[] = "D3D14F85-133D-4F19-A1C1-A471B2C23826";
constexpr char kPublicKeyUuid[] = "22216033-F99B-412B-AFCA-670FD4BEDFF5";
constexpr char kNonceUuid[] = "2DAB7A51-4BC8-4349-9624-46F1411FD030";
constexpr char kProofUuid[] = "E5B59E5A-774F-49D7-9DE0-7504B099EC50";
constexpr size_t kTagLength = 16;
constexpr size_t kIvLength = 12;
constexpr char kHeldBack[] =
    "the node holds new handshakes of this device back (too many failed "
    "ones from its address within a minute); try again in a minute";

EVP_PKEY* Key(void* key) { return static_cast<EVP_PKEY*>(key); }

Bytes Hkdf(const Bytes& input, const std::string& salt,
           const std::string& info) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  CHECK(context);
  Bytes key(32);
  size_t length = key.size();
  CHECK(EVP_PKEY_derive_init(context) == 1 &&
        EVP_PKEY_CTX_set_hkdf_md(context, EVP_sha256()) == 1 &&
        EVP_PKEY_CTX_set1_hkdf_salt(
            context, reinterpret_cast<const unsigned char*>(salt.data()),
            salt.size()) == 1 &&
        EVP_PKEY_CTX_set1_hkdf_key(context, input.data(), input.size()) == 1 &&
        EVP_PKEY_CTX_add1_hkdf_info(
            context, reinterpret_cast<const unsigned char*>(info.data()),
            info.size()) == 1 &&
        EVP_PKEY_derive(context, key.data(), &length) == 1);
  EVP_PKEY_CTX_free(context);
  return key;
}

}  // namespace

PhoneCrypto::PhoneCrypto() {
  key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  CHECK(key_);
  unsigned char* encoded = nullptr;
  size_t length = EVP_PKEY_get1_encoded_public_key(Key(key_), &encoded);
  CHECK(length > 0);
  public_key_.assign(encoded, encoded + length);
  OPENSSL_free(encoded);
}

PhoneCrypto::~PhoneCrypto() { EVP_PKEY_free(Key(key_)); }

bool PhoneCrypto::DeriveKeys(const Bytes& node_public_key,
                             const std::string& secret) {
  EVP_PKEY* peer = EVP_PKEY_new();
  CHECK(peer);
  bool ok = EVP_PKEY_copy_parameters(peer, Key(key_)) == 1 &&
            EVP_PKEY_set1_encoded_public_key(peer, node_public_key.data(),
                                             node_public_key.size()) == 1;
  Bytes shared;
  if (ok) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(Key(key_), nullptr);
    size_t length = 0;
    ok = EVP_PKEY_derive_init(context) == 1 &&
         EVP_PKEY_derive_set_peer(context, peer) == 1 &&
         EVP_PKEY_derive(context, nullptr, &length) == 1;
    shared.resize(length);
    ok = ok && EVP_PKEY_derive(context, shared.data(), &length) == 1;
    EVP_PKEY_CTX_free(context);
  }
  EVP_PKEY_free(peer);
  if (!ok) return false;
  authentication_key_ = Hkdf(shared, secret, kAuthenticationLabel);
  encryption_key_ = Hkdf(shared, secret, kEncryptionLabel);
  return true;
}

Bytes PhoneCrypto::Proof(const Bytes& nonce) const {
  Bytes proof(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  CHECK(HMAC(EVP_sha256(), authentication_key_.data(),
             static_cast<int>(authentication_key_.size()), nonce.data(),
             nonce.size(), proof.data(), &length));
  proof.resize(length);
  return proof;
}

Bytes PhoneCrypto::CharacteristicKey(const std::string& uuid, bool read) const {
  return Hkdf(encryption_key_, uuid + (read ? kReadSuffix : kWriteSuffix),
              read ? kReadKeyLabel : kWriteKeyLabel);
}

Bytes PhoneCrypto::Seal(const Bytes& key, const Bytes& plain) {
  Bytes iv(kIvLength);
  CHECK(RAND_bytes(iv.data(), iv.size()) == 1);
  Bytes ciphertext(plain.size() + 16);
  Bytes tag(kTagLength);
  int length = 0, final_length = 0;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  CHECK(EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(),
                           iv.data()) == 1 &&
        EVP_EncryptUpdate(context, ciphertext.data(), &length, plain.data(),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(context, ciphertext.data() + length,
                            &final_length) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kTagLength,
                            tag.data()) == 1);
  EVP_CIPHER_CTX_free(context);
  ciphertext.resize(length + final_length);
  Bytes sealed = {0x01};
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  sealed.insert(sealed.end(), iv.begin(), iv.end());
  sealed.insert(sealed.end(), ciphertext.begin(), ciphertext.end());
  return sealed;
}

bool PhoneCrypto::Open(const Bytes& key, const Bytes& sealed, Bytes* plain) {
  const size_t header = 1 + kTagLength + kIvLength;
  if (sealed.size() < header || sealed[0] != 0x01 || key.size() != 32)
    return false;
  Bytes tag(sealed.begin() + 1, sealed.begin() + 1 + kTagLength);
  const uint8_t* iv = sealed.data() + 1 + kTagLength;
  Bytes out(sealed.size() - header + 16);
  int length = 0, final_length = 0;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  const bool ok =
      EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), iv) ==
          1 &&
      EVP_DecryptUpdate(context, out.data(), &length, sealed.data() + header,
                        static_cast<int>(sealed.size() - header)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kTagLength,
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context, out.data() + length, &final_length) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) return false;
  out.resize(length + final_length);
  *plain = std::move(out);
  return true;
}

BlePhone::BlePhone(dbus::Bus* bus, const std::string& address)
    : bus_(bus), address_(address) {
  // A device the fake knows already (an earlier run of the same phone)
  // connects again.
  CallDevice("AddDevice", true);
  bool connected = false;
  Control()->ConnectToSignal(
      FakeBluez::kControlInterface, "Notification",
      [notifications = notifications_](dbus::Signal* signal) {
        dbus::MessageReader reader(signal);
        std::string uuid;
        Bytes value;
        if (reader.PopString(&uuid) && reader.PopArrayOfBytesAsVector(&value)) {
          (*notifications)[uuid].push_back(value);
        }
      },
      [&connected](const std::string&, const std::string&, bool) {
        connected = true;
      });
  RunLoopUntil([&connected] { return connected; });
}

BlePhone::~BlePhone() { SetConnected(false); }

dbus::ObjectProxy* BlePhone::Control() const {
  return bus_->GetObjectProxy(FakeBluez::kService,
                              dbus::ObjectPath(FakeBluez::kControlPath));
}

bool BlePhone::CallDevice(const std::string& method, bool connected) {
  dbus::ObjectProxy* control = Control();
  dbus::MethodCall call(*control, FakeBluez::kControlInterface, method);
  dbus::MessageWriter writer(&call);
  writer.AppendString(address_);
  writer.AppendBool(connected);
  return control->CallMethodAndBlock(
             &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT) != nullptr;
}

bool BlePhone::SetConnected(bool connected) {
  return CallDevice("SetDeviceConnected", connected);
}

bool BlePhone::Call(const std::string& method, const std::string& uuid,
                    const Bytes* value, Bytes* result, std::string* error) {
  dbus::ObjectProxy* control = Control();
  dbus::MethodCall call(*control, FakeBluez::kControlInterface, method);
  dbus::MessageWriter writer(&call);
  writer.AppendString(address_);
  writer.AppendString(uuid);
  if (value) writer.AppendArrayOfBytes(*value);
  bool done = false, ok = false;
  std::string message;
  // The callbacks may outlive this call when the wait times out: they hold
  // a shared state, not the locals.
  auto state = std::make_shared<std::tuple<bool, bool, std::string, Bytes>>();
  auto closed = std::make_shared<bool>(false);
  control->CallMethodWithErrorCallback(
      &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT,
      [state](dbus::Response* response) {
        std::get<0>(*state) = true;
        std::get<1>(*state) = true;
        if (response) {
          dbus::MessageReader(response).PopArrayOfBytesAsVector(
              &std::get<3>(*state));
        }
      },
      [state, closed](dbus::ErrorResponse* response) {
        std::get<0>(*state) = true;
        if (!response) {
          std::get<2>(*state) = "no reply";
          return;
        }
        // No application (BlueZ's answer), or one whose owner has gone
        // between BlueZ's look and the call.
        static const char* const kClosed[] = {
            "org.bluez.Error.DoesNotExist",
            "org.freedesktop.DBus.Error.ServiceUnknown",
            "org.freedesktop.DBus.Error.NameHasNoOwner",
        };
        for (const char* name : kClosed) {
          if (response->GetErrorName() == name) *closed = true;
        }
        std::string text;
        dbus::MessageReader(response).PopString(&text);
        stavro::ErrorPtr decoded;
        stavro::dbus_utils::AddDBusError(&decoded, response->GetErrorName(),
                                         text);
        std::get<2>(*state) = decoded ? decoded->GetMessage() : text;
      });
  done = RunLoopUntil([state] { return std::get<0>(*state); });
  service_closed_ = *closed;
  ok = done && std::get<1>(*state);
  message = done ? std::get<2>(*state) : "timed out";
  if (result) *result = std::get<3>(*state);
  if (error) *error = ok ? std::string() : message;
  return ok;
}

std::vector<BlePhone::CharacteristicInfo> BlePhone::Characteristics() {
  dbus::ObjectProxy* control = Control();
  dbus::MethodCall call(*control, FakeBluez::kControlInterface,
                        "GetCharacteristics");
  std::vector<CharacteristicInfo> result;
  std::unique_ptr<dbus::Response> response = control->CallMethodAndBlock(
      &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
  if (!response) return result;
  dbus::MessageReader reader(response.get());
  dbus::MessageReader array(nullptr);
  if (!reader.PopArray(&array)) return result;
  while (array.HasMoreData()) {
    dbus::MessageReader entry(nullptr);
    CharacteristicInfo info;
    dbus::ObjectPath path;
    std::string flags;
    if (!array.PopStruct(&entry) || !entry.PopString(&info.uuid) ||
        !entry.PopObjectPath(&path) || !entry.PopString(&flags)) {
      break;
    }
    info.path = path.value();
    size_t start = 0;
    while (start <= flags.size() && !flags.empty()) {
      size_t comma = flags.find(',', start);
      info.flags.push_back(flags.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    result.push_back(info);
  }
  return result;
}

bool BlePhone::Read(const std::string& uuid, Bytes* value, std::string* error) {
  return Call("ReadValue", uuid, nullptr, value, error);
}

bool BlePhone::Write(const std::string& uuid, const Bytes& value,
                     std::string* error) {
  return Call("WriteValue", uuid, &value, nullptr, error);
}

bool BlePhone::StartNotify(const std::string& uuid, std::string* error) {
  return Call("StartNotify", uuid, nullptr, nullptr, error);
}

bool BlePhone::StopNotify(const std::string& uuid, std::string* error) {
  return Call("StopNotify", uuid, nullptr, nullptr, error);
}

std::vector<Bytes> BlePhone::Notifications(const std::string& uuid) const {
  auto it = notifications_->find(uuid);
  return it == notifications_->end() ? std::vector<Bytes>() : it->second;
}

bool BlePhone::WaitForNotification(const std::string& uuid, const Bytes& value,
                                   base::TimeDelta timeout) {
  return WaitForValue([this, uuid] { return Notifications(uuid); }, value,
                      timeout);
}

bool BlePhone::WaitForValue(const std::function<std::vector<Bytes>()>& values,
                            const Bytes& value, base::TimeDelta timeout) {
  return RunLoopUntil(
      [&values, &value] {
        const std::vector<Bytes> seen = values();
        return std::find(seen.begin(), seen.end(), value) != seen.end();
      },
      timeout);
}

std::vector<Bytes> BlePhone::OpenedNotifications(
    const std::string& uuid) const {
  std::vector<Bytes> opened;
  const Bytes key = Key(uuid, true);
  for (const Bytes& notified : Notifications(uuid)) {
    Bytes plain;
    if (PhoneCrypto::Open(key, notified, &plain)) opened.push_back(plain);
  }
  return opened;
}

bool BlePhone::WaitForOpenedNotification(const std::string& uuid,
                                         const Bytes& value,
                                         base::TimeDelta timeout) {
  return WaitForValue([this, uuid] { return OpenedNotifications(uuid); }, value,
                      timeout);
}

bool BlePhone::RunHandshake(const std::string& secret, std::string* error,
                            const Bytes& proof_override) {
  bool started_over = false;
  if (TryHandshake(secret, error, proof_override, &started_over)) return true;
  if (!started_over) return false;
  return TryHandshake(secret, error, proof_override, &started_over);
}

bool BlePhone::TryHandshake(const std::string& secret, std::string* error,
                            const Bytes& proof_override, bool* started_over) {
  auto fail = [error](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  *started_over = false;
  crypto_ = std::make_unique<PhoneCrypto>();
  std::string call_error;
  Bytes node_key, node_nonce, node_proof, status;
  if (!StartNotify(kStatusUuid, &call_error))
    return fail("StartNotify: " + call_error);
  if (!Read(kPublicKeyUuid, &node_key, &call_error) ||
      !Read(kNonceUuid, &node_nonce, &call_error)) {
    return fail("reading the node's key and nonce: " + call_error);
  }
  // No key at all, with the status of a failed step: the node holds new
  // handshakes of this device back for now.
  if (node_key.empty() && Read(kStatusUuid, &status, &call_error) &&
      status == Bytes{255}) {
    return fail(kHeldBack);
  }
  if (!crypto_->DeriveKeys(node_key, secret))
    return fail("the node's public key is not a P-256 point");
  (*notifications_)[kStatusUuid].clear();
  if (!Write(kPublicKeyUuid, crypto_->public_key(), &call_error))
    return fail("writing the public key: " + call_error);
  // The write's answer comes after the node took it: the status tells
  // whether it did.
  if (!Read(kStatusUuid, &status, &call_error))
    return fail("reading the status: " + call_error);
  if (status != Bytes{3}) {
    const std::vector<Bytes>& seen = (*notifications_)[kStatusUuid];
    if (std::find(seen.begin(), seen.end(), Bytes{255}) == seen.end()) {
      return fail(
          "status " +
          (status.empty() ? std::string("empty") : std::to_string(status[0])) +
          " after the public key");
    }
    // The node started over; when it shows 1 the phone may begin again,
    // and while it stays at 255 it holds this device's new handshakes
    // back.
    if (status == Bytes{255}) return fail(kHeldBack);
    *started_over = true;
    return fail("the node started over");
  }
  Bytes phone_nonce(16);
  do {
    CHECK(RAND_bytes(phone_nonce.data(), phone_nonce.size()) == 1);
  } while (phone_nonce == node_nonce);
  if (!Write(kNonceUuid, phone_nonce, &call_error))
    return fail("writing the nonce: " + call_error);
  if (!Read(kProofUuid, &node_proof, &call_error))
    return fail("reading the node's proof: " + call_error);
  if (node_proof != crypto_->Proof(phone_nonce))
    return fail("the node's proof is wrong");
  const Bytes proof =
      proof_override.empty() ? crypto_->Proof(node_nonce) : proof_override;
  if (!Write(kProofUuid, proof, &call_error))
    return fail("writing the proof: " + call_error);
  if (!Read(kStatusUuid, &status, &call_error))
    return fail("reading the status: " + call_error);
  if (status != Bytes{6}) {
    return fail("status " + (status.empty() ? std::string("empty")
                                            : std::to_string(status[0])));
  }
  return true;
}

Bytes BlePhone::Key(const std::string& uuid, bool read) const {
  return crypto_ ? crypto_->CharacteristicKey(uuid, read) : Bytes();
}

bool BlePhone::ReadSealed(const std::string& uuid, Bytes* plain,
                          std::string* error) {
  Bytes sealed;
  if (!Read(uuid, &sealed, error)) return false;
  if (!PhoneCrypto::Open(Key(uuid, true), sealed, plain)) {
    if (error) *error = "the value does not open with the read key";
    return false;
  }
  return true;
}

bool BlePhone::WriteSealed(const std::string& uuid, const Bytes& plain,
                           std::string* error) {
  return Write(uuid, PhoneCrypto::Seal(Key(uuid, false), plain), error);
}

}  // namespace aptest
