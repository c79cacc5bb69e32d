#include "ap-daemons/common/nl80211_station.h"

#include <linux/nl80211.h>
#include <string.h>

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

bool ReadStationFlags(const kestro::AttributeList& station_information,
                      struct nl80211_sta_flag_update* flags) {
  kestro::ByteString raw;
  if (!station_information.GetRawAttributeValue(NL80211_STA_INFO_STA_FLAGS,
                                                &raw) ||
      raw.GetLength() != sizeof(*flags)) {
    return false;
  }
  memcpy(flags, raw.GetConstData(), sizeof(*flags));
  return true;
}

kestro::AttributeListConstRefPtr RateRecord(
    const kestro::AttributeList& station_information, int id) {
  kestro::AttributeListConstRefPtr rate;
  if (station_information.ConstGetNestedAttributeList(id, &rate)) return rate;
  static const auto* const kNoRate =
      new kestro::AttributeListConstRefPtr(new kestro::AttributeList);
  return *kNoRate;
}

}  // namespace

Nl80211Station::Nl80211Station(const kestro::Nl80211Message* message)
    : message_(message) {
  CHECK(message_->const_attributes()->ConstGetNestedAttributeList(
      NL80211_ATTR_STA_INFO, &station_information_));
  // Drivers leave the rate records out for stations that have not sent or
  // received a data frame yet: their rates read as the getters' defaults.
  tx_rate_information_ =
      RateRecord(*station_information_, NL80211_STA_INFO_TX_BITRATE);
  rx_rate_information_ =
      RateRecord(*station_information_, NL80211_STA_INFO_RX_BITRATE);
  struct nl80211_sta_flag_update flags;
  CHECK(ReadStationFlags(*station_information_, &flags));
  station_flags_.mask = flags.mask;
  station_flags_.set = flags.set;
}

Nl80211Station::~Nl80211Station() = default;

// static
bool Nl80211Station::IsUsable(const kestro::Nl80211Message& message,
                              std::string* missing) {
  auto fail = [missing](const char* name) {
    if (missing) *missing = name;
    return false;
  };
  const kestro::AttributeListConstRefPtr attributes =
      message.const_attributes();
  kestro::ByteString mac;
  if (!attributes->GetRawAttributeValue(NL80211_ATTR_MAC, &mac) ||
      mac.GetLength() != kMacAddressLength) {
    return fail("NL80211_ATTR_MAC");
  }
  uint32_t index;
  if (!attributes->GetU32AttributeValue(NL80211_ATTR_IFINDEX, &index)) {
    return fail("NL80211_ATTR_IFINDEX");
  }
  kestro::AttributeListConstRefPtr station;
  if (!attributes->ConstGetNestedAttributeList(NL80211_ATTR_STA_INFO,
                                               &station)) {
    return fail("NL80211_ATTR_STA_INFO");
  }
  uint64_t bytes;
  if (!station->GetU64AttributeValue(NL80211_STA_INFO_TX_BYTES64, &bytes)) {
    return fail("NL80211_STA_INFO_TX_BYTES64");
  }
  if (!station->GetU64AttributeValue(NL80211_STA_INFO_RX_BYTES64, &bytes)) {
    return fail("NL80211_STA_INFO_RX_BYTES64");
  }
  struct nl80211_sta_flag_update flags;
  if (!ReadStationFlags(*station, &flags)) {
    return fail("NL80211_STA_INFO_STA_FLAGS");
  }
  return true;
}

MacAddress Nl80211Station::GetMacAddress() const {
  kestro::ByteString mac;
  CHECK(message_->const_attributes()->GetRawAttributeValue(NL80211_ATTR_MAC,
                                                           &mac));
  return MacAddress(mac);
}

uint32_t Nl80211Station::GetInterfaceIndex() const {
  uint32_t index = 0;
  CHECK(message_->const_attributes()->GetU32AttributeValue(NL80211_ATTR_IFINDEX,
                                                           &index));
  return index;
}

uint64_t Nl80211Station::GetTxBytes() const {
  uint64_t bytes = 0;
  CHECK(station_information_->GetU64AttributeValue(NL80211_STA_INFO_TX_BYTES64,
                                                   &bytes));
  return bytes;
}

uint64_t Nl80211Station::GetRxBytes() const {
  uint64_t bytes = 0;
  CHECK(station_information_->GetU64AttributeValue(NL80211_STA_INFO_RX_BYTES64,
                                                   &bytes));
  return bytes;
}

uint32_t Nl80211Station::GetStationU32(int id) const {
  uint32_t value = 0;
  if (!station_information_->GetU32AttributeValue(id, &value)) return 0;
  return value;
}

uint32_t Nl80211Station::GetInactiveTime() const {
  return GetStationU32(NL80211_STA_INFO_INACTIVE_TIME);
}

uint32_t Nl80211Station::GetConnectedTime() const {
  return GetStationU32(NL80211_STA_INFO_CONNECTED_TIME);
}

uint32_t Nl80211Station::GetRxPackets() const {
  return GetStationU32(NL80211_STA_INFO_RX_PACKETS);
}

uint32_t Nl80211Station::GetTxPackets() const {
  return GetStationU32(NL80211_STA_INFO_TX_PACKETS);
}

uint32_t Nl80211Station::GetTxFailed() const {
  return GetStationU32(NL80211_STA_INFO_TX_FAILED);
}

uint8_t Nl80211Station::GetSignal() const {
  uint8_t value = 0;
  if (!station_information_->GetU8AttributeValue(NL80211_STA_INFO_SIGNAL,
                                                 &value)) {
    return 0;
  }
  return value;
}

uint8_t Nl80211Station::GetSignalAverage() const {
  uint8_t value = 0;
  if (!station_information_->GetU8AttributeValue(NL80211_STA_INFO_SIGNAL_AVG,
                                                 &value)) {
    return 0;
  }
  return value;
}

uint16_t Nl80211Station::GetPeerLinkId() const {
  uint16_t value = 0;
  if (!station_information_->GetU16AttributeValue(NL80211_STA_INFO_LLID,
                                                  &value)) {
    return 0;
  }
  return value;
}

// static
uint32_t Nl80211Station::GetBitrate(const kestro::AttributeList& rate) {
  // The 32-bit rate only: the 16-bit one overflows on fast links.
  uint32_t bitrate = 0;
  if (!rate.GetU32AttributeValue(NL80211_RATE_INFO_BITRATE32, &bitrate)) {
    return 0;
  }
  return bitrate * 100;
}

// static
uint8_t Nl80211Station::GetMcs(const kestro::AttributeList& rate) {
  uint8_t ht_mcs = 0, vht_mcs = 0;
  if (!rate.GetU8AttributeValue(NL80211_RATE_INFO_MCS, &ht_mcs)) ht_mcs = 0;
  if (!rate.GetU8AttributeValue(NL80211_RATE_INFO_VHT_MCS, &vht_mcs)) {
    vht_mcs = 0;
  }
  return static_cast<uint8_t>(ht_mcs + vht_mcs);
}

// static
std::string Nl80211Station::GetRateType(const kestro::AttributeList& rate) {
  uint8_t ht_mcs = 0;
  if (rate.GetU8AttributeValue(NL80211_RATE_INFO_MCS, &ht_mcs) && ht_mcs != 0) {
    return "HT";
  }
  return "VHT";
}

// static
uint32_t Nl80211Station::GetBandwidth(const kestro::AttributeList& rate) {
  static const struct {
    int flag;
    uint32_t mhz;
  } kWidths[] = {
      {NL80211_RATE_INFO_5_MHZ_WIDTH, 5},
      {NL80211_RATE_INFO_10_MHZ_WIDTH, 10},
      {NL80211_RATE_INFO_40_MHZ_WIDTH, 40},
      {NL80211_RATE_INFO_80_MHZ_WIDTH, 80},
      {NL80211_RATE_INFO_160_MHZ_WIDTH, 160},
  };
  for (const auto& width : kWidths) {
    if (rate.IsFlagAttributeTrue(width.flag)) return width.mhz;
  }
  return 20;
}

// static
std::string Nl80211Station::GetGuardInterval(
    const kestro::AttributeList& rate) {
  return rate.IsFlagAttributeTrue(NL80211_RATE_INFO_SHORT_GI) ? "short"
                                                              : "long";
}

// static
uint8_t Nl80211Station::GetNss(const kestro::AttributeList& rate) {
  uint8_t nss = 0;
  if (!rate.GetU8AttributeValue(NL80211_RATE_INFO_VHT_NSS, &nss)) return 0;
  return nss;
}

uint32_t Nl80211Station::GetTxBitrate() const {
  return GetBitrate(*tx_rate_information_);
}
uint32_t Nl80211Station::GetRxBitrate() const {
  return GetBitrate(*rx_rate_information_);
}
uint8_t Nl80211Station::GetTxMcs() const {
  return GetMcs(*tx_rate_information_);
}
uint8_t Nl80211Station::GetRxMcs() const {
  return GetMcs(*rx_rate_information_);
}
std::string Nl80211Station::GetTxRateType() const {
  return GetRateType(*tx_rate_information_);
}
std::string Nl80211Station::GetRxRateType() const {
  return GetRateType(*rx_rate_information_);
}
uint32_t Nl80211Station::GetTxBandwidth() const {
  return GetBandwidth(*tx_rate_information_);
}
uint32_t Nl80211Station::GetRxBandwidth() const {
  return GetBandwidth(*rx_rate_information_);
}
std::string Nl80211Station::GetTxGuardInterval() const {
  return GetGuardInterval(*tx_rate_information_);
}
std::string Nl80211Station::GetRxGuardInterval() const {
  return GetGuardInterval(*rx_rate_information_);
}
uint8_t Nl80211Station::GetTxNss() const {
  return GetNss(*tx_rate_information_);
}
uint8_t Nl80211Station::GetRxNss() const {
  return GetNss(*rx_rate_information_);
}

bool Nl80211Station::IsFlagSet(int flag) const {
  // The set word alone: the kernel reports every flag it knows in it.
  return (station_flags_.set & (1u << flag)) != 0;
}

bool Nl80211Station::IsAuthorized() const {
  return IsFlagSet(NL80211_STA_FLAG_AUTHORIZED);
}
bool Nl80211Station::IsShortPreamble() const {
  return IsFlagSet(NL80211_STA_FLAG_SHORT_PREAMBLE);
}
bool Nl80211Station::IsWme() const { return IsFlagSet(NL80211_STA_FLAG_WME); }
bool Nl80211Station::IsMfp() const { return IsFlagSet(NL80211_STA_FLAG_MFP); }
bool Nl80211Station::IsTdlsPeer() const {
  return IsFlagSet(NL80211_STA_FLAG_TDLS_PEER);
}

}  // namespace ap
}  // namespace quorvane
