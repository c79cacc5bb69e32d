#include "ap-daemons/reflector/bridge_subnet.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

#include "ap/common/network_interfaces.h"
#include "platform/kestro/ip_address.h"

namespace quorvane {
namespace ap {

namespace {

constexpr int64_t kRereadMilliseconds = 1000;

}  // namespace

BridgeSubnet::BridgeSubnet(std::string interface,
                           const NetworkInterfaces* interfaces,
                           base::Clock* clock)
    : interface_(std::move(interface)),
      interfaces_(interfaces),
      clock_(clock) {}

bool BridgeSubnet::Contains(const in_addr& address) {
  const base::TimeTicks now = clock_->NowTicks();
  if (!read_ ||
      now - read_at_ >= base::TimeDelta::Milliseconds(kRereadMilliseconds)) {
    read_ = true;
    read_at_ = now;
    Read();
  }
  return has_address_ && (ntohl(address.s_addr) & mask_) == network_;
}

void BridgeSubnet::Read() {
  has_address_ = false;
  kestro::IPAddress own;
  if (!interfaces_->GetAddress(interface_, &own) ||
      own.family() != kestro::IPAddress::kFamilyIPv4 ||
      own.address().GetLength() != sizeof(in_addr) || own.prefix() > 32) {
    return;
  }
  uint32_t raw = 0;
  memcpy(&raw, own.address().GetConstData(), sizeof(raw));
  mask_ = own.prefix() == 0 ? 0 : ~uint32_t{0} << (32 - own.prefix());
  network_ = ntohl(raw) & mask_;
  has_address_ = true;
}

}  // namespace ap
}  // namespace quorvane
