// rtnetlink and ARP against the real kernel, in network namespaces made for
// each test. Needs root; skipped otherwise (failed under CI).

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/kestro/arp_client.h"
#include "platform/kestro/rtnl_handler.h"
#include "platform/kestro/rtnl_listener.h"
#include "testing/privileged.h"

namespace kestro {
namespace {

std::string RunCommand(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe)) output += buffer;
  int result = pclose(pipe);
  if (status) *status = result;
  return output;
}

// Two anonymous namespaces joined by a veth pair: "va" in the first, "vb" in
// the second. The test thread runs in the first. Both vanish with the test
// process, even when it dies.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!a_->entered()) {
      AP_SKIP_WITHOUT_PRIVILEGE("No network namespace: " << a_->error());
    }
    b_ = std::make_unique<aptest::ScopedNetworkNamespace>();
    ASSERT_TRUE(b_->entered()) << b_->error();
    ASSERT_TRUE(a_->Enter());
    ASSERT_TRUE(a_->Ip({"link", "add", "va", "type", "veth", "peer", "name",
                        "vb", "netns", b_->path()}));
    va_index_ = static_cast<int>(if_nametoindex("va"));
    ASSERT_GT(va_index_, 0);
  }

  void TearDown() override {
    b_.reset();
    a_.reset();
  }

  // Runs `ip` with the words of |command| in the first namespace.
  void Must(const std::string& command) { MustIn(*a_, command); }
  void MustIn(const aptest::ScopedNetworkNamespace& ns,
              const std::string& command) {
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string word; in >> word;) words.push_back(word);
    ASSERT_TRUE(ns.Ip(words)) << "ip " << command;
  }
  std::string Show(const std::string& command) {
    return RunCommand("nsenter --net=" + a_->path() + " ip " + command);
  }

  // Runs the loop until |done| holds or five seconds pass.
  bool RunUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      loop_.RunUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::ScopedNetworkNamespace> a_;
  std::unique_ptr<aptest::ScopedNetworkNamespace> b_;
  int va_index_ = 0;
};

TEST_F(NetnsTest, AddressesBothWays) {
  RTNLHandler handler;
  handler.Start(RTMGRP_IPV4_IFADDR);
  std::vector<RTNLMessage> messages;
  RTNLListener listener(
      RTNLHandler::kRequestAddr,
      [&](const RTNLMessage& message) { messages.push_back(message); },
      &handler);

  // Added with ip: reaches the listener.
  Must("addr add 10.77.0.1/24 dev va");
  ByteString first = IPAddress("10.77.0.1").address();
  ASSERT_TRUE(RunUntil([&] {
    for (const auto& m : messages) {
      if (m.mode() == RTNLMessage::kModeAdd &&
          m.GetAttribute(IFA_ADDRESS) == first) {
        EXPECT_EQ(va_index_, m.interface_index());
        EXPECT_EQ(24, m.address_status().prefix_len);
        return true;
      }
    }
    return false;
  }));

  // Added through the handler: visible to ip.
  ByteString second = IPAddress("10.77.0.2").address();
  RTNLMessage add(RTNLMessage::kTypeAddress, RTNLMessage::kModeAdd,
                  NLM_F_CREATE | NLM_F_EXCL, 0, 0, va_index_,
                  IPAddress::kFamilyIPv4);
  RTNLMessage::AddressStatus status;
  status.prefix_len = 24;
  add.set_address_status(status);
  add.SetAttribute(IFA_LOCAL, second);
  add.SetAttribute(IFA_ADDRESS, second);
  int error = -1;
  ASSERT_TRUE(
      handler.SendMessageWithErrorHandler(&add, [&](int e) { error = e; }));
  ASSERT_TRUE(RunUntil([&] {
    for (const auto& m : messages) {
      if (m.mode() == RTNLMessage::kModeAdd &&
          m.GetAttribute(IFA_ADDRESS) == second) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(-1, error);
  EXPECT_NE(std::string::npos,
            Show("-4 addr show dev va")
                .find("10.77.0.2/24"));

  // The same address again: the kernel's refusal reaches the handler.
  RTNLMessage again(RTNLMessage::kTypeAddress, RTNLMessage::kModeAdd,
                    NLM_F_CREATE | NLM_F_EXCL, 0, 0, va_index_,
                    IPAddress::kFamilyIPv4);
  again.set_address_status(status);
  again.SetAttribute(IFA_LOCAL, second);
  ASSERT_TRUE(
      handler.SendMessageWithErrorHandler(&again, [&](int e) { error = e; }));
  ASSERT_TRUE(RunUntil([&] { return error != -1; }));
  EXPECT_EQ(EEXIST, error);
}

TEST_F(NetnsTest, NeighboursAndLinkStateArriveAsMessages) {
  RTNLHandler handler;
  handler.Start(RTMGRP_LINK | RTMGRP_NEIGH);
  std::vector<RTNLMessage> links, neighbours;
  RTNLListener link_listener(
      RTNLHandler::kRequestLink,
      [&](const RTNLMessage& message) {
        if (message.interface_index() == va_index_) links.push_back(message);
      },
      &handler);
  RTNLListener neighbour_listener(
      RTNLHandler::kRequestNeighbor,
      [&](const RTNLMessage& message) { neighbours.push_back(message); },
      &handler);

  auto saw_link = [&](bool up) {
    return RunUntil([&] {
      for (const auto& m : links) {
        if (m.mode() == RTNLMessage::kModeAdd &&
            ((m.link_status().flags & IFF_UP) != 0) == up) {
          return true;
        }
      }
      return false;
    });
  };
  Must("link set va up");
  EXPECT_TRUE(saw_link(true));
  links.clear();
  Must("link set va down");
  EXPECT_TRUE(saw_link(false));

  Must("link set va up");
  Must("addr add 10.77.0.1/24 dev va");
  Must("neigh add 10.77.0.9 lladdr 02:00:00:00:00:09 dev va nud reachable");
  ByteString ip = IPAddress("10.77.0.9").address();
  auto saw_neighbour = [&] {
    return RunUntil([&] {
      for (const auto& m : neighbours) {
        if (m.family() == IPAddress::kFamilyIPv4 &&
            m.GetAttribute(NDA_DST) == ip) {
          EXPECT_EQ(va_index_, m.interface_index());
          EXPECT_EQ("020000000009", m.GetAttribute(NDA_LLADDR).HexEncode());
          return true;
        }
      }
      return false;
    });
  };
  EXPECT_TRUE(saw_neighbour());

  // A dump brings the entry again; link and neighbour dumps queue up.
  neighbours.clear();
  links.clear();
  handler.RequestDump(RTNLHandler::kRequestLink |
                      RTNLHandler::kRequestNeighbor |
                      RTNLHandler::kRequestBridgeNeighbor);
  EXPECT_TRUE(saw_neighbour());
  EXPECT_TRUE(RunUntil([&] { return !links.empty(); }));
  EXPECT_EQ(RTNLMessage::kModeAdd, links[0].mode());
  EXPECT_EQ("va", links[0].GetInterfaceName());
}

TEST_F(NetnsTest, ArpRequestSeenOnPeerAndReplyComesBack) {
  Must("addr add 10.77.0.1/24 dev va");
  Must("link set va up");
  MustIn(*b_, "addr add 10.77.0.2/24 dev vb");
  MustIn(*b_, "link set vb up");

  // The peer's listener lives in the second namespace.
  ASSERT_TRUE(b_->Enter());
  int vb_index = static_cast<int>(if_nametoindex("vb"));
  ArpClient peer(vb_index);
  bool peer_started = peer.StartRequestListener();
  ASSERT_TRUE(a_->Enter());
  ASSERT_GT(vb_index, 0);
  ASSERT_TRUE(peer_started);

  // Our own hardware address.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct ifreq request = {};
  snprintf(request.ifr_name, sizeof(request.ifr_name), "va");
  ASSERT_EQ(0, ioctl(fd, SIOCGIFHWADDR, &request));
  close(fd);
  ByteString va_mac(
      reinterpret_cast<unsigned char*>(request.ifr_hwaddr.sa_data), 6);

  ArpClient client(va_index_);
  ASSERT_TRUE(client.StartReplyListener());

  std::vector<ArpPacket> seen_by_peer, replies;
  std::vector<ByteString> reply_senders;
  auto peer_watch = loop_.WatchFileDescriptor(
      peer.socket(), true, base::MessageLoop::kRead, [&] {
        ArpPacket packet;
        if (peer.ReceivePacket(&packet, nullptr))
          seen_by_peer.push_back(packet);
      });
  auto client_watch = loop_.WatchFileDescriptor(
      client.socket(), true, base::MessageLoop::kRead, [&] {
        ArpPacket packet;
        ByteString sender;
        if (client.ReceivePacket(&packet, &sender)) {
          replies.push_back(packet);
          reply_senders.push_back(sender);
        }
      });

  ArpPacket arp(IPAddress("10.77.0.1"), IPAddress("10.77.0.2"), va_mac,
                ByteString(6));
  ASSERT_TRUE(client.TransmitRequest(arp));
  ASSERT_TRUE(
      RunUntil([&] { return !seen_by_peer.empty() && !replies.empty(); }));
  EXPECT_EQ("10.77.0.1", seen_by_peer[0].sender_ip_address().ToString());
  EXPECT_EQ("10.77.0.2", seen_by_peer[0].target_ip_address().ToString());
  EXPECT_EQ(va_mac, seen_by_peer[0].sender_mac_address());
  EXPECT_TRUE(replies[0].IsReply());
  EXPECT_EQ("10.77.0.2", replies[0].sender_ip_address().ToString());
  EXPECT_EQ(reply_senders[0], replies[0].sender_mac_address());
  EXPECT_NE(va_mac, replies[0].sender_mac_address());
  loop_.CancelWatch(peer_watch);
  loop_.CancelWatch(client_watch);
}

}  // namespace
}  // namespace kestro
