// The handshake and the GATT adaptors as a phone meets them: the application
// lives in this process, BlueZ's fake in the fakes program, and the phone
// driver reaches the characteristics through the fake.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/flockwarden/ble_security.h"
#include "ap-daemons/flockwarden/ble_security_manager.h"
#include "ap-daemons/flockwarden/gatt_characteristic_adaptor.h"
#include "ap-daemons/flockwarden/gatt_service_adaptor.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/stavro/dbus/async_event_sequencer.h"
#include "testing/ble_phone.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_bluez.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"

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

class GattTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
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
    phone_.reset();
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
    service_->RegisterApplication();
    ASSERT_TRUE(aptest::RunLoopUntil([this] {
      return log_.Contains(logging::LOGGING_INFO, "GATT application") ||
             log_.Contains(logging::LOGGING_ERROR, "GATT application");
    }));
    phone_ = std::make_unique<BlePhone>(bus_.get());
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
  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;

  Bytes readable_value_ = {'w', 'a', 'n'};
  std::vector<Bytes> written_;
  std::vector<std::unique_ptr<GattCharacteristicAdaptor>> secured_;
  std::unique_ptr<BleSecurityManager> manager_;
  std::unique_ptr<GattServiceAdaptor> service_;
  std::unique_ptr<BlePhone> phone_;
};

TEST_F(GattTest, RegistersTheApplicationWithEveryCharacteristic) {
  Register();
  EXPECT_THAT(fakes_->GetRecord(FakeBluez::kName),
              ElementsAre(std::string("RegisterApplication ") + kRoot));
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
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  EXPECT_EQ(BleSecurityManager::kAuthenticated, manager_->status());
  EXPECT_THAT(phone_->Notifications(kAuthenticationStatusUuid),
              ElementsAre(Bytes{3}, Bytes{5}, Bytes{6}));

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

// Each failed step shows 255 and then 1 with a new key pair; the writes
// themselves are acknowledged.
TEST_F(GattTest, FailedStepsStartOver) {
  Register();
  std::string error;
  struct Step {
    const char* name;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"64-byte public key",
       [&] {
         ASSERT_TRUE(phone_->Write(kDhPublicKeyUuid, Bytes(64, 4), &error))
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
}

TEST_F(GattTest, ProofIsEmptyUntilANonceAndSecretRestarts) {
  Register();
  aptest::PhoneCrypto crypto;
  std::string error;
  ASSERT_TRUE(phone_->Write(kDhPublicKeyUuid, crypto.public_key(), &error));
  EXPECT_EQ(BleSecurityManager::kClientKeyAccepted, manager_->status());
  EXPECT_TRUE(ReadPlain(kHmacProofUuid).empty());

  // The context holds a client key already: the phone's own key resets it,
  // and the next try gets through.
  EXPECT_FALSE(phone_->RunHandshake(kSecret, &error));
  ASSERT_TRUE(phone_->RunHandshake(kSecret, &error)) << error;
  const Bytes key_before = ReadPlain(kDhPublicKeyUuid);
  manager_->SetSecret("another-passphrase");
  EXPECT_EQ(BleSecurityManager::kReady, manager_->status());
  EXPECT_NE(key_before, ReadPlain(kDhPublicKeyUuid));
  EXPECT_EQ("Characteristic disabled", ReadError(kReadableUuid));
  // A phone with the old secret finds the node's proof wrong and stops,
  // leaving its key with the node; its next key starts over.
  EXPECT_FALSE(phone_->RunHandshake(kSecret, &error));
  EXPECT_EQ("the node's proof is wrong", error);
  EXPECT_FALSE(phone_->RunHandshake("another-passphrase", &error));
  ASSERT_TRUE(phone_->RunHandshake("another-passphrase", &error)) << error;
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
