#include "platform/kestro/rtnl_message.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/base/test_message_loop.h"
#include "platform/kestro/mock_sockets.h"
#include "platform/kestro/rtnl_handler.h"

namespace kestro {
namespace {

TEST(RTNLMessageTest, AddressRequestLayoutAndRoundTrip) {
  RTNLMessage message(RTNLMessage::kTypeAddress, RTNLMessage::kModeAdd,
                      NLM_F_REQUEST | NLM_F_REPLACE | NLM_F_CREATE, 9, 0, 3,
                      IPAddress::kFamilyIPv4);
  RTNLMessage::AddressStatus status;
  status.prefix_len = 24;
  message.set_address_status(status);
  message.SetAttribute(IFA_LOCAL, IPAddress("192.168.86.1").address());
  ByteString bytes = message.Encode();
  // nlmsghdr: length 32, RTM_NEWADDR (20), flags 0x501, seq 9, pid 0;
  // ifaddrmsg: AF_INET, /24, flags 0, scope 0, index 3; IFA_LOCAL.
  EXPECT_EQ(
      "20000000"
      "1400"
      "0105"
      "09000000"
      "00000000"
      "02180000"
      "03000000"
      "08000200"
      "C0A85601",
      bytes.HexEncode());

  RTNLMessage decoded;
  ASSERT_TRUE(decoded.Decode(bytes));
  EXPECT_EQ(RTNLMessage::kTypeAddress, decoded.type());
  EXPECT_EQ(RTNLMessage::kModeAdd, decoded.mode());
  EXPECT_EQ(3, decoded.interface_index());
  EXPECT_EQ(24, decoded.address_status().prefix_len);
  EXPECT_EQ(IPAddress("192.168.86.1").address(),
            decoded.GetAttribute(IFA_LOCAL));
  EXPECT_EQ(bytes, decoded.Encode());
}

TEST(RTNLMessageTest, KeepsFullAttributeTypeAndRejectsBadLengths) {
  RTNLMessage link(RTNLMessage::kTypeLink, RTNLMessage::kModeAdd, 0, 0, 0, 4,
                   AF_BRIDGE);
  link.SetAttribute(IFLA_PROTINFO | NLA_F_NESTED,
                    ByteString::CreateFromHexString("0500010003000000"));
  link.SetAttribute(IFLA_IFNAME, ByteString(std::string("lan0"), true));
  ByteString bytes = link.Encode();
  RTNLMessage decoded;
  ASSERT_TRUE(decoded.Decode(bytes));
  EXPECT_TRUE(decoded.HasAttribute(0x800C));
  EXPECT_FALSE(decoded.HasAttribute(IFLA_PROTINFO));
  EXPECT_EQ("lan0", decoded.GetInterfaceName());
  EXPECT_EQ(AF_BRIDGE, decoded.family());

  // An attribute length running past the message end.
  ByteString broken = bytes;
  broken.GetData()[NLMSG_HDRLEN + sizeof(struct ifinfomsg)] = 0xff;
  EXPECT_FALSE(RTNLMessage().Decode(broken));
  // A truncated message and a foreign message type.
  EXPECT_FALSE(RTNLMessage().Decode(bytes.GetSubstring(0, 20)));
  ByteString foreign = bytes;
  foreign.GetData()[4] = NLMSG_DONE;
  foreign.GetData()[5] = 0;
  EXPECT_FALSE(RTNLMessage().Decode(foreign));
}

TEST(RTNLMessageTest, NeighbourMessageFields) {
  RTNLMessage neighbour(RTNLMessage::kTypeNeighbor, RTNLMessage::kModeDelete, 0,
                        0, 0, 5, IPAddress::kFamilyIPv4);
  RTNLMessage::NeighborStatus status;
  status.state = NUD_REACHABLE;
  status.flags = NTF_SELF;
  neighbour.set_neighbor_status(status);
  neighbour.SetAttribute(NDA_DST, IPAddress("10.0.0.7").address());
  neighbour.SetAttribute(NDA_LLADDR,
                         ByteString::CreateFromHexString("AABBCCDDEEFF"));
  RTNLMessage decoded;
  ASSERT_TRUE(decoded.Decode(neighbour.Encode()));
  EXPECT_EQ(RTNLMessage::kTypeNeighbor, decoded.type());
  EXPECT_EQ(RTNLMessage::kModeDelete, decoded.mode());
  EXPECT_EQ(NUD_REACHABLE, decoded.neighbor_status().state);
  EXPECT_EQ(NTF_SELF, decoded.neighbor_status().flags);
  EXPECT_EQ("AABBCCDDEEFF", decoded.GetAttribute(NDA_LLADDR).HexEncode());
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;

// The kernel's side of the handler's socket is the other end of a datagram
// socket pair; the errors it sends reach the request's error handler
// whatever their value.
TEST(RTNLHandlerTest, ErrorsOfAnyValueReachTheRequest) {
  base::TestMessageLoop loop;
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds));
  auto sockets = std::make_unique<NiceMock<MockSockets>>();
  ON_CALL(*sockets, Socket(_, _, _)).WillByDefault(Return(fds[0]));
  ON_CALL(*sockets, SendTo(_, _, _, _, _, _))
      .WillByDefault(
          Invoke([](int, const void*, size_t length, int, const sockaddr*,
                    socklen_t) { return static_cast<ssize_t>(length); }));
  ON_CALL(*sockets, RecvFrom(_, _, _, _, _, _))
      .WillByDefault(
          Invoke([](int fd, void* buffer, size_t length, int flags, sockaddr*,
                    socklen_t*) { return recv(fd, buffer, length, flags); }));
  ON_CALL(*sockets, Error()).WillByDefault(Invoke([] { return errno; }));
  ON_CALL(*sockets, Close(_)).WillByDefault(Invoke(close));
  RTNLHandler handler;
  handler.set_sockets_for_testing(std::move(sockets));
  handler.Start(0);

  const int32_t kSent[] = {-EPERM, INT32_MIN, 7};
  const int kReceived[] = {EPERM, INT32_MIN, -7};
  for (size_t i = 0; i < std::size(kSent); ++i) {
    RTNLMessage request(RTNLMessage::kTypeLink, RTNLMessage::kModeGet, 0, 0, 0,
                        1, IPAddress::kFamilyUnknown);
    std::vector<int> errors;
    uint32_t seq = 0;
    ASSERT_TRUE(handler.SendMessageWithErrorHandler(
        &request, [&errors](int error) { errors.push_back(error); }, &seq));
    struct {
      nlmsghdr header;
      nlmsgerr error;
    } answer = {};
    answer.header.nlmsg_len = sizeof(answer);
    answer.header.nlmsg_type = NLMSG_ERROR;
    answer.header.nlmsg_seq = seq;
    answer.error.error = kSent[i];
    ASSERT_EQ(static_cast<ssize_t>(sizeof(answer)),
              send(fds[1], &answer, sizeof(answer), 0));
    loop.RunUntilIdle();
    EXPECT_EQ(errors, std::vector<int>{kReceived[i]}) << kSent[i];
  }
  handler.Stop();
  close(fds[1]);
}

}  // namespace
}  // namespace kestro
