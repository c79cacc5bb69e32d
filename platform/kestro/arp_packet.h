#ifndef PLATFORM_KESTRO_ARP_PACKET_H_
#define PLATFORM_KESTRO_ARP_PACKET_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/kestro/byte_string.h"
#include "platform/kestro/ip_address.h"

namespace kestro {

// The length of an Ethernet hardware address in bytes.
constexpr size_t kMacLength = 6;

// An Ethernet/IPv4 ARP packet as it travels after the link-layer header.
class ArpPacket {
 public:
  static constexpr uint16_t kOperationRequest = 1;
  static constexpr uint16_t kOperationReply = 2;
  static constexpr size_t kLength = 28;

  ArpPacket() = default;
  // A request from |sender_ip|/|sender_mac| for |target_ip|; the target
  // hardware address is usually all zeros.
  ArpPacket(const IPAddress& sender_ip, const IPAddress& target_ip,
            const ByteString& sender_mac, const ByteString& target_mac);

  // False for anything but an Ethernet/IPv4 request or reply of full length.
  bool Parse(const ByteString& packet);
  // False when an address is not a 4-byte IPv4 address or a 6-byte MAC.
  bool Format(ByteString* packet) const;

  uint16_t operation() const { return operation_; }
  void set_operation(uint16_t operation) { operation_ = operation; }
  bool IsReply() const { return operation_ == kOperationReply; }
  const IPAddress& sender_ip_address() const { return sender_ip_; }
  const IPAddress& target_ip_address() const { return target_ip_; }
  const ByteString& sender_mac_address() const { return sender_mac_; }
  const ByteString& target_mac_address() const { return target_mac_; }

 private:
  uint16_t operation_ = kOperationRequest;
  IPAddress sender_ip_{IPAddress::kFamilyIPv4};
  IPAddress target_ip_{IPAddress::kFamilyIPv4};
  ByteString sender_mac_;
  ByteString target_mac_;
};

}  // namespace kestro

#endif  // PLATFORM_KESTRO_ARP_PACKET_H_
