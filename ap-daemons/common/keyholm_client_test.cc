// The key-store client against the key-store fake on a private bus: what it
// sends, which answers it takes and how it waits for the key store.

#include "ap-daemons/common/keyholm_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/keyholm.pb.h"
#include "platform/base/clock.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_keyholm.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeKeyholm;
using ::testing::ElementsAre;

std::string Hex(const std::string& bytes) { return base::HexEncode(bytes); }

// A BaseReply carrying |key| in extension 1007.
keyholm::BaseReply ReplyWithKey(const std::string& key) {
  keyholm::BaseReply reply;
  reply
      .MutableExtension(
          keyholm::GetEndorsementInfoReply::get_endorsement_info_reply)
      ->set_endorsement_public_key(key);
  return reply;
}

class KeyholmClientTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
  }

  void TearDown() override {
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    aptest::PrivateBusTest::TearDown();
  }

  void StartKeyholm() {
    ASSERT_TRUE(
        aptest::StartFakes(&fakes_process_, bus_.get(), {FakeKeyholm::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
  }

  // A client whose waiting runs on |clock_|: every sleep advances it.
  std::unique_ptr<KeyholmClient> MakeClient() {
    return std::make_unique<KeyholmClient>(bus_, &clock_,
                                           [this](base::TimeDelta delta) {
                                             sleeps_.push_back(delta);
                                             clock_.Advance(delta);
                                             if (on_sleep_) on_sleep_();
                                           });
  }

  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  base::SimpleTestClock clock_;
  std::vector<base::TimeDelta> sleeps_;
  std::function<void()> on_sleep_;
};

TEST_F(KeyholmClientTest, ReadsTheEndorsementKeyWithAnEmptyRequest) {
  StartKeyholm();
  keyholm::BaseReply base = ReplyWithKey(std::string("\x00\x01key\xff", 6));
  base.MutableExtension(
          keyholm::GetEndorsementInfoReply::get_endorsement_info_reply)
      ->set_additional_data("extra");
  ASSERT_TRUE(fakes_->SetValue(FakeKeyholm::kName, "reply",
                               Hex(base.SerializeAsString())));

  logging::ScopedLogCapture log;
  keyholm::GetEndorsementInfoReply reply;
  ASSERT_TRUE(MakeClient()->GetEndorsementInfo(&reply));
  EXPECT_EQ(std::string("\x00\x01key\xff", 6), reply.endorsement_public_key());
  EXPECT_EQ("extra", reply.additional_data());
  // The request is a default GetEndorsementInfoRequest: no bytes at all.
  EXPECT_THAT(fakes_->GetRecord(FakeKeyholm::kName),
              ElementsAre("GetEndorsementInfo "));
  // The key store was already there: no sleeping.
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(
      log.Contains(logging::LOGGING_INFO, "Waiting for keyholm to start"));
  EXPECT_TRUE(
      log.Contains(logging::LOGGING_INFO, "WaitForDaemon done, 0 s elapsed"));
}

TEST_F(KeyholmClientTest, RefusedAnswersLeaveTheReplyAsItWas) {
  StartKeyholm();
  const std::string with_key = ReplyWithKey("key").SerializeAsString();
  keyholm::BaseReply error_zero = ReplyWithKey("key");
  error_zero.set_error(keyholm::KEYHOLM_ERROR_UNSPECIFIED);
  keyholm::BaseReply error_last = ReplyWithKey("key");
  error_last.set_error(keyholm::KEYHOLM_ERROR_RANDOM);
  // Extension 1000 (another method's reply) with an empty message.
  const std::string only_1000 = std::string("\xc2\x3e\x00", 3);
  const struct {
    const char* name;
    std::string reply_hex;  // "unset": the fake's reply from its key.
    const char* shape;
    const char* script;  // For GetEndorsementInfo; "" for the normal reply.
    const char* error;
  } kCases[] = {
      {"error 0 with the extension", Hex(error_zero.SerializeAsString()),
       "bytes", "", "Keyholm responded with error: 0"},
      {"error 28", Hex(error_last.SerializeAsString()), "bytes", "",
       "Keyholm responded with error: 28"},
      {"empty array", "", "bytes", "",
       "Base message missing requested extension"},
      {"field 1 out of range, no extension", "081D", "bytes", "",
       "Base message missing requested extension"},
      {"another method's extension only", Hex(only_1000), "bytes", "",
       "Base message missing requested extension"},
      {"not a message", "ff", "bytes", "", "Could not parse base message"},
      {"truncated key", "FA3E050A03", "bytes", "",
       "Could not parse base message"},
      {"two arrays", Hex(with_key), "two_byte_arrays", "",
       "No response, or unable to extract method call results"},
      {"a string", Hex(with_key), "string", "",
       "No response, or unable to extract method call results"},
      {"D-Bus error", "unset", "bytes",
       "error:org.salvetto.Keyholm.Error:TPM busy",
       "No response, or unable to extract method call results"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.reply_hex != "unset") {
      ASSERT_TRUE(fakes_->SetValue(FakeKeyholm::kName, "reply", c.reply_hex));
    }
    ASSERT_TRUE(fakes_->SetValue(FakeKeyholm::kName, "reply_shape", c.shape));
    ASSERT_TRUE(
        fakes_->Script(FakeKeyholm::kName, "GetEndorsementInfo", c.script));

    keyholm::GetEndorsementInfoReply reply;
    reply.set_endorsement_public_key("before");
    logging::ScopedLogCapture log;
    EXPECT_FALSE(MakeClient()->GetEndorsementInfo(&reply));
    EXPECT_TRUE(log.Contains(logging::LOGGING_ERROR, c.error));
    EXPECT_EQ("before", reply.endorsement_public_key());
    EXPECT_FALSE(reply.has_additional_data());
  }
}

TEST_F(KeyholmClientTest, AcceptsUnknownCodesAndFields) {
  StartKeyholm();
  // Field 1 with 29 is no known error: the reply counts as without one.
  const std::string out_of_range_error =
      "081D" + Hex(ReplyWithKey("key29").SerializeAsString());
  // The extension's message carries a field 7 this system does not know.
  keyholm::GetEndorsementInfoReply with_unknown;
  with_unknown.set_endorsement_public_key("key7");
  const std::string unknown_field = "3A03616263";  // field 7: "abc"
  const std::string inner =
      Hex(with_unknown.SerializeAsString()) + unknown_field;
  const std::string with_unknown_hex =
      "FA3E" +
      base::HexEncode(std::string(1, static_cast<char>(inner.size() / 2))) +
      inner;
  const struct {
    const char* name;
    std::string reply_hex;
    const char* key;
    std::string serialized_hex;  // The reply's own encoding afterwards.
  } kCases[] = {
      {"error 29", out_of_range_error, "key29",
       Hex(ReplyWithKey("key29")
               .GetExtension(
                   keyholm::GetEndorsementInfoReply::get_endorsement_info_reply)
               .SerializeAsString())},
      {"unknown field in the extension", with_unknown_hex, "key7", inner},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fakes_->SetValue(FakeKeyholm::kName, "reply", c.reply_hex));
    keyholm::GetEndorsementInfoReply reply;
    ASSERT_TRUE(MakeClient()->GetEndorsementInfo(&reply));
    EXPECT_EQ(c.key, reply.endorsement_public_key());
    EXPECT_EQ(c.serialized_hex, Hex(reply.SerializeAsString()));
  }
}

TEST_F(KeyholmClientTest, WaitsForTheKeyStoreToAppear) {
  // The key store takes its name during the fifth second of waiting.
  on_sleep_ = [this] {
    if (sleeps_.size() == 5) StartKeyholm();
  };
  logging::ScopedLogCapture log;
  const base::TimeTicks start = clock_.NowTicks();
  EXPECT_TRUE(MakeClient()->WaitForDaemon());
  EXPECT_EQ(base::TimeDelta::Seconds(5), clock_.NowTicks() - start);
  EXPECT_EQ(std::vector<base::TimeDelta>(5, base::TimeDelta::Seconds(1)),
            sleeps_);
  EXPECT_TRUE(
      log.Contains(logging::LOGGING_INFO, "WaitForDaemon done, 5 s elapsed"));
}

TEST_F(KeyholmClientTest, GivesUpJustAfterThirtySeconds) {
  logging::ScopedLogCapture log;
  const base::TimeTicks start = clock_.NowTicks();
  EXPECT_FALSE(MakeClient()->WaitForDaemon());
  // Probes at 0, 1, ... 31 s: the one at 30 s is not yet past the limit.
  EXPECT_EQ(base::TimeDelta::Seconds(31), clock_.NowTicks() - start);
  EXPECT_EQ(31u, sleeps_.size());
  ASSERT_EQ(1u, log.records().size());
  EXPECT_EQ("Waiting for keyholm to start", log.records()[0].message);
}

using KeyholmClientDeathTest = KeyholmClientTest;

TEST_F(KeyholmClientDeathTest, NoKeyStoreStopsTheProcess) {
  keyholm::GetEndorsementInfoReply reply;
  std::unique_ptr<KeyholmClient> client = MakeClient();
  EXPECT_DEATH(client->GetEndorsementInfo(&reply),
               "KeyholmClient::WaitForDaemon");
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
