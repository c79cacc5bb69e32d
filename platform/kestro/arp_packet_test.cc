#include "platform/kestro/arp_packet.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

TEST(ArpPacketTest, FormatsAndParsesRequests) {
  ArpPacket request(IPAddress("10.0.0.1"), IPAddress("10.0.0.2"),
                    ByteString::CreateFromHexString("020000000001"),
                    ByteString(6));
  ByteString bytes;
  ASSERT_TRUE(request.Format(&bytes));
  EXPECT_EQ(
      "0001"
      "0800"
      "06"
      "04"
      "0001"
      "020000000001"
      "0A000001"
      "000000000000"
      "0A000002",
      bytes.HexEncode());

  ArpPacket parsed;
  ASSERT_TRUE(parsed.Parse(bytes));
  EXPECT_FALSE(parsed.IsReply());
  EXPECT_EQ("10.0.0.1", parsed.sender_ip_address().ToString());
  EXPECT_EQ("10.0.0.2", parsed.target_ip_address().ToString());
  EXPECT_EQ("020000000001", parsed.sender_mac_address().HexEncode());

  // A reply parses too; Ethernet padding after the packet is ignored.
  bytes.GetData()[7] = 2;
  bytes.Append(ByteString(18));
  ASSERT_TRUE(parsed.Parse(bytes));
  EXPECT_TRUE(parsed.IsReply());
}

TEST(ArpPacketTest, RejectsWhatIsNotEthernetIPv4Arp) {
  ArpPacket request(IPAddress("10.0.0.1"), IPAddress("10.0.0.2"),
                    ByteString::CreateFromHexString("020000000001"),
                    ByteString(6));
  ByteString good;
  ASSERT_TRUE(request.Format(&good));
  struct Case {
    const char* what;
    size_t offset;
    unsigned char value;
  } cases[] = {{"hardware type", 1, 6},
               {"protocol", 2, 0x86},
               {"hardware length", 4, 8},
               {"operation", 7, 3}};
  for (const auto& c : cases) {
    ByteString bad = good;
    bad.GetData()[c.offset] = c.value;
    EXPECT_FALSE(ArpPacket().Parse(bad)) << c.what;
  }
  EXPECT_FALSE(ArpPacket().Parse(good.GetSubstring(0, 27)));

  ByteString out;
  EXPECT_FALSE(ArpPacket(IPAddress("::1"), IPAddress("10.0.0.2"), ByteString(6),
                         ByteString(6))
                   .Format(&out));
  EXPECT_FALSE(ArpPacket(IPAddress("10.0.0.1"), IPAddress("10.0.0.2"),
                         ByteString(5), ByteString(6))
                   .Format(&out));
}

}  // namespace
}  // namespace kestro
