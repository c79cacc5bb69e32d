// The handshake and the GATT adaptors as a phone meets them: the application
// lives in this process, BlueZ's fake in the fakes program, and the phone
// driver reaches the characteristics through the fake.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/flockwarden/ble_controller.h"
#include "ap-daemons/flockwarden/ble_security.h"
#include "ap-daemons/flockwarden/ble_security_manager.h"
#include "ap-daemons/flockwarden/crypto_process.h"
#include "ap-daemons/flockwarden/gatt_characteristic_adaptor.h"
#include "ap-daemons/flockwarden/gatt_service_adaptor.h"
#include "platform/base/file_util.h"
#include "platform/base/log_rate_limit.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/base/test_message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/stavro/dbus/async_event_sequencer.h"
#include "testing/ble_phone.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_bluez.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::BlePhone;
using aptest::FakeBluez;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr char kSecret[] = "setup-passphrase";
constexpr char kRoot[] = "/org/quorvane/ap/Setup";
constexpr char kServicePath[] = "/org/quorvane/ap/Setup/service0";
constexpr char kReadableUuid[] = "6B6F1E7C-8A3D-4D4B-9E8A-1B2C3D4E5F60";
constexpr char kReadWriteUuid[] = "7C7F2E8D-9B4E-4E5C-AF9B-2C3D4E5F6071";
constexpr char kWriteOnlyUuid[] = "8D803F9E-AC5F-4F6D-B0AC-3D4E5F607182";
// Another device in radio range, and one more.
constexpr char kAttacker[] = "DE:AD:BE:EF:00:01";
constexpr char kOtherAttacker[] = "DE:AD:BE:EF:00:02";

class GattTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    logging::ResetLogRateLimitsForTesting();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(
        aptest::StartFakes(&fakes_process_, bus_.get(), {FakeBluez::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());

    secured_.push_back(std::make_unique<GattCharacteristicAdaptor>(
        kReadableUuid, "/Readable", dbus::ObjectPath(kServicePath), true,
        [this](Bytes* value) {
          *value = readable_value_;
          return true;
        }));
    secured_.push_back(std::make_unique<GattCharacteristicAdaptor>(
        kReadWriteUuid, "/ReadWrite", dbus::ObjectPath(kServicePath), false,
        [this](Bytes* value) {
          *value = written_.empty() ? Bytes() : written_.back();
          return true;
        },
        [this](const Bytes& value) {
          // Refuses long values, as a handler refuses bad input.
          if (value.size() > 8) return false;
          written_.push_back(value);
          return true;
        }));
    secured_.push_back(std::make_unique<GattCharacteristicAdaptor>(
        kWriteOnlyUuid, "/WriteOnly", dbus::ObjectPath(kServicePath),
        [this](const Bytes& value) {
          written_.push_back(value);
          return true;
        }));
    manager_ = std::make_unique<BleSecurityManager>(
        dbus::ObjectPath(kServicePath), &secured_);
    service_ = std::make_unique<GattServiceAdaptor>(
        kRoot, "/service0", "0000FEAA-0000-1000-8000-00805F9B34FB");
  }

  void TearDown() override {
    // The characteristics leave the service's object manager before it
    // goes.
    attacker_.reset();
    phone_.reset();
    controller_.reset();
    manager_.reset();
    secured_.clear();
    service_.reset();
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    aptest::PrivateBusTest::TearDown();
  }

  // Exports the service, sets the secret and registers with BlueZ.
  void Register() {
    std::vector<GattCharacteristicAdaptor*> all =
        manager_->handshake_characteristics();
    for (const auto& characteristic : secured_)
      all.push_back(characteristic.get());
    bool exported = false;
    auto sequencer = stavro::dbus_utils::AsyncEventSequencer::Create();
    service_->RegisterAsync(bus_, sequencer.get(), all);
    sequencer->OnAllTasksCompletedCall(
        {[&exported](bool success) { exported = success; }});
    ASSERT_TRUE(aptest::RunLoopUntil([&exported] { return exported; }));
    manager_->SetSecret(kSecret);
    // BlueZ's devices, as the set-up service follows them.
    controller_ = std::make_unique<BleController>(bus_);
    controller_->SetDeviceConnectionCallback(
        [this](const dbus::ObjectPath& device, bool connected) {
          links_.push_back(device.value() + (connected ? " up" : " down"));
          manager_->OnDeviceConnectionChanged(device, connected);
        });
    service_->RegisterApplication();
    ASSERT_TRUE(aptest::RunLoopUntil([this] {
      return log_.Contains(logging::LOGGING_INFO, "GATT application") ||
             log_.Contains(logging::LOGGING_ERROR, "GATT application");
    }));
    phone_ = std::make_unique<BlePhone>(bus_.get());
    attacker_ = std::make_unique<BlePhone>(bus_.get(), kAttacker);
  }

  // Changes |phone|'s link and waits until the manager heard of it.
  void SetConnected(BlePhone* phone, bool connected) {
    const std::string link =
        FakeBluez::DevicePath(phone->address()) + (connected ? " up" : " down");
    links_.clear();
    ASSERT_TRUE(phone->SetConnected(connected));
    ASSERT_TRUE(aptest::RunLoopUntil([this, link] {
      return std::find(links_.begin(), links_.end(), link) != links_.end();
    }));
  }

  Bytes Read(BlePhone* phone, const std::string& uuid) {
    Bytes value;
    std::string error;
    EXPECT_TRUE(phone->Read(uuid, &value, &error)) << error;
    return value;
  }

  // A write |phone| makes, and the error it gets (empty on success).
  std::string WriteAs(BlePhone* phone, const std::string& uuid,
                      const Bytes& value) {
    std::string error;
    return phone->Write(uuid, value, &error) ? std::string() : error;
  }

  // A failed step of |device|: a public key, then the node's own nonce
  // echoed (when the key was taken). Returns the first write error.
  std::string FailAStep(BlePhone* device) {
    aptest::PhoneCrypto crypto;
    std::string error = WriteAs(device, kDhPublicKeyUuid, crypto.public_key());
    if (error.empty() &&
        manager_->status() == BleSecurityManager::kClientKeyAccepted) {
      error = WriteAs(device, kHmacNonceUuid, Read(device, kHmacNonceUuid));
    }
    return error;
  }

  Bytes ReadPlain(const std::string& uuid) {
    Bytes value;
    std::string error;
    EXPECT_TRUE(phone_->Read(uuid, &value, &error)) << error;
    return value;
  }

  std::string ReadError(const std::string& uuid) {
    Bytes value;
    std::string error;
    EXPECT_FALSE(phone_->Read(uuid, &value, &error));
    return error;
  }

  std::string WriteError(const std::string& uuid, const Bytes& value) {
    std::string error;
    EXPECT_FALSE(phone_->Write(uuid, value, &error));
    return error;
  }

  logging::ScopedLogCapture log_;
  // Virtual time: the grace period and the limits on new contexts are
  // minutes long.
  base::TestMessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;

  Bytes readable_value_ = {'w', 'a', 'n'};
  std::vector<Bytes> written_;
  std::vector<std::unique_ptr<GattCharacteristicAdaptor>> secured_;
  std::unique_ptr<BleSecurityManager> manager_;
  std::unique_ptr<GattServiceAdaptor> service_;
  std::unique_ptr<BleController> controller_;
  std::vector<std::string> links_;
  std::unique_ptr<BlePhone> phone_;
  std::unique_ptr<BlePhone> attacker_;
};

TEST_F(GattTest, RegistersTheApplicationWithEveryCharacteristic) {
  Register();
  EXPECT_EQ(std::string("RegisterApplication ") + kRoot,
            fakes_->GetRecord(FakeBluez::kName).front());
  std::vector<std::string> listed;
  for (const BlePhone::CharacteristicInfo& info : phone_->Characteristics()) {
    listed.push_back(info.uuid + " " + info.path + " " +
                     base::JoinString(info.flags, ","));
  }
  const std::string service = kServicePath;
  EXPECT_THAT(
      listed,
      UnorderedElementsAreArray(std::vector<std::string>{
          std::string(kAuthenticationStatusUuid) + " " + service +
              "/AuthenticationStatus read,notify",
          std::string(kDhPublicKeyUuid) + " " + service +
              "/DhPublicKey read,write",
          std::string(kHmacNonceUuid) + " " + service + "/HmacNonce read,write",
          std::string(kHmacProofUuid) + " " + service + "/HmacProof read,write",
          std::string(kReadableUuid) + " " + service + "/Readable read,notify",
          std::string(kReadWriteUuid) + " " + service + "/ReadWrite read,write",
          std::string(kWriteOnlyUuid) + " " + service + "/WriteOnly write",
      }));
  EXPECT_FALSE(log_.Contains(logging::LOGGING_ERROR, "GATT application"));
}

TEST_F(GattTest, RefusedRegistrationIsLoggedAsAnError) {
  ASSERT_TRUE(fakes_->Script(FakeBluez::kName, "RegisterApplication",
                             "error:org.bluez.Error.AlreadyExists:Already "
                             "Exists"));
  Register();
  EXPECT_TRUE(log_.Contains(logging::LOGGING_ERROR,
                            "Failed to register GATT application"));
  EXPECT_TRUE(log_.Contains("org.bluez.Error.AlreadyExists"));
}

TEST_F(GattTest, HandshakeUnlocksTheSealedCharacteristics) {
  Register();
  EXPECT_EQ(Bytes{1}, ReadPlain(kAuthenticationStatusUuid));
  EXPECT_EQ(65u, ReadPlain(kDhPublicKeyUuid).size());
  EXPECT_EQ(16u, ReadPlain(kHmacNonceUuid).size());
  EXPECT_EQ("Characteristic disabled", ReadError(kReadableUuid));
  EXPECT_EQ("Characteristic disabled", WriteError(kWriteOnlyUuid, {1}));

  std::string error;
  const size_t forks = CryptoProcessesStarted();
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  EXPECT_EQ(BleSecurityManager::kAuthenticated, manager_->status());
  EXPECT_THAT(phone_->Notifications(kAuthenticationStatusUuid),
              ElementsAre(Bytes{3}, Bytes{5}, Bytes{6}));
  // The key agreement, then every secured value sealed at once.
  EXPECT_EQ(forks + 2, CryptoProcessesStarted());
  for (const auto& characteristic : secured_) {
    SCOPED_TRACE(characteristic->uuid());
    Bytes published;
    ASSERT_TRUE(aptest::PhoneCrypto::Open(
        phone_->Key(characteristic->uuid(), true),
        characteristic->published_value(), &published));
    EXPECT_EQ(characteristic->plain_value(), published);
  }

  // Reads come sealed with the read key: 29 bytes more, fresh every time.
  Bytes first, second, plain;
  ASSERT_TRUE(phone_->Read(kReadableUuid, &first, &error)) << error;
  ASSERT_TRUE(phone_->Read(kReadableUuid, &second, &error)) << error;
  EXPECT_EQ(readable_value_.size() + 29, first.size());
  EXPECT_NE(first, second);
  ASSERT_TRUE(phone_->ReadSealed(kReadableUuid, &plain, &error)) << error;
  EXPECT_EQ(readable_value_, plain);

  // Writes open with the write key only.
  ASSERT_TRUE(phone_->WriteSealed(kReadWriteUuid, {4, 2}, &error)) << error;
  ASSERT_TRUE(phone_->WriteSealed(kWriteOnlyUuid, {}, &error)) << error;
  EXPECT_THAT(written_, ElementsAre(Bytes{4, 2}, Bytes{}));
  EXPECT_EQ(
      "Write decryption failed",
      WriteError(kReadWriteUuid, aptest::PhoneCrypto::Seal(
                                     phone_->Key(kReadWriteUuid, true), {7})));
  EXPECT_EQ("Write decryption failed", WriteError(kReadWriteUuid, {7}));
  EXPECT_EQ("Write failed",
            WriteError(kReadWriteUuid,
                       aptest::PhoneCrypto::Seal(
                           phone_->Key(kReadWriteUuid, false), Bytes(9, 1))));
  EXPECT_EQ(2u, written_.size());
  ASSERT_TRUE(phone_->ReadSealed(kReadWriteUuid, &plain, &error)) << error;
  EXPECT_EQ((Bytes{}), plain);
  EXPECT_EQ("Read not supported", ReadError(kWriteOnlyUuid));
  EXPECT_EQ("Write not supported", WriteError(kReadableUuid, {1}));
}

TEST_F(GattTest, NotificationsFollowThePublishedValue) {
  Register();
  std::string error;
  EXPECT_FALSE(phone_->StartNotify(kReadWriteUuid, &error));
  EXPECT_EQ("Notifications not supported.", error);
  EXPECT_FALSE(phone_->StopNotify(kWriteOnlyUuid, &error));
  EXPECT_EQ("Notifications not supported.", error);
  EXPECT_TRUE(
      log_.Contains(logging::LOGGING_WARNING,
                    "StartNotify called while notifications not supported"));
  // Allowed whether or not the characteristic is enabled, and twice.
  ASSERT_TRUE(phone_->StartNotify(kReadableUuid, &error)) << error;
  ASSERT_TRUE(phone_->StartNotify(kReadableUuid, &error)) << error;
  EXPECT_TRUE(secured_[0]->notifying());

  // A plain characteristic announces a value once; a sealed one every time.
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  phone_->ClearNotifications();
  manager_->SetAuthenticationStatus(6);
  secured_[0]->UpdateValue({1, 2});
  secured_[0]->UpdateValue({1, 2});
  manager_->SetAuthenticationStatus(7);
  manager_->SetAuthenticationStatus(7);
  secured_[0]->UpdateValue({1, 2});
  // The fake forwards in order: once the last one is in, all are.
  ASSERT_TRUE(aptest::RunLoopUntil(
      [this] { return phone_->Notifications(kReadableUuid).size() >= 3; }));
  EXPECT_THAT(phone_->Notifications(kAuthenticationStatusUuid),
              ElementsAre(Bytes{7}));
  ASSERT_EQ(3u, phone_->Notifications(kReadableUuid).size());
  for (const Bytes& sealed : phone_->Notifications(kReadableUuid)) {
    Bytes plain;
    ASSERT_TRUE(aptest::PhoneCrypto::Open(phone_->Key(kReadableUuid, true),
                                          sealed, &plain));
    EXPECT_EQ((Bytes{1, 2}), plain);
  }
}

TEST_F(GattTest, AWrongProofStartsOver) {
  Register();
  const Bytes first_key = ReadPlain(kDhPublicKeyUuid);
  std::string error;
  EXPECT_FALSE(phone_->RunHandshake(kSecret, &error, Bytes(32, 0)));
  EXPECT_EQ("status 1", error);
  EXPECT_THAT(phone_->Notifications(kAuthenticationStatusUuid),
              ElementsAre(Bytes{3}, Bytes{5}, Bytes{255}, Bytes{1}));
  EXPECT_EQ("Characteristic disabled", ReadError(kReadableUuid));
  EXPECT_NE(first_key, ReadPlain(kDhPublicKeyUuid));
  EXPECT_TRUE(
      log_.Contains(logging::LOGGING_WARNING, "Client proof incorrect"));
  // A correct phone gets through afterwards.
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
}

// Each failed step shows 255 and then 1 with a new key pair, and so does a
// new handshake of the phone that proved itself; the writes themselves are
// acknowledged.
TEST_F(GattTest, FailedStepsStartOver) {
  Register();
  std::string error;
  struct Step {
    const char* name;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"a second public key before the proof",
       [&] {
         aptest::PhoneCrypto first, second;
         ASSERT_TRUE(
             phone_->Write(kDhPublicKeyUuid, first.public_key(), &error))
             << error;
         ASSERT_TRUE(
             phone_->Write(kDhPublicKeyUuid, second.public_key(), &error))
             << error;
       }},
      {"the node's own nonce echoed",
       [&] {
         aptest::PhoneCrypto crypto;
         ASSERT_TRUE(
             phone_->Write(kDhPublicKeyUuid, crypto.public_key(), &error))
             << error;
         ASSERT_TRUE(
             phone_->Write(kHmacNonceUuid, ReadPlain(kHmacNonceUuid), &error))
             << error;
       }},
      {"a second public key after success",
       [&] {
         ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
         aptest::PhoneCrypto crypto;
         ASSERT_TRUE(
             phone_->Write(kDhPublicKeyUuid, crypto.public_key(), &error))
             << error;
       }},
  };
  ASSERT_TRUE(phone_->StartNotify(kAuthenticationStatusUuid, &error));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Bytes key_before = ReadPlain(kDhPublicKeyUuid);
    step.act();
    phone_->ClearNotifications();
    ASSERT_TRUE(aptest::RunLoopUntil(
        [this] { return manager_->status() == BleSecurityManager::kReady; }));
    EXPECT_EQ(Bytes{1}, ReadPlain(kAuthenticationStatusUuid));
    EXPECT_NE(key_before, ReadPlain(kDhPublicKeyUuid));
    EXPECT_EQ("Characteristic disabled", ReadError(kReadableUuid));
  }
  EXPECT_TRUE(log_.Contains(logging::LOGGING_WARNING,
                            "Shared master key already exists"));
}

// Values that are not a P-256 public key, from any device and at any step,
// are refused at the door: the session, its status and key pair, and the
// limits on new contexts stay as they were, however many come.
TEST_F(GattTest, ValuesThatAreNotPublicKeysAreRefused) {
  Register();
  BlePhone other(bus_.get(), kOtherAttacker);
  aptest::PhoneCrypto valid;
  Bytes off_curve = valid.public_key();
  off_curve.back() ^= 1;
  Bytes compressed(valid.public_key().begin(), valid.public_key().begin() + 33);
  compressed[0] = 0x02 | (valid.public_key().back() & 1);
  Bytes wrong_tag = valid.public_key();
  wrong_tag[0] = 0x05;
  Bytes zero_point(65, 0);
  zero_point[0] = 0x04;
  const struct {
    const char* name;
    Bytes value;
  } values[] = {
      {"empty", {}},
      {"64 bytes", Bytes(64, 4)},
      {"66 bytes", Bytes(66, 4)},
      {"off the curve", off_curve},
      {"the point at (0, 0)", zero_point},
      {"compressed", compressed},
      {"wrong tag", wrong_tag},
  };
  const Bytes node_key = ReadPlain(kDhPublicKeyUuid);
  // Checked in the daemon: refusing them starts no cryptography process.
  const size_t forks = CryptoProcessesStarted();
  auto jam = [&](size_t rounds) {
    for (size_t round = 0; round < rounds; ++round) {
      for (const auto& value : values) {
        SCOPED_TRACE(value.name);
        for (BlePhone* device : {attacker_.get(), &other})
          EXPECT_EQ("Write failed",
                    WriteAs(device, kDhPublicKeyUuid, value.value));
      }
    }
  };
  // Far more than the limits would let restart.
  jam(5);
  EXPECT_EQ(forks, CryptoProcessesStarted());
  EXPECT_EQ(Bytes{1}, ReadPlain(kAuthenticationStatusUuid));
  EXPECT_EQ(node_key, ReadPlain(kDhPublicKeyUuid));
  EXPECT_TRUE(log_.Contains(logging::LOGGING_WARNING,
                            "Invalid client DH public key from " +
                                base::Quoted(FakeBluez::DevicePath(kAttacker)) +
                                ": refused"));

  // The phone's own garbage, in the middle of its handshake and after it,
  // leaves its session as it was.
  aptest::PhoneCrypto crypto;
  ASSERT_EQ("", WriteAs(phone_.get(), kDhPublicKeyUuid, crypto.public_key()));
  EXPECT_EQ("Write failed", WriteAs(phone_.get(), kDhPublicKeyUuid, off_curve));
  EXPECT_EQ(BleSecurityManager::kClientKeyAccepted, manager_->status());
  ASSERT_TRUE(crypto.DeriveKeys(node_key, kSecret));
  ASSERT_EQ("", WriteAs(phone_.get(), kHmacProofUuid,
                        crypto.Proof(ReadPlain(kHmacNonceUuid))));
  EXPECT_EQ(BleSecurityManager::kAuthenticated, manager_->status());
  EXPECT_EQ("Write failed", WriteAs(phone_.get(), kDhPublicKeyUuid, {}));
  EXPECT_EQ(BleSecurityManager::kAuthenticated, manager_->status());
  EXPECT_FALSE(
      log_.Contains(logging::LOGGING_WARNING, "Too many handshake restarts"));

  // Nor did any of it count: once the phone's session is over, six failed
  // steps still each get a context.
  ASSERT_NO_FATAL_FAILURE(SetConnected(phone_.get(), false));
  loop_.FastForwardBy(base::TimeDelta::Seconds(60));
  for (int i = 0; i < 6; ++i) {
    aptest::PhoneCrypto failing;
    BlePhone* device = i % 2 ? attacker_.get() : &other;
    ASSERT_EQ("", WriteAs(device, kDhPublicKeyUuid, failing.public_key()));
    ASSERT_EQ("",
              WriteAs(device, kHmacNonceUuid, Read(device, kHmacNonceUuid)));
    EXPECT_EQ(Bytes{1}, Read(device, kAuthenticationStatusUuid)) << i;
  }
  EXPECT_FALSE(
      log_.Contains(logging::LOGGING_WARNING, "Too many handshake restarts"));
}

TEST_F(GattTest, ProofIsEmptyUntilANonceAndSecretRestarts) {
  Register();
  aptest::PhoneCrypto crypto;
  std::string error;
  ASSERT_TRUE(phone_->Write(kDhPublicKeyUuid, crypto.public_key(), &error));
  EXPECT_EQ(BleSecurityManager::kClientKeyAccepted, manager_->status());
  EXPECT_TRUE(ReadPlain(kHmacProofUuid).empty());

  // The context holds a client key already: the phone's own key resets it
  // (255, then 1), and the phone starts again at once.
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  const Bytes key_before = ReadPlain(kDhPublicKeyUuid);
  manager_->SetSecret("another-passphrase");
  EXPECT_EQ(BleSecurityManager::kReady, manager_->status());
  EXPECT_NE(key_before, ReadPlain(kDhPublicKeyUuid));
  EXPECT_EQ("Characteristic disabled", ReadError(kReadableUuid));
  // A phone with the old secret finds the node's proof wrong and stops,
  // leaving its key with the node; its next handshake starts over once.
  EXPECT_FALSE(phone_->RunHandshake(kSecret, &error));
  EXPECT_EQ("the node's proof is wrong", error);
  ASSERT_TRUE(phone_->RunHandshake("another-passphrase", &error)) << error;
}

// While the phone holds the session, another device's handshake writes are
// refused and change nothing; once the phone has been gone for the grace
// period, the next device may start.
TEST_F(GattTest, AnotherDeviceCannotEndThePhonesSession) {
  Register();
  std::string error;
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  const Bytes node_key = ReadPlain(kDhPublicKeyUuid);
  aptest::PhoneCrypto crypto;
  auto attack = [&](bool phone_connected) {
    const struct {
      const char* uuid;
      Bytes value;
    } writes[] = {
        {kDhPublicKeyUuid, Bytes(64, 4)},
        {kDhPublicKeyUuid, crypto.public_key()},
        {kHmacNonceUuid, Bytes(16, 1)},
        {kHmacProofUuid, Bytes(32, 0)},
    };
    for (const auto& write : writes)
      EXPECT_EQ("Not permitted",
                WriteAs(attacker_.get(), write.uuid, write.value));
    EXPECT_EQ(BleSecurityManager::kAuthenticated, manager_->status());
    EXPECT_EQ(node_key, Read(attacker_.get(), kDhPublicKeyUuid));
    Bytes plain;
    if (phone_connected)
      EXPECT_TRUE(phone_->ReadSealed(kReadableUuid, &plain, &error)) << error;
  };
  attack(true);

  // The phone's link drops and comes back during set-up: its session stays.
  ASSERT_NO_FATAL_FAILURE(SetConnected(phone_.get(), false));
  loop_.FastForwardBy(base::TimeDelta::Seconds(59));
  attack(false);
  ASSERT_NO_FATAL_FAILURE(SetConnected(phone_.get(), true));
  loop_.FastForwardBy(base::TimeDelta::Minutes(5));
  attack(true);
  EXPECT_THAT(phone_->Notifications(kAuthenticationStatusUuid),
              ElementsAre(Bytes{3}, Bytes{5}, Bytes{6}));
  EXPECT_TRUE(log_.Contains(logging::LOGGING_WARNING,
                            "refused: another device holds the session"));

  // Gone for good: after the grace period another phone gets through (it
  // starts over once on the session it finds).
  ASSERT_NO_FATAL_FAILURE(SetConnected(phone_.get(), false));
  loop_.FastForwardBy(base::TimeDelta::Seconds(60));
  ASSERT_TRUE(attacker_->RunHandshake(kSecret, &error)) << error;
}

// A device may use the phone's address: a new handshake on the connection
// that authenticated costs a context, and without one the session stays;
// the phone's first key on a new connection restarts for free.
TEST_F(GattTest, OnlyANewConnectionOfThePhoneRestartsForFree) {
  Register();
  std::string error;
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  for (int restart = 0; restart < 3; ++restart) {
    SCOPED_TRACE(restart);
    aptest::PhoneCrypto spoofed;
    ASSERT_EQ("",
              WriteAs(phone_.get(), kDhPublicKeyUuid, spoofed.public_key()));
    EXPECT_EQ(BleSecurityManager::kReady, manager_->status());
    ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  }
  aptest::PhoneCrypto spoofed;
  EXPECT_EQ("Write failed",
            WriteAs(phone_.get(), kDhPublicKeyUuid, spoofed.public_key()));
  EXPECT_EQ(BleSecurityManager::kAuthenticated, manager_->status());
  Bytes plain;
  EXPECT_TRUE(phone_->ReadSealed(kReadableUuid, &plain, &error)) << error;
  EXPECT_TRUE(log_.Contains(logging::LOGGING_WARNING,
                            "New handshake on the session's connection "
                            "refused: too many handshake restarts"));

  // The phone comes back: its first key starts over at no cost, once.
  ASSERT_NO_FATAL_FAILURE(SetConnected(phone_.get(), false));
  ASSERT_NO_FATAL_FAILURE(SetConnected(phone_.get(), true));
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  EXPECT_EQ("Write failed",
            WriteAs(phone_.get(), kDhPublicKeyUuid, spoofed.public_key()));
  EXPECT_EQ(BleSecurityManager::kAuthenticated, manager_->status());
}

// A handshake whose values cannot be sealed (no process left to fork)
// still installs the keys, and seals nothing again one value at a time.
TEST_F(GattTest, ValuesThatCannotBeSealedAreNotTriedOneByOne) {
  Register();
  const Bytes node_key = ReadPlain(kDhPublicKeyUuid);
  const Bytes node_nonce = ReadPlain(kHmacNonceUuid);
  aptest::PhoneCrypto crypto;
  ASSERT_TRUE(crypto.DeriveKeys(node_key, kSecret));
  ASSERT_EQ("", WriteAs(phone_.get(), kDhPublicKeyUuid, crypto.public_key()));
  const Bytes phone_nonce(16, 0x42);
  ASSERT_EQ("", WriteAs(phone_.get(), kHmacNonceUuid, phone_nonce));
  FailCryptoProcessStartsForTesting(true);
  const std::string written =
      WriteAs(phone_.get(), kHmacProofUuid, crypto.Proof(node_nonce));
  FailCryptoProcessStartsForTesting(false);
  ASSERT_EQ("", written);
  EXPECT_EQ(BleSecurityManager::kAuthenticated, manager_->status());
  EXPECT_TRUE(log_.Contains(logging::LOGGING_WARNING,
                            "Sealing the characteristics' values failed"));
  EXPECT_FALSE(log_.Contains("Notification encryption failed"));
  for (const auto& characteristic : secured_) {
    SCOPED_TRACE(characteristic->uuid());
    EXPECT_TRUE(characteristic->enabled());
    EXPECT_TRUE(characteristic->published_value().empty());
  }
}

// Until one of them has proved itself every device runs a handshake of its
// own: a device that claims again and again, between every step of the
// phone's, refuses none of the phone's writes and changes nothing it reads;
// one that stalls holds nothing, and is dropped once its time is up.
TEST_F(GattTest, AnotherDevicesClaimsLeaveThePhonesHandshakeAlone) {
  Register();
  std::string error;
  ASSERT_TRUE(phone_->StartNotify(kAuthenticationStatusUuid, &error));
  size_t claims = 0;
  // Claims whenever its own status says it may, and fails a step otherwise,
  // as long as the limits let it.
  auto claim = [&] {
    const Bytes status = Read(attacker_.get(), kAuthenticationStatusUuid);
    if (status == Bytes{1} || status == Bytes{255}) {
      aptest::PhoneCrypto crypto;
      Read(attacker_.get(), kDhPublicKeyUuid);
      EXPECT_EQ(
          "", WriteAs(attacker_.get(), kDhPublicKeyUuid, crypto.public_key()));
      ++claims;
    } else {
      EXPECT_EQ("", WriteAs(attacker_.get(), kHmacNonceUuid,
                            Read(attacker_.get(), kHmacNonceUuid)));
    }
  };
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    claim();
    const Bytes node_key = ReadPlain(kDhPublicKeyUuid);
    claim();
    const Bytes node_nonce = ReadPlain(kHmacNonceUuid);
    claim();
    aptest::PhoneCrypto crypto;
    ASSERT_TRUE(crypto.DeriveKeys(node_key, kSecret));
    ASSERT_EQ("", WriteAs(phone_.get(), kDhPublicKeyUuid, crypto.public_key()));
    claim();
    EXPECT_EQ(Bytes{3}, ReadPlain(kAuthenticationStatusUuid));
    const Bytes phone_nonce(16, 0x42);
    ASSERT_EQ("", WriteAs(phone_.get(), kHmacNonceUuid, phone_nonce));
    claim();
    EXPECT_EQ(crypto.Proof(phone_nonce), ReadPlain(kHmacProofUuid));
    EXPECT_EQ(node_key, ReadPlain(kDhPublicKeyUuid));
    claim();
    ASSERT_EQ("",
              WriteAs(phone_.get(), kHmacProofUuid, crypto.Proof(node_nonce)));
    EXPECT_EQ(Bytes{6}, ReadPlain(kAuthenticationStatusUuid));
    Bytes plain;
    ASSERT_TRUE(
        aptest::PhoneCrypto::Open(crypto.CharacteristicKey(kReadableUuid, true),
                                  ReadPlain(kReadableUuid), &plain));
    EXPECT_EQ(readable_value_, plain);
    // Now the session is the phone's: the other device's writes are
    // refused.
    EXPECT_EQ("Not permitted", FailAStep(attacker_.get()));
    // The phone leaves; the next set-up begins once its session is over.
    ASSERT_NO_FATAL_FAILURE(SetConnected(phone_.get(), false));
    loop_.FastForwardBy(base::TimeDelta::Seconds(60));
    ASSERT_NO_FATAL_FAILURE(SetConnected(phone_.get(), true));
    EXPECT_EQ(BleSecurityManager::kReady, manager_->status());
  }
  EXPECT_GE(claims, 3u);

  // A handshake that stalls after its nonce is dropped once its time is
  // up, at no cost: the device's next key is a first one.
  aptest::PhoneCrypto stalled;
  ASSERT_EQ("",
            WriteAs(attacker_.get(), kDhPublicKeyUuid, stalled.public_key()));
  ASSERT_EQ("", WriteAs(attacker_.get(), kHmacNonceUuid, Bytes(16, 1)));
  EXPECT_EQ(Bytes{5}, Read(attacker_.get(), kAuthenticationStatusUuid));
  loop_.FastForwardBy(base::TimeDelta::Seconds(30));
  EXPECT_EQ(Bytes{1}, Read(attacker_.get(), kAuthenticationStatusUuid));
  EXPECT_TRUE(Read(attacker_.get(), kHmacProofUuid).empty());
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
}
// An authenticated session lasts while its phone reads or writes, and ends
// with its keys once the phone has been idle past the limit or away past
// the grace period; ending it costs the limits nothing.
TEST_F(GattTest, AnIdleOrDepartedSessionEndsWithItsKeys) {
  Register();
  std::string error;
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  Bytes plain;
  for (int i = 0; i < 6; ++i) {
    loop_.FastForwardBy(base::TimeDelta::Minutes(9));
    ASSERT_TRUE(phone_->ReadSealed(kReadableUuid, &plain, &error)) << i;
  }
  const Bytes captured =
      aptest::PhoneCrypto::Seal(phone_->Key(kWriteOnlyUuid, false), {5});
  phone_->ClearNotifications();
  loop_.FastForwardBy(base::TimeDelta::Minutes(10));
  EXPECT_EQ(BleSecurityManager::kReady, manager_->status());
  ASSERT_TRUE(phone_->WaitForNotification(kAuthenticationStatusUuid, Bytes{1}));
  EXPECT_THAT(phone_->Notifications(kAuthenticationStatusUuid),
              ElementsAre(Bytes{255}, Bytes{1}));
  EXPECT_TRUE(log_.Contains(logging::LOGGING_INFO, "ended: idle too long"));
  EXPECT_EQ("Characteristic disabled", ReadError(kReadableUuid));
  EXPECT_EQ("Characteristic disabled",
            WriteAs(phone_.get(), kWriteOnlyUuid, captured));
  // Another device may start at once, with nothing to start over from (the
  // phone hears every status the node shows).
  phone_->ClearNotifications();
  ASSERT_TRUE(attacker_->RunHandshake(kSecret, &error)) << error;
  EXPECT_THAT(phone_->Notifications(kAuthenticationStatusUuid),
              ElementsAre(Bytes{3}, Bytes{5}, Bytes{6}));

  // Away: the session outlives the grace period by nothing.
  ASSERT_NO_FATAL_FAILURE(SetConnected(attacker_.get(), false));
  loop_.FastForwardBy(base::TimeDelta::Seconds(59));
  EXPECT_EQ(BleSecurityManager::kAuthenticated, manager_->status());
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  EXPECT_EQ(BleSecurityManager::kReady, manager_->status());
  EXPECT_TRUE(
      log_.Contains(logging::LOGGING_INFO, "ended: the device is gone"));
  ASSERT_NO_FATAL_FAILURE(SetConnected(attacker_.get(), true));
  EXPECT_EQ("Characteristic disabled",
            WriteAs(attacker_.get(), kWriteOnlyUuid, captured));
  EXPECT_TRUE(written_.empty());
  EXPECT_FALSE(log_.Contains("Too many handshake restarts"));
}

// Three devices: while one runs handshakes it never completes and another
// writes values that are not keys between every step, the phone sets the
// node up at once, and what it wrote cannot be carried out again.
TEST_F(GattTest, ThePhoneGetsThroughWhileTwoOthersJam) {
  Register();
  BlePhone holder(bus_.get(), kOtherAttacker);
  std::string error;
  Bytes garbage(65, 0xa5);
  garbage[0] = 0x04;
  auto jam = [&] {
    for (const Bytes& value : {garbage, Bytes(64, 4), Bytes()})
      EXPECT_NE("", WriteAs(attacker_.get(), kDhPublicKeyUuid, value));
    aptest::PhoneCrypto held;
    EXPECT_EQ("", WriteAs(&holder, kDhPublicKeyUuid, held.public_key()));
  };
  // The phone's handshake, step by step, with the jam between the steps.
  jam();
  const Bytes node_key = ReadPlain(kDhPublicKeyUuid);
  const Bytes node_nonce = ReadPlain(kHmacNonceUuid);
  aptest::PhoneCrypto crypto;
  ASSERT_TRUE(crypto.DeriveKeys(node_key, kSecret));
  jam();
  ASSERT_EQ("", WriteAs(phone_.get(), kDhPublicKeyUuid, crypto.public_key()));
  jam();
  const Bytes phone_nonce(16, 0x42);
  ASSERT_EQ("", WriteAs(phone_.get(), kHmacNonceUuid, phone_nonce));
  jam();
  EXPECT_EQ(crypto.Proof(phone_nonce), ReadPlain(kHmacProofUuid));
  ASSERT_EQ("",
            WriteAs(phone_.get(), kHmacProofUuid, crypto.Proof(node_nonce)));
  EXPECT_EQ(BleSecurityManager::kAuthenticated, manager_->status());
  const Bytes sealed = aptest::PhoneCrypto::Seal(
      crypto.CharacteristicKey(kWriteOnlyUuid, false), {'o', 'n'});
  ASSERT_EQ("", WriteAs(phone_.get(), kWriteOnlyUuid, sealed));
  EXPECT_EQ("Value already written",
            WriteAs(phone_.get(), kWriteOnlyUuid, sealed));
  EXPECT_EQ("Not permitted", WriteAs(attacker_.get(), kWriteOnlyUuid, sealed));
  EXPECT_EQ("Not permitted", WriteAs(&holder, kWriteOnlyUuid, sealed));
  EXPECT_THAT(written_, ElementsAre(Bytes{'o', 'n'}));
}
// A sealed value captured from the phone's session is carried out once:
// sent again by another device it is refused before it is opened, sent
// again as the phone itself (its address is no secret) it is refused as a
// repeat, and once the session has ended nothing sealed under its keys is
// taken.
TEST_F(GattTest, ReplayedSealedWritesAreRefused) {
  Register();
  std::string error;
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  const Bytes captured =
      aptest::PhoneCrypto::Seal(phone_->Key(kWriteOnlyUuid, false), {9, 9});
  ASSERT_EQ("", WriteAs(phone_.get(), kWriteOnlyUuid, captured));
  EXPECT_EQ("Not permitted",
            WriteAs(attacker_.get(), kWriteOnlyUuid, captured));
  // Not even a value that does not open gets as far as the key.
  EXPECT_EQ("Not permitted", WriteAs(attacker_.get(), kReadWriteUuid, {7}));
  EXPECT_EQ("Value already written",
            WriteAs(phone_.get(), kWriteOnlyUuid, captured));
  EXPECT_TRUE(
      log_.Contains(logging::LOGGING_WARNING, "the value was written before"));
  // The same value sealed afresh is a new write; a value the handler
  // refused counts as written too.
  ASSERT_TRUE(phone_->WriteSealed(kWriteOnlyUuid, {9, 9}, &error)) << error;
  const Bytes refused =
      aptest::PhoneCrypto::Seal(phone_->Key(kReadWriteUuid, false), Bytes(9));
  EXPECT_EQ("Write failed", WriteAs(phone_.get(), kReadWriteUuid, refused));
  EXPECT_EQ("Value already written",
            WriteAs(phone_.get(), kReadWriteUuid, refused));
  // A new nonce and the phone's proof written again install the same keys
  // (as the proof's handler does): what was written under them stays
  // refused. A new handshake brings new keys.
  ASSERT_EQ("", WriteAs(phone_.get(), kHmacNonceUuid, Bytes(16, 7)));
  EXPECT_EQ(BleSecurityManager::kClientNonceAccepted, manager_->status());
  ASSERT_TRUE(manager_->InstallCharacteristicKeys());
  EXPECT_EQ("Value already written",
            WriteAs(phone_.get(), kWriteOnlyUuid, captured));
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  EXPECT_EQ("Write decryption failed",
            WriteAs(phone_.get(), kWriteOnlyUuid, captured));

  // Once the phone has been away past the grace period its session is
  // over: its keys are gone, and the value does not open under the next.
  const Bytes later =
      aptest::PhoneCrypto::Seal(phone_->Key(kWriteOnlyUuid, false), {8});
  ASSERT_NO_FATAL_FAILURE(SetConnected(phone_.get(), false));
  loop_.FastForwardBy(base::TimeDelta::Seconds(60));
  EXPECT_EQ(BleSecurityManager::kReady, manager_->status());
  ASSERT_NO_FATAL_FAILURE(SetConnected(phone_.get(), true));
  EXPECT_EQ("Characteristic disabled",
            WriteAs(phone_.get(), kWriteOnlyUuid, later));
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  EXPECT_EQ("Write decryption failed",
            WriteAs(phone_.get(), kWriteOnlyUuid, later));
  EXPECT_THAT(written_, ElementsAre(Bytes{9, 9}, Bytes{9, 9}));
  EXPECT_TRUE(log_.Contains(logging::LOGGING_WARNING,
                            "refused: it does not hold the session"));
}

// Every sealed write of a session is remembered, so one key takes a bounded
// number of them; a new handshake starts a new count.
TEST_F(GattTest, SealedWritesUnderOneKeyAreBounded) {
  Register();
  std::string error;
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  for (size_t i = 0; i < GattCharacteristicAdaptor::kMaxSealedWrites; ++i) {
    // Within the limit on sealed values a second.
    if (i % 16 == 15) loop_.FastForwardBy(base::TimeDelta::Seconds(1));
    ASSERT_TRUE(phone_->WriteSealed(kWriteOnlyUuid, {1}, &error)) << error;
  }
  EXPECT_FALSE(phone_->WriteSealed(kWriteOnlyUuid, {1}, &error));
  EXPECT_EQ("Too many writes; start a new handshake", error);
  // Each characteristic counts for itself.
  ASSERT_TRUE(phone_->WriteSealed(kReadWriteUuid, {1}, &error)) << error;
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  ASSERT_TRUE(phone_->WriteSealed(kWriteOnlyUuid, {1}, &error)) << error;
  EXPECT_EQ(GattCharacteristicAdaptor::kMaxSealedWrites + 2, written_.size());
}

// Failed steps make new contexts for one device only a few times a minute;
// past that the device sees 255 and no key until the window lets it go on,
// and no other device is held back with it: two devices failing steps as
// fast as they are answered, or ten on addresses of their own, leave the
// phone its context. A device that uses the phone's address holds back the
// phone's new handshakes too, and the phone is told so.
TEST_F(GattTest, NewContextsAreLimited) {
  Register();
  BlePhone other(bus_.get(), kOtherAttacker);
  std::string error;
  auto key_after_failing = [&](BlePhone* device) {
    EXPECT_EQ("", FailAStep(device));
    return Read(device, kDhPublicKeyUuid);
  };
  std::vector<Bytes> keys = {Read(attacker_.get(), kDhPublicKeyUuid)};
  for (int i = 0; i < 3; ++i) {
    keys.push_back(key_after_failing(attacker_.get()));
    EXPECT_EQ(Bytes{1}, Read(attacker_.get(), kAuthenticationStatusUuid));
  }
  EXPECT_TRUE(key_after_failing(attacker_.get()).empty());
  EXPECT_EQ(Bytes{255}, Read(attacker_.get(), kAuthenticationStatusUuid));
  EXPECT_TRUE(
      log_.Contains(logging::LOGGING_WARNING, "Too many handshake restarts"));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys.end(), std::unique(keys.begin(), keys.end()));
  // Both devices go on failing steps; the phone gets its key and through.
  for (int i = 0; i < 20; ++i) {
    for (BlePhone* device : {attacker_.get(), &other})
      key_after_failing(device);
  }
  EXPECT_EQ(65u, ReadPlain(kDhPublicKeyUuid).size());
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;

  // Ten more devices, each on an address of its own, the same way.
  ASSERT_NO_FATAL_FAILURE(SetConnected(phone_.get(), false));
  loop_.FastForwardBy(base::TimeDelta::Seconds(60));
  ASSERT_NO_FATAL_FAILURE(SetConnected(phone_.get(), true));
  std::vector<std::unique_ptr<BlePhone>> rotating;
  for (int i = 0; i < 10; ++i) {
    rotating.push_back(std::make_unique<BlePhone>(
        bus_.get(), base::StringPrintf("DE:AD:BE:EF:01:%02X", i)));
    for (int round = 0; round < 5; ++round)
      key_after_failing(rotating.back().get());
  }
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;

  // The phone's own address, failing: its next handshake is held back, and
  // it hears why; once the window has passed it gets through.
  ASSERT_NO_FATAL_FAILURE(SetConnected(phone_.get(), false));
  loop_.FastForwardBy(base::TimeDelta::Seconds(60));
  ASSERT_NO_FATAL_FAILURE(SetConnected(phone_.get(), true));
  for (int i = 0; i < 4; ++i) key_after_failing(phone_.get());
  EXPECT_FALSE(phone_->RunHandshake(kSecret, &error));
  EXPECT_THAT(error, ::testing::HasSubstr(
                         "the node holds new handshakes of this device back"));
  EXPECT_EQ(Bytes{255}, ReadPlain(kAuthenticationStatusUuid));
  EXPECT_EQ(65u, Read(&other, kDhPublicKeyUuid).size());
  loop_.FastForwardBy(base::TimeDelta::Seconds(61));
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
}

// How many node proofs, each under a fresh key pair, two devices collect in
// ten minutes: every proof after a device's first costs a new context.
TEST_F(GattTest, ProofsComeOnlyAFewAMinute) {
  Register();
  BlePhone other(bus_.get(), kOtherAttacker);
  const base::TimeTicks end = loop_.NowTicks() + base::TimeDelta::Minutes(10);
  size_t proofs = 0;
  const size_t most = 3u * 2 * 10 + 2;
  // Bounded by the count too: without limits virtual time stands still.
  while (loop_.NowTicks() < end && proofs <= most) {
    bool any = false;
    for (BlePhone* device : {attacker_.get(), &other}) {
      if (Read(device, kDhPublicKeyUuid).empty()) continue;
      any = true;
      aptest::PhoneCrypto crypto;
      ASSERT_EQ("", WriteAs(device, kDhPublicKeyUuid, crypto.public_key()));
      ASSERT_EQ("", WriteAs(device, kHmacNonceUuid, Bytes(16, 1)));
      if (Read(device, kHmacProofUuid).size() == 32) ++proofs;
      // Starting over is the only way to a proof under another key.
      ASSERT_EQ("",
                WriteAs(device, kHmacNonceUuid, Read(device, kHmacNonceUuid)));
    }
    if (!any) loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  }
  // Three new contexts a minute for each, and the first each had.
  EXPECT_LE(proofs, most);
  EXPECT_GE(proofs, 3u * 2 * 9);
  std::cout << "node proofs in 10 minutes from two devices: " << proofs
            << std::endl;
}
// A phone that set the node up and comes again finds its last session and
// starts over once, as the phone application does: without a warning and
// without using the limits, however often it comes. Another device after
// the first has gone finds the session ended and needs no restart.
TEST_F(GattTest, TheNextPhoneStartsOverOnce) {
  Register();
  std::string error;
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  // More runs within the minute than either limit allows failed steps.
  // The attacker hears every status the node shows.
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE(run);
    phone_.reset();
    phone_ = std::make_unique<BlePhone>(bus_.get());
    attacker_->ClearNotifications();
    ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
    EXPECT_THAT(
        attacker_->Notifications(kAuthenticationStatusUuid),
        ElementsAre(Bytes{255}, Bytes{1}, Bytes{3}, Bytes{5}, Bytes{6}));
  }
  EXPECT_TRUE(log_.Contains(logging::LOGGING_INFO,
                            "The session's device starts a new handshake"));
  EXPECT_FALSE(log_.Contains("Shared master key already exists"));
  EXPECT_FALSE(log_.Contains("Too many handshake restarts"));
  ASSERT_NO_FATAL_FAILURE(SetConnected(phone_.get(), false));
  loop_.FastForwardBy(base::TimeDelta::Seconds(60));
  ASSERT_TRUE(phone_->WaitForNotification(kAuthenticationStatusUuid, Bytes{1}));
  phone_->ClearNotifications();
  ASSERT_TRUE(attacker_->RunHandshake(kSecret, &error)) << error;
  EXPECT_THAT(phone_->Notifications(kAuthenticationStatusUuid),
              ElementsAre(Bytes{3}, Bytes{5}, Bytes{6}));
  // A phone whose handshake fails for another reason does not try again.
  EXPECT_FALSE(attacker_->RunHandshake("wrong-passphrase", &error));
  EXPECT_EQ("the node's proof is wrong", error);
}

// BlueZ that starts anew knows no application: the service registers again
// and a phone reaches it.
TEST_F(GattTest, RegistersAgainWhenBluezRestarts) {
  Register();
  std::string error;
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  attacker_.reset();
  phone_.reset();
  fakes_process_.Terminate();
  ASSERT_TRUE(
      aptest::StartFakes(&fakes_process_, bus_.get(), {FakeBluez::kName}));
  ASSERT_TRUE(aptest::RunLoopUntil([this] {
    const std::vector<std::string> record = fakes_->GetRecord(FakeBluez::kName);
    return std::find(record.begin(), record.end(),
                     std::string("RegisterApplication ") + kRoot) !=
           record.end();
  }));
  EXPECT_TRUE(log_.Contains(logging::LOGGING_INFO,
                            "registering the GATT application again"));
  phone_ = std::make_unique<BlePhone>(bus_.get());
  // BlueZ reads the application's objects after it took the call, from
  // this process's loop.
  EXPECT_TRUE(aptest::RunLoopUntil(
      [this] { return phone_->Characteristics().size() == 7u; }));
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
}

// Failed steps from any peer log their warning a few times a minute, not
// once per write.
TEST_F(GattTest, HandshakeFailureWarningsAreRateLimited) {
  Register();
  Bytes key = Read(attacker_.get(), kDhPublicKeyUuid);
  for (int i = 0; i < 30; ++i) {
    // Slow enough for the limits on new contexts to let each through.
    loop_.FastForwardBy(base::TimeDelta::Seconds(21));
    ASSERT_EQ("", FailAStep(attacker_.get()));
    ASSERT_EQ("Write failed",
              WriteAs(attacker_.get(), kDhPublicKeyUuid, Bytes(64, 4)));
    const Bytes next = Read(attacker_.get(), kDhPublicKeyUuid);
    ASSERT_EQ(65u, next.size()) << i;
    ASSERT_NE(key, next) << i;
    key = next;
  }
  for (const char* warning :
       {"Client nonce same as AP nonce", "Invalid client DH public key"}) {
    SCOPED_TRACE(warning);
    size_t lines = 0;
    for (const logging::LogRecord& record : log_.records())
      lines += record.message.find(warning) != std::string::npos;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(logging::LogRateLimit::kBurst));
  }
}

// How a cryptography process fails: it cannot start (no process left), it
// is killed (the kernel's out-of-memory killer) or it stops past the
// deadline.
struct ChildFailure {
  const char* name;
  bool fail_start;
  int signal;
};
const ChildFailure kChildFailures[] = {{"no process", true, 0},
                                       {"killed", false, SIGKILL},
                                       {"stopped", false, SIGSTOP}};

// While it lives, every cryptography process fails as |failure| says.
class ScopedChildFailure {
 public:
  explicit ScopedChildFailure(const ChildFailure& failure) {
    SetCryptoWorkDeadlineForTesting(base::TimeDelta::Milliseconds(200));
    FailCryptoProcessStartsForTesting(failure.fail_start);
    SignalCryptoChildrenForTesting(failure.signal);
  }
  ~ScopedChildFailure() {
    FailCryptoProcessStartsForTesting(false);
    SignalCryptoChildrenForTesting(0);
    SetCryptoWorkDeadlineForTesting(kCryptoWorkDeadline);
  }
};

// Whatever step's process fails, the step fails alone: the next ordinary
// request (a handshake, a sealed read or write) succeeds.
TEST_F(GattTest, AFailedCryptographyProcessFailsOnlyItsStep) {
  Register();
  std::string error;
  // The authenticated phone starts over on a new connection, for free.
  auto Restart = [this](const aptest::PhoneCrypto& crypto) {
    SetConnected(phone_.get(), false);
    SetConnected(phone_.get(), true);
    ASSERT_EQ("", WriteAs(phone_.get(), kDhPublicKeyUuid, crypto.public_key()));
    ASSERT_EQ(BleSecurityManager::kReady, manager_->status());
  };
  for (const ChildFailure& failure : kChildFailures) {
    SCOPED_TRACE(failure.name);
    // The key pair, made at the first read of the node's public key (of
    // the context the phone's new connection starts with).
    ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
    aptest::PhoneCrypto crypto;
    Restart(crypto);
    {
      ScopedChildFailure failing(failure);
      EXPECT_TRUE(Read(phone_.get(), kDhPublicKeyUuid).empty());
    }
    EXPECT_EQ(BleSecurityManager::kReady, manager_->status());
    ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;

    // The key agreement, at the phone's public key.
    Restart(crypto);
    ASSERT_EQ(65u, Read(phone_.get(), kDhPublicKeyUuid).size());
    {
      ScopedChildFailure failing(failure);
      EXPECT_EQ("",
                WriteAs(phone_.get(), kDhPublicKeyUuid, crypto.public_key()));
    }
    EXPECT_EQ(BleSecurityManager::kReady, manager_->status());
    ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;

    // Sealing a read, opening a write.
    Bytes plain;
    {
      ScopedChildFailure failing(failure);
      EXPECT_FALSE(phone_->ReadSealed(kReadableUuid, &plain, &error));
      EXPECT_EQ("Read encryption failed", error);
      EXPECT_FALSE(phone_->WriteSealed(kWriteOnlyUuid, {5}, &error));
      EXPECT_EQ("Write decryption failed", error);
    }
    ASSERT_TRUE(phone_->ReadSealed(kReadableUuid, &plain, &error)) << error;
    EXPECT_EQ(readable_value_, plain);
    ASSERT_TRUE(phone_->WriteSealed(kWriteOnlyUuid, {5}, &error)) << error;
    EXPECT_EQ(Bytes{5}, written_.back());

    // Sealing the values at the proof: the keys are installed, the values
    // unpublished, and a read seals afresh.
    Restart(crypto);
    const Bytes node_key = Read(phone_.get(), kDhPublicKeyUuid);
    aptest::PhoneCrypto proving;
    ASSERT_TRUE(proving.DeriveKeys(node_key, kSecret));
    ASSERT_EQ("",
              WriteAs(phone_.get(), kDhPublicKeyUuid, proving.public_key()));
    ASSERT_EQ("", WriteAs(phone_.get(), kHmacNonceUuid, Bytes(16, 0x42)));
    {
      ScopedChildFailure failing(failure);
      ASSERT_EQ("", WriteAs(phone_.get(), kHmacProofUuid,
                            proving.Proof(Read(phone_.get(), kHmacNonceUuid))));
    }
    ASSERT_EQ(BleSecurityManager::kAuthenticated, manager_->status());
    EXPECT_TRUE(secured_[0]->published_value().empty());
    Bytes sealed;
    ASSERT_TRUE(phone_->Read(kReadableUuid, &sealed, &error)) << error;
    ASSERT_TRUE(aptest::PhoneCrypto::Open(
        proving.CharacteristicKey(kReadableUuid, true), sealed, &plain));
    EXPECT_EQ(readable_value_, plain);
    loop_.FastForwardBy(base::TimeDelta::Minutes(1));
  }
}

// A key pair that keeps failing costs a process per new context only: the
// reads in between get an empty key without one, and once the limits let
// a context be made again a phone gets through.
TEST_F(GattTest, KeyPairsThatKeepFailingAreLimited) {
  Register();
  const size_t forks = CryptoProcessesStarted();
  {
    ScopedChildFailure failing(kChildFailures[1]);
    for (int i = 0; i < 20; ++i)
      EXPECT_TRUE(Read(attacker_.get(), kDhPublicKeyUuid).empty());
  }
  // The first context's, then one for each the limit let the device have.
  EXPECT_EQ(forks + 1 + 3, CryptoProcessesStarted());
  EXPECT_TRUE(log_.Contains(logging::LOGGING_WARNING,
                            "AP DH public key generation failed"));
  EXPECT_FALSE(log_.Contains("Key pair already generated"));
  loop_.FastForwardBy(base::TimeDelta::Minutes(1));
  std::string error;
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
}

// With the phone's session open, other devices' reads of secured values
// are refused as their writes are, before anything is sealed; the phone's
// own sealed reads and writes come only so many a second, and its writes
// that do not open only so many under one key.
TEST_F(GattTest, SealedValuesCostProcessesOnlyForTheSessionAndBounded) {
  Register();
  BlePhone other(bus_.get(), kOtherAttacker);
  std::string error;
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  size_t forks = CryptoProcessesStarted();
  const Bytes sealed_by_phone =
      aptest::PhoneCrypto::Seal(phone_->Key(kReadWriteUuid, false), {3});
  for (int i = 0; i < 50; ++i) {
    for (BlePhone* device : {attacker_.get(), &other}) {
      Bytes value;
      ASSERT_FALSE(device->Read(kReadableUuid, &value, &error));
      ASSERT_EQ("Not permitted", error);
      ASSERT_EQ("Not permitted",
                WriteAs(device, kReadWriteUuid, sealed_by_phone));
    }
  }
  EXPECT_EQ(forks, CryptoProcessesStarted());
  EXPECT_TRUE(log_.Contains(logging::LOGGING_WARNING, "Sealed read from"));
  // Neither do they once the phone has left, for the grace period.
  SetConnected(phone_.get(), false);
  Bytes value;
  EXPECT_FALSE(attacker_->Read(kReadableUuid, &value, &error));
  EXPECT_EQ("Not permitted", error);
  SetConnected(phone_.get(), true);

  // What cannot be a sealed value costs no process; values that may be
  // and do not open cost one each, up to a bound per key.
  forks = CryptoProcessesStarted();
  const Bytes wrong_key =
      aptest::PhoneCrypto::Seal(phone_->Key(kReadWriteUuid, true), {3});
  for (size_t i = 0; i < GattCharacteristicAdaptor::kMaxFailedOpenings; ++i) {
    if (i % 8 == 7) loop_.FastForwardBy(base::TimeDelta::Seconds(1));
    ASSERT_EQ("Write decryption failed",
              WriteAs(phone_.get(), kReadWriteUuid,
                      i % 2 ? Bytes(40, 7) : wrong_key));
  }
  EXPECT_EQ(forks + GattCharacteristicAdaptor::kMaxFailedOpenings / 2,
            CryptoProcessesStarted());
  EXPECT_EQ("Too many writes; start a new handshake",
            WriteAs(phone_.get(), kReadWriteUuid, wrong_key));
  EXPECT_EQ("Too many writes; start a new handshake",
            WriteAs(phone_.get(), kReadWriteUuid, sealed_by_phone));
  // Another characteristic counts for itself, and the session stays.
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  ASSERT_TRUE(phone_->WriteSealed(kWriteOnlyUuid, {4}, &error)) << error;
  EXPECT_EQ(BleSecurityManager::kAuthenticated, manager_->status());

  // A burst of a few hundred, then so many a second on average.
  loop_.FastForwardBy(base::TimeDelta::Minutes(1));
  forks = CryptoProcessesStarted();
  const BleSessionSettings settings;
  for (unsigned i = 0; i < settings.sealed_burst; ++i)
    ASSERT_TRUE(phone_->ReadSealed(kReadableUuid, &value, &error)) << error;
  EXPECT_FALSE(phone_->ReadSealed(kReadableUuid, &value, &error));
  EXPECT_EQ("Busy; try again later", error);
  EXPECT_FALSE(phone_->WriteSealed(kWriteOnlyUuid, {6}, &error));
  EXPECT_EQ("Busy; try again later", error);
  EXPECT_EQ(forks + settings.sealed_burst, CryptoProcessesStarted());
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  for (unsigned i = 0; i < settings.sealed_per_second; ++i)
    ASSERT_TRUE(phone_->ReadSealed(kReadableUuid, &value, &error)) << error;
  EXPECT_FALSE(phone_->ReadSealed(kReadableUuid, &value, &error));
  loop_.FastForwardBy(base::TimeDelta::Seconds(1));
  ASSERT_TRUE(phone_->ReadSealed(kReadableUuid, &value, &error)) << error;
  EXPECT_EQ(readable_value_, value);
  ASSERT_TRUE(phone_->WriteSealed(kWriteOnlyUuid, {6}, &error)) << error;
  EXPECT_EQ(BleSecurityManager::kAuthenticated, manager_->status());
}

// The session's device reading every secured value right after its proof
// and writing at a script's pace, all within a moment, is never refused as
// busy.
TEST_F(GattTest, ThePhonesOrdinaryBurstIsNeverBusy) {
  Register();
  std::string error;
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  Bytes plain;
  for (uint8_t round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(phone_->ReadSealed(kReadableUuid, &plain, &error)) << error;
    ASSERT_TRUE(phone_->ReadSealed(kReadWriteUuid, &plain, &error)) << error;
    ASSERT_TRUE(phone_->WriteSealed(kReadWriteUuid, {round}, &error)) << error;
    ASSERT_TRUE(phone_->WriteSealed(kWriteOnlyUuid, {round}, &error)) << error;
  }
  EXPECT_EQ(80u, written_.size());
  EXPECT_FALSE(log_.Contains("too many in a second"));
}

// One read or one write waits one deadline for all the cryptography it
// runs: of two operations that each take more than half of it, the second
// fails.
TEST(GattDeadlineTest, OneReadOrWriteSharesOneDeadline) {
  SetCryptoWorkDeadlineForTesting(base::TimeDelta::Seconds(2));
  std::vector<bool> done;
  auto twice = [&done] {
    for (int i = 0; i < 2; ++i) {
      base::SecureBytes result;
      stavro::ErrorPtr error;
      done.push_back(RunCryptoWork(
          [](base::SecureBytes* answer, stavro::ErrorPtr*) {
            usleep(1300 * 1000);
            answer->assign(1, 1);
            return true;
          },
          &result, &error));
    }
    return true;
  };
  GattCharacteristicAdaptor characteristic(
      kReadWriteUuid, "/ReadWrite", dbus::ObjectPath(kServicePath), false,
      [&twice](Bytes*) { return twice(); },
      [&twice](const Bytes&) { return twice(); });
  characteristic.Enable(Bytes(), Bytes());
  stavro::ErrorPtr error;
  std::vector<uint8_t> value;
  EXPECT_TRUE(characteristic.ReadValue(&error, {}, &value));
  EXPECT_TRUE(characteristic.WriteValue(&error, {1}, {}));
  SetCryptoWorkDeadlineForTesting(kCryptoWorkDeadline);
  EXPECT_THAT(done, ElementsAre(true, false, true, false));
}

TEST(BleSessionSettingsTest, ReadsTheSettingsFileAndKeepsDefaultsElse) {
  aptest::ScopedTempDir dir;
  const base::FilePath path = base::FilePath(dir.path()) / "ble-setup.conf";
  const struct {
    const char* contents;  // null: no file
    int64_t grace_seconds;
    int64_t handshake_seconds;
    int64_t idle_seconds;
    unsigned per_device;
    unsigned overall;
  } cases[] = {
      {nullptr, 60, 30, 600, 3, 30},
      {"BLE_SESSION_GRACE_SECONDS=120\nBLE_CONTEXTS_PER_MINUTE_PER_DEVICE=2\n"
       "BLE_CONTEXTS_PER_MINUTE=0\nBLE_HANDSHAKE_SECONDS=10\n"
       "BLE_SESSION_IDLE_SECONDS=0\n",
       120, 10, 0, 2, 0},
      {"BLE_SESSION_GRACE_SECONDS=soon\nBLE_CONTEXTS_PER_MINUTE=-1\n"
       "BLE_CONTEXTS_PER_MINUTE_PER_DEVICE= 4\nBLE_HANDSHAKE_SECONDS=1m\n",
       60, 30, 600, 4, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents ? c.contents : "no file");
    if (c.contents) ASSERT_TRUE(base::WriteFile(path, c.contents));
    const BleSessionSettings settings = ReadBleSessionSettings(path);
    EXPECT_EQ(c.grace_seconds, settings.grace.InSeconds());
    EXPECT_EQ(c.handshake_seconds, settings.handshake_limit.InSeconds());
    EXPECT_EQ(c.idle_seconds, settings.idle_limit.InSeconds());
    EXPECT_EQ(c.per_device, settings.contexts_per_device);
    EXPECT_EQ(c.overall, settings.contexts_overall);
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
