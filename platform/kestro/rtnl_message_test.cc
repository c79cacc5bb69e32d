#include "platform/kestro/rtnl_message.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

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
