// The attestation client against the attestation fake on a private bus.

#include "platform/attestation/dbus_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_attestation.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"

namespace attestation {
namespace {

using aptest::FakeAttestation;
using ::testing::ElementsAre;

class AttestationProxyTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    proxy_ = std::make_unique<DBusProxy>(bus_.get());
    ASSERT_TRUE(proxy_->Initialize());
  }

  void TearDown() override {
    proxy_.reset();
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    aptest::PrivateBusTest::TearDown();
  }

  void StartFake() {
    ASSERT_TRUE(aptest::StartFakes(&fakes_process_, bus_.get(),
                                   {FakeAttestation::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
  }

  // Runs one call of the proxy to its completion.
  template <typename Reply, typename Request>
  Reply Run(void (DBusProxy::*method)(const Request&,
                                      DBusProxy::ReplyCallback<Reply>),
            const Request& request) {
    std::optional<Reply> reply;
    (proxy_.get()->*method)(request, [&reply](const Reply& r) { reply = r; });
    EXPECT_TRUE(aptest::RunLoopUntil([&] { return reply.has_value(); },
                                     base::TimeDelta::Seconds(30)));
    return reply.value_or(Reply());
  }

  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  std::unique_ptr<DBusProxy> proxy_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
};

TEST_F(AttestationProxyTest, CarriesRequestsAndReplies) {
  ASSERT_NO_FATAL_FAILURE(StartFake());
  GetEndorsementInfoRequest endorsement;
  endorsement.set_key_type(KEY_TYPE_RSA);
  GetEndorsementInfoReply endorsement_reply =
      Run(&DBusProxy::GetEndorsementInfo, endorsement);
  EXPECT_EQ(endorsement_reply.status(), STATUS_SUCCESS);
  EXPECT_EQ(endorsement_reply.ek_public_key(), "fake-ek-public-key");
  EXPECT_EQ(endorsement_reply.ek_certificate(), "fake-ek-certificate");

  GetAttestationKeyInfoRequest key_info;
  key_info.set_key_type(KEY_TYPE_ECC);
  EXPECT_EQ(Run(&DBusProxy::GetAttestationKeyInfo, key_info).certificate(),
            "fake-aik-certificate");

  ActivateAttestationKeyRequest activate;
  activate.set_key_type(KEY_TYPE_RSA);
  activate.set_save_certificate(true);
  activate.mutable_encrypted_certificate()->set_asym_ca_contents("ab");
  activate.mutable_encrypted_certificate()->set_sym_ca_attestation("c");
  EXPECT_EQ(Run(&DBusProxy::ActivateAttestationKey, activate).certificate(),
            "certificate-for-ab");

  EXPECT_THAT(fakes_->GetRecord(FakeAttestation::kName),
              ElementsAre("GetEndorsementInfo key_type=1",
                          "GetAttestationKeyInfo key_type=2",
                          "ActivateAttestationKey key_type=1 "
                          "save_certificate=true 6162 63"));
}

TEST_F(AttestationProxyTest, FailedCallsCompleteWithAStatus) {
  GetEndorsementInfoRequest request;
  // Nobody serves the name.
  EXPECT_EQ(Run(&DBusProxy::GetEndorsementInfo, request).status(),
            STATUS_NOT_AVAILABLE);

  ASSERT_NO_FATAL_FAILURE(StartFake());
  ASSERT_TRUE(fakes_->Script(FakeAttestation::kName, "GetEndorsementInfo",
                             "once:error:org.freedesktop.DBus.Error.Failed:x"));
  GetEndorsementInfoReply reply = Run(&DBusProxy::GetEndorsementInfo, request);
  EXPECT_EQ(reply.status(), STATUS_NOT_AVAILABLE);
  EXPECT_FALSE(reply.has_ek_public_key());
  // The service's own status comes through unchanged.
  ASSERT_TRUE(fakes_->SetValue(FakeAttestation::kName, "status", "1"));
  EXPECT_EQ(Run(&DBusProxy::GetEndorsementInfo, request).status(),
            STATUS_UNEXPECTED_DEVICE_ERROR);
}

}  // namespace
}  // namespace attestation
