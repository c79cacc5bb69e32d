#include "ap-daemons/common/ip_address_manager.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>

#include "platform/base/logging.h"
#include "platform/kestro/byte_string.h"
#include "platform/kestro/rtnl_handler.h"
#include "platform/kestro/rtnl_listener.h"
#include "platform/kestro/rtnl_message.h"

namespace quorvane {
namespace ap {

namespace {

bool SameAddress(const kestro::IPAddress& a, const kestro::IPAddress& b) {
  return a.family() == b.family() && a.address().Equals(b.address()) &&
         a.prefix() == b.prefix();
}

}  // namespace

IpAddressManager::IpAddressManager(
    const std::vector<std::string>& interface_names,
    kestro::RTNLHandler* rtnl_handler)
    : rtnl_handler_(rtnl_handler ? rtnl_handler
                                 : kestro::RTNLHandler::GetInstance()) {
  rtnl_handler_->Start(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
  // The link follower before the address listener: an interface made anew
  // is known by its index before its first address message is heard.
  links_ = std::make_unique<LinkIndexes>(
      interface_names,
      [this](const std::string& name, int old_index, int index) {
        OnIndexChanged(name, old_index, index);
      },
      rtnl_handler_);
  for (const auto& [name, index] : links_->indexes()) {
    if (index == 0) {
      LOG(WARNING) << "No index found for interface " << name;
      continue;
    }
    addresses_.emplace(index, std::vector<AddressRecord>());
  }
  listener_ = std::make_unique<kestro::RTNLListener>(
      kestro::RTNLHandler::kRequestAddr,
      [this](const kestro::RTNLMessage& message) {
        OnAddressMessage(message);
      },
      rtnl_handler_);
  rtnl_handler_->RequestDump(kestro::RTNLHandler::kRequestAddr);
}

IpAddressManager::~IpAddressManager() = default;

void IpAddressManager::OnIndexChanged(const std::string& name, int old_index,
                                      int index) {
  if (old_index != 0) addresses_.erase(old_index);
  if (index != 0) {
    LOG(INFO) << "Following the addresses of " << name << " at index " << index;
    addresses_.emplace(index, std::vector<AddressRecord>());
    // An interface renamed into the set already has its addresses.
    rtnl_handler_->RequestDump(kestro::RTNLHandler::kRequestAddr);
  }
}

void IpAddressManager::OnAddressMessage(const kestro::RTNLMessage& message) {
  auto entry = addresses_.find(message.interface_index());
  if (entry == addresses_.end() ||
      message.type() != kestro::RTNLMessage::kTypeAddress) {
    return;
  }
  kestro::ByteString bytes = message.GetAttribute(IFA_ADDRESS);
  if (bytes.IsEmpty()) {
    LOG(WARNING) << "IFA_ADDRESS not available";
    return;
  }
  uint32_t flags = message.address_status().flags;
  if (message.HasAttribute(IFA_FLAGS)) {
    uint32_t extended = 0;
    if (message.GetAttribute(IFA_FLAGS).ConvertToCPUUInt32(&extended)) {
      flags = extended;
    }
  }
  AddressRecord record{kestro::IPAddress(message.family(), bytes,
                                         message.address_status().prefix_len),
                       flags};
  std::vector<AddressRecord>& records = entry->second;
  switch (message.mode()) {
    case kestro::RTNLMessage::kModeAdd:
    case kestro::RTNLMessage::kModeGet:
      for (AddressRecord& existing : records) {
        if (SameAddress(existing.address, record.address)) {
          existing = record;
          return;
        }
      }
      records.push_back(record);
      return;
    case kestro::RTNLMessage::kModeDelete:
      for (auto it = records.begin(); it != records.end(); ++it) {
        if (SameAddress(it->address, record.address)) {
          records.erase(it);
          return;
        }
      }
      return;
    default:
      return;
  }
}

bool IpAddressManager::IsLocalAddress(const std::string& text) const {
  kestro::IPAddress parsed(text);
  if (!parsed.IsValid()) {
    LOG(WARNING) << "Invalid IP address: " << text;
    return false;
  }
  for (const auto& [index, records] : addresses_) {
    for (const AddressRecord& record : records) {
      if (record.address.family() == parsed.family() &&
          record.address.address().Equals(parsed.address())) {
        return true;
      }
    }
  }
  return false;
}

std::vector<AddressRecord> IpAddressManager::GetAddresses(
    const std::string& interface) const {
  int index = static_cast<int>(if_nametoindex(interface.c_str()));
  if (index == 0) {
    LOG(ERROR) << "Unable to find index for interface: " << interface;
    return {};
  }
  auto entry = addresses_.find(index);
  if (entry == addresses_.end()) return {};
  return entry->second;
}

void IpAddressManager::AddAddress(const std::string& interface,
                                  const kestro::IPAddress& address,
                                  uint32_t preferred_lifetime,
                                  uint32_t valid_lifetime) {
  int index = static_cast<int>(if_nametoindex(interface.c_str()));
  if (index == 0) {
    LOG(ERROR) << "Unable to find interface index: " << interface;
    return;
  }
  kestro::RTNLMessage message(
      kestro::RTNLMessage::kTypeAddress, kestro::RTNLMessage::kModeAdd,
      NLM_F_REQUEST | NLM_F_REPLACE | NLM_F_CREATE, 0, 0, index,
      address.family());
  kestro::RTNLMessage::AddressStatus status;
  status.prefix_len = static_cast<unsigned char>(address.prefix());
  message.set_address_status(status);
  message.SetAttribute(IFA_LOCAL, address.address());
  if (preferred_lifetime != kInfiniteLifetime ||
      valid_lifetime != kInfiniteLifetime) {
    struct ifa_cacheinfo cache_info = {};
    cache_info.ifa_prefered = preferred_lifetime;
    cache_info.ifa_valid = valid_lifetime;
    message.SetAttribute(
        IFA_CACHEINFO,
        kestro::ByteString(reinterpret_cast<const unsigned char*>(&cache_info),
                           sizeof(cache_info)));
  }
  if (!rtnl_handler_->SendMessage(&message)) {
    LOG(WARNING) << "Failed to send add address message";
  }
}

void IpAddressManager::DeleteAddress(const std::string& interface,
                                     const kestro::IPAddress& address) {
  int index = static_cast<int>(if_nametoindex(interface.c_str()));
  if (index == 0) {
    LOG(ERROR) << "Unable to find interface index: " << interface;
    return;
  }
  kestro::RTNLMessage message(
      kestro::RTNLMessage::kTypeAddress, kestro::RTNLMessage::kModeDelete,
      NLM_F_REQUEST, 0, 0, index, address.family());
  kestro::RTNLMessage::AddressStatus status;
  status.prefix_len = static_cast<unsigned char>(address.prefix());
  message.set_address_status(status);
  message.SetAttribute(IFA_LOCAL, address.address());
  if (!rtnl_handler_->SendMessage(&message)) {
    LOG(WARNING) << "Failed to delete address";
  }
}

}  // namespace ap
}  // namespace quorvane
