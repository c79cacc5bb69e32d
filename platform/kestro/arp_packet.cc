#include "platform/kestro/arp_packet.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <netinet/if_ether.h>
#include <string.h>

namespace kestro {

namespace {
constexpr size_t kIPv4Length = 4;
}  // namespace

ArpPacket::ArpPacket(const IPAddress& sender_ip, const IPAddress& target_ip,
                     const ByteString& sender_mac, const ByteString& target_mac)
    : sender_ip_(sender_ip),
      target_ip_(target_ip),
      sender_mac_(sender_mac),
      target_mac_(target_mac) {}

bool ArpPacket::Parse(const ByteString& packet) {
  if (packet.GetLength() < kLength) return false;
  const unsigned char* data = packet.GetConstData();
  struct arphdr header;
  memcpy(&header, data, sizeof(header));
  if (ntohs(header.ar_hrd) != ARPHRD_ETHER ||
      ntohs(header.ar_pro) != ETHERTYPE_IP || header.ar_hln != kMacLength ||
      header.ar_pln != kIPv4Length) {
    return false;
  }
  uint16_t operation = ntohs(header.ar_op);
  if (operation != kOperationRequest && operation != kOperationReply) {
    return false;
  }
  operation_ = operation;
  size_t offset = sizeof(header);
  sender_mac_ = ByteString(data + offset, kMacLength);
  offset += kMacLength;
  sender_ip_ =
      IPAddress(IPAddress::kFamilyIPv4, ByteString(data + offset, kIPv4Length));
  offset += kIPv4Length;
  target_mac_ = ByteString(data + offset, kMacLength);
  offset += kMacLength;
  target_ip_ =
      IPAddress(IPAddress::kFamilyIPv4, ByteString(data + offset, kIPv4Length));
  return true;
}

bool ArpPacket::Format(ByteString* packet) const {
  if (sender_ip_.family() != IPAddress::kFamilyIPv4 || !sender_ip_.IsValid() ||
      target_ip_.family() != IPAddress::kFamilyIPv4 || !target_ip_.IsValid() ||
      sender_mac_.GetLength() != kMacLength ||
      target_mac_.GetLength() != kMacLength) {
    return false;
  }
  struct arphdr header;
  header.ar_hrd = htons(ARPHRD_ETHER);
  header.ar_pro = htons(ETHERTYPE_IP);
  header.ar_hln = kMacLength;
  header.ar_pln = kIPv4Length;
  header.ar_op = htons(operation_);
  ByteString result(reinterpret_cast<unsigned char*>(&header), sizeof(header));
  result.Append(sender_mac_);
  result.Append(sender_ip_.address());
  result.Append(target_mac_);
  result.Append(target_ip_.address());
  *packet = result;
  return true;
}

}  // namespace kestro
