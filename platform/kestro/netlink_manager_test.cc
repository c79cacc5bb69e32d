#include "platform/kestro/netlink_manager.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/base/test_message_loop.h"
#include "platform/kestro/fake_netlink_kernel.h"

namespace kestro {
namespace {

using Aux = NetlinkManager::AuxiliaryMessageType;

ByteString Mac(int last) {
  return ByteString::CreateFromHexString(
      "0200000000" + std::string(last < 16 ? "0" : "") + std::to_string(last));
}

// What one request produced.
struct Outcome {
  std::vector<Nl80211Message> replies;
  int acks = 0;
  std::vector<Aux> aux;
  std::vector<uint32_t> errors;  // errno of kErrorFromKernel
  std::vector<std::string> error_texts;
};

class NetlinkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manager_.Init(kernel_.CreateSocket()));
    manager_.Start();
    family_ = manager_.GetFamily(Nl80211Message::kMessageTypeString,
                                 &Nl80211Message::CreateMessage);
    ASSERT_EQ(FakeNetlinkKernel::kNl80211FamilyId, family_);
    Nl80211Message::SetMessageType(family_);
  }
  void TearDown() override {
    Nl80211Message::SetMessageType(NetlinkMessage::kIllegalMessageType);
  }

  bool Send(Nl80211Message* message, Outcome* outcome) {
    return manager_.SendNl80211Message(
        message,
        [outcome](const Nl80211Message& reply) {
          outcome->replies.push_back(reply);
        },
        [outcome](bool*) { ++outcome->acks; },
        [outcome](Aux type, const NetlinkMessage* raw) {
          outcome->aux.push_back(type);
          if (type == NetlinkManager::kErrorFromKernel) {
            ASSERT_NE(nullptr, raw);
            const auto* error = static_cast<const ErrorAckMessage*>(raw);
            outcome->errors.push_back(error->error());
            outcome->error_texts.push_back(error->ToString());
          }
        });
  }

  Nl80211Message StationDump(uint32_t interface_index) {
    Nl80211Message request(NL80211_CMD_GET_STATION);
    request.AddFlag(NLM_F_DUMP);
    EXPECT_TRUE(request.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                           interface_index));
    return request;
  }

  base::TestMessageLoop loop_;
  FakeNetlinkKernel kernel_;
  NetlinkManager manager_;
  uint16_t family_ = 0;
};

TEST_F(NetlinkManagerTest, ResolvesFamilyAndGroups) {
  EXPECT_EQ(family_, manager_.GetFamily(Nl80211Message::kMessageTypeString,
                                        &Nl80211Message::CreateMessage));
  EXPECT_TRUE(manager_.SubscribeToEvents("nl80211", "scan"));
  EXPECT_TRUE(manager_.SubscribeToEvents("nl80211", "mlme"));
  EXPECT_FALSE(manager_.SubscribeToEvents("nl80211", "no-such-group"));
  EXPECT_FALSE(manager_.SubscribeToEvents("no-such-family", "scan"));
  EXPECT_EQ(
      NetlinkMessage::kIllegalMessageType,
      manager_.GetFamily("no-such-family", &Nl80211Message::CreateMessage));
}

TEST_F(NetlinkManagerTest, StationDumpOfThreeGivesThreeRepliesAndOneDone) {
  FakeNetlinkKernel::StationInfo info;
  info.tx_bytes = 1ull << 40;
  info.signal_avg_dbm = -56;
  info.tx_rate.bitrate_100kbps = 8667;
  info.tx_rate.vht_mcs = 9;
  info.tx_rate.width_mhz = 80;
  std::vector<Nl80211Message> stations;
  for (int i = 1; i <= 3; ++i) {
    stations.push_back(FakeNetlinkKernel::MakeStation(7, Mac(i), info));
  }
  kernel_.SetResponse(NL80211_CMD_GET_STATION,
                      FakeNetlinkKernel::Response::Replies(stations));

  Outcome outcome;
  Nl80211Message request = StationDump(7);
  ASSERT_TRUE(Send(&request, &outcome));
  loop_.RunUntilIdle();

  ASSERT_EQ(3u, outcome.replies.size());
  EXPECT_EQ(std::vector<Aux>{NetlinkManager::kDone}, outcome.aux);
  EXPECT_EQ(0, outcome.acks);
  EXPECT_EQ(0u, manager_.pending_request_count());
  for (int i = 0; i < 3; ++i) {
    const Nl80211Message& reply = outcome.replies[i];
    EXPECT_EQ(NL80211_CMD_NEW_STATION, reply.command());
    ByteString mac;
    ASSERT_TRUE(
        reply.const_attributes()->GetRawAttributeValue(NL80211_ATTR_MAC, &mac));
    EXPECT_EQ(Mac(i + 1), mac);
    AttributeListConstRefPtr station, rate;
    ASSERT_TRUE(reply.const_attributes()->ConstGetNestedAttributeList(
        NL80211_ATTR_STA_INFO, &station));
    uint64_t tx_bytes = 0;
    EXPECT_TRUE(
        station->GetU64AttributeValue(NL80211_STA_INFO_TX_BYTES64, &tx_bytes));
    EXPECT_EQ(1ull << 40, tx_bytes);
    uint8_t signal = 0;
    EXPECT_TRUE(
        station->GetU8AttributeValue(NL80211_STA_INFO_SIGNAL_AVG, &signal));
    EXPECT_EQ(200, signal);
    ASSERT_TRUE(station->ConstGetNestedAttributeList(
        NL80211_STA_INFO_TX_BITRATE, &rate));
    EXPECT_TRUE(rate->IsFlagAttributeTrue(NL80211_RATE_INFO_80_MHZ_WIDTH));
    EXPECT_FALSE(rate->IsFlagAttributeTrue(NL80211_RATE_INFO_40_MHZ_WIDTH));
  }

  // The kernel saw a dump request for the interface.
  ASSERT_EQ(1u, kernel_.requests().size());
  const Nl80211Message& seen = kernel_.requests()[0];
  EXPECT_TRUE(seen.is_dump());
  uint32_t index = 0;
  EXPECT_TRUE(seen.const_attributes()->GetU32AttributeValue(
      NL80211_ATTR_IFINDEX, &index));
  EXPECT_EQ(7u, index);
}

TEST_F(NetlinkManagerTest, EmptyDumpGivesOnlyDone) {
  kernel_.SetResponse(NL80211_CMD_GET_STATION,
                      FakeNetlinkKernel::Response::Replies({}));
  Outcome outcome;
  Nl80211Message request = StationDump(7);
  ASSERT_TRUE(Send(&request, &outcome));
  loop_.RunUntilIdle();
  EXPECT_TRUE(outcome.replies.empty());
  EXPECT_EQ(std::vector<Aux>{NetlinkManager::kDone}, outcome.aux);
}

TEST_F(NetlinkManagerTest, KernelErrorReachesErrorHandlerWithCode) {
  kernel_.SetResponse(
      NL80211_CMD_GET_STATION,
      FakeNetlinkKernel::Response::Error(ENOENT, "station not found"));
  Outcome outcome;
  Nl80211Message request(NL80211_CMD_GET_STATION);
  request.attributes()->SetU32AttributeValue(NL80211_ATTR_IFINDEX, 7);
  request.attributes()->SetRawAttributeValue(NL80211_ATTR_MAC, Mac(9));
  ASSERT_TRUE(Send(&request, &outcome));
  loop_.RunUntilIdle();
  EXPECT_TRUE(outcome.replies.empty());
  EXPECT_EQ(std::vector<Aux>{NetlinkManager::kErrorFromKernel}, outcome.aux);
  EXPECT_EQ(std::vector<uint32_t>{ENOENT}, outcome.errors);
  ASSERT_EQ(1u, outcome.error_texts.size());
  EXPECT_NE(std::string::npos, outcome.error_texts[0].find("station not found"))
      << outcome.error_texts[0];
  EXPECT_EQ(0u, manager_.pending_request_count());

  // Commands nobody scripted fail like an unsupported command.
  Outcome unsupported;
  Nl80211Message survey(NL80211_CMD_GET_SURVEY);
  ASSERT_TRUE(Send(&survey, &unsupported));
  loop_.RunUntilIdle();
  EXPECT_EQ(std::vector<uint32_t>{EOPNOTSUPP}, unsupported.errors);
}

TEST_F(NetlinkManagerTest, SingleRequestGetsReplyThenAck) {
  kernel_.SetResponse(
      NL80211_CMD_GET_REG,
      FakeNetlinkKernel::Response::Replies({FakeNetlinkKernel::MakeRegulatory(
          "US", 1,
          {{2402000, 2472000, 40000, 3000, 0},
           {5735000, 5835000, 80000, 3000, 0x800}})}));
  Outcome outcome;
  Nl80211Message request(NL80211_CMD_GET_REG);
  ASSERT_TRUE(Send(&request, &outcome));
  loop_.RunUntilIdle();
  ASSERT_EQ(1u, outcome.replies.size());
  EXPECT_EQ(1, outcome.acks);
  EXPECT_TRUE(outcome.aux.empty());
  EXPECT_EQ(0u, manager_.pending_request_count());

  std::string alpha2;
  const auto& attributes = outcome.replies[0].const_attributes();
  EXPECT_TRUE(
      attributes->GetStringAttributeValue(NL80211_ATTR_REG_ALPHA2, &alpha2));
  EXPECT_EQ("US", alpha2);
  AttributeListConstRefPtr rules;
  ASSERT_TRUE(
      attributes->ConstGetNestedAttributeList(NL80211_ATTR_REG_RULES, &rules));
  std::vector<uint32_t> ends;
  for (AttributeIdIterator it(*rules); !it.AtEnd(); it.Advance()) {
    AttributeListConstRefPtr rule;
    ASSERT_TRUE(rules->ConstGetNestedAttributeList(it.GetId(), &rule));
    uint32_t end = 0;
    EXPECT_TRUE(rule->GetU32AttributeValue(NL80211_ATTR_FREQ_RANGE_END, &end));
    ends.push_back(end);
  }
  EXPECT_EQ((std::vector<uint32_t>{2472000, 5835000}), ends);
}

TEST_F(NetlinkManagerTest, UnansweredRequestTimesOut) {
  kernel_.SetResponse(NL80211_CMD_TRIGGER_SCAN,
                      FakeNetlinkKernel::Response::NoReply());
  Outcome outcome;
  Nl80211Message request(NL80211_CMD_TRIGGER_SCAN);
  ASSERT_TRUE(Send(&request, &outcome));
  loop_.FastForwardBy(NetlinkManager::kDefaultResponseTimeout -
                      base::TimeDelta::Milliseconds(1));
  EXPECT_TRUE(outcome.aux.empty());
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(1));
  EXPECT_EQ(std::vector<Aux>{NetlinkManager::kTimeoutWaitingForResponse},
            outcome.aux);
  EXPECT_EQ(0u, manager_.pending_request_count());
  // Nothing runs twice.
  loop_.FastForwardBy(base::TimeDelta::Seconds(60));
  EXPECT_EQ(1u, outcome.aux.size());
}

TEST_F(NetlinkManagerTest, BroadcastsReachHandlersUntilRemoved) {
  ASSERT_TRUE(manager_.SubscribeToEvents("nl80211", "mlme"));
  std::vector<int> first, second;
  NetlinkMessageHandler first_handler = [&](const NetlinkMessage& message) {
    ASSERT_EQ(family_, message.message_type());
    first.push_back(static_cast<const Nl80211Message&>(message).command());
  };
  NetlinkMessageHandler second_handler = [&](const NetlinkMessage& message) {
    second.push_back(static_cast<const Nl80211Message&>(message).command());
  };
  EXPECT_TRUE(manager_.AddBroadcastHandler(first_handler));
  EXPECT_FALSE(manager_.AddBroadcastHandler(first_handler));  // same one
  EXPECT_TRUE(manager_.AddBroadcastHandler(second_handler));

  kernel_.SendBroadcast(
      "mlme", FakeNetlinkKernel::MakeStation(7, Mac(1),
                                             FakeNetlinkKernel::StationInfo()));
  // Not subscribed to "scan": never delivered.
  kernel_.SendBroadcast("scan", Nl80211Message(NL80211_CMD_NEW_SCAN_RESULTS));
  loop_.RunUntilIdle();
  EXPECT_EQ(std::vector<int>{NL80211_CMD_NEW_STATION}, first);
  EXPECT_EQ(std::vector<int>{NL80211_CMD_NEW_STATION}, second);

  NetlinkMessageHandler copy = first_handler;
  EXPECT_TRUE(manager_.RemoveBroadcastHandler(copy));
  EXPECT_FALSE(manager_.RemoveBroadcastHandler(first_handler));
  kernel_.SendBroadcast("mlme", Nl80211Message(NL80211_CMD_DEL_STATION));
  loop_.RunUntilIdle();
  EXPECT_EQ(1u, first.size());
  EXPECT_EQ(
      (std::vector<int>{NL80211_CMD_NEW_STATION, NL80211_CMD_DEL_STATION}),
      second);
}

TEST_F(NetlinkManagerTest, RequestsAreMatchedBySequenceNumber) {
  // Two dumps outstanding at once, answered by a responder that tells them
  // apart by interface.
  kernel_.SetResponder(NL80211_CMD_GET_STATION, [](const Nl80211Message& r) {
    uint32_t index = 0;
    r.const_attributes()->GetU32AttributeValue(NL80211_ATTR_IFINDEX, &index);
    std::vector<Nl80211Message> replies;
    for (uint32_t i = 0; i < index; ++i) {
      replies.push_back(FakeNetlinkKernel::MakeStation(
          index, Mac(static_cast<int>(i)), FakeNetlinkKernel::StationInfo()));
    }
    return FakeNetlinkKernel::Response::Replies(replies);
  });
  Outcome one, two;
  Nl80211Message first = StationDump(1), second = StationDump(2);
  ASSERT_TRUE(Send(&first, &one));
  ASSERT_TRUE(Send(&second, &two));
  loop_.RunUntilIdle();
  EXPECT_EQ(1u, one.replies.size());
  EXPECT_EQ(2u, two.replies.size());
  EXPECT_EQ(1u, one.aux.size());
  EXPECT_EQ(1u, two.aux.size());
}

TEST(NetlinkManagerKernelTest, MissingNl80211FamilyFailsCleanly) {
  NetlinkManager manager;
  ASSERT_TRUE(manager.Init(CreateGenericNetlinkSocket()));
  uint16_t family = manager.GetFamily(Nl80211Message::kMessageTypeString,
                                      &Nl80211Message::CreateMessage);
  if (family != NetlinkMessage::kIllegalMessageType) {
    GTEST_SKIP() << "this kernel has an nl80211 family";
  }
  EXPECT_FALSE(manager.SubscribeToEvents("nl80211", "mlme"));
  // Sending without a resolved family is refused, not crashed on.
  Nl80211Message request(NL80211_CMD_GET_STATION);
  EXPECT_FALSE(manager.SendNl80211Message(&request, nullptr, nullptr, nullptr));
  // The controller itself answers: a family that does exist resolves.
  EXPECT_NE(NetlinkMessage::kIllegalMessageType,
            manager.GetFamily("nlctrl", &ControlNetlinkMessage::CreateMessage));
}

TEST(NetlinkManagerKernelTest, StandInKernelMissingWifiFailsCleanly) {
  base::TestMessageLoop loop;
  FakeNetlinkKernel kernel;
  kernel.set_nl80211_available(false);
  NetlinkManager manager;
  ASSERT_TRUE(manager.Init(kernel.CreateSocket()));
  EXPECT_EQ(NetlinkMessage::kIllegalMessageType,
            manager.GetFamily(Nl80211Message::kMessageTypeString,
                              &Nl80211Message::CreateMessage));
}

// A stand-in kernel that goes away leaves a socket that reads 0 bytes for
// ever: the manager stops watching it instead of spinning, and what was in
// flight ends on its time-out.
TEST(NetlinkManagerKernelTest, PeerThatClosesEndsTheReading) {
  base::TestMessageLoop loop;
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds));
  NetlinkManager manager;
  ASSERT_TRUE(manager.Init(CreateSeqpacketNetlinkSocket(fds[0])));
  manager.Start();
  Nl80211Message::SetMessageType(FakeNetlinkKernel::kNl80211FamilyId);
  Nl80211Message request(NL80211_CMD_GET_STATION);
  std::vector<Aux> aux;
  ASSERT_TRUE(manager.SendNl80211Message(
      &request, nullptr, nullptr,
      [&aux](Aux type, const NetlinkMessage*) { aux.push_back(type); }));
  close(fds[1]);
  loop.FastForwardBy(NetlinkManager::kDefaultResponseTimeout);
  EXPECT_EQ(std::vector<Aux>{NetlinkManager::kTimeoutWaitingForResponse}, aux);
  EXPECT_EQ(0u, manager.pending_request_count());
  Nl80211Message::SetMessageType(NetlinkMessage::kIllegalMessageType);
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

// Error codes come negated from the kernel, and any value from a peer:
// none of them may overflow on the way in or out.
TEST(NetlinkMessageTest, ErrorCodesOfAnyValueDecodeAndEncode) {
  struct Case {
    int32_t wire;
    uint32_t error;
  };
  const Case kCases[] = {
      {0, 0}, {-22, 22}, {INT32_MIN, 0x80000000u}, {5, 0xfffffffbu}};
  NetlinkMessageFactory factory;
  for (const Case& c : kCases) {
    nlmsgerr error = {};
    error.error = c.wire;
    error.msg.nlmsg_len = NLMSG_HDRLEN;
    nlmsghdr header = {};
    header.nlmsg_len = NLMSG_HDRLEN + sizeof(error);
    header.nlmsg_type = NLMSG_ERROR;
    header.nlmsg_flags = NLM_F_CAPPED;
    ByteString packet(reinterpret_cast<unsigned char*>(&header),
                      sizeof(header));
    packet.Append(
        ByteString(reinterpret_cast<unsigned char*>(&error), sizeof(error)));
    std::unique_ptr<NetlinkMessage> message = factory.CreateMessage(packet);
    ASSERT_NE(nullptr, message) << c.wire;
    EXPECT_EQ(c.error, static_cast<ErrorAckMessage*>(message.get())->error());
    std::unique_ptr<NetlinkMessage> again =
        factory.CreateMessage(message->Encode(1));
    ASSERT_NE(nullptr, again) << c.wire;
    EXPECT_EQ(c.error, static_cast<ErrorAckMessage*>(again.get())->error());

    header.nlmsg_type = NLMSG_DONE;
    header.nlmsg_len = NLMSG_HDRLEN + sizeof(int32_t);
    ByteString done(reinterpret_cast<unsigned char*>(&header), sizeof(header));
    done.Append(ByteString(reinterpret_cast<const unsigned char*>(&c.wire),
                           sizeof(c.wire)));
    message = factory.CreateMessage(done);
    ASSERT_NE(nullptr, message) << c.wire;
    EXPECT_EQ(c.wire < 0 ? c.error : 0u,
              static_cast<DoneMessage*>(message.get())->error());
    again = factory.CreateMessage(message->Encode(2));
    ASSERT_NE(nullptr, again) << c.wire;
    EXPECT_EQ(static_cast<DoneMessage*>(message.get())->error(),
              static_cast<DoneMessage*>(again.get())->error());
  }
}

}  // namespace
}  // namespace kestro
