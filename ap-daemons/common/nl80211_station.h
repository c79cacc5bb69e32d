#ifndef AP_DAEMONS_COMMON_NL80211_STATION_H_
#define AP_DAEMONS_COMMON_NL80211_STATION_H_

#include <stdint.h>

#include <string>

#include "ap/common/mac_address.h"
#include "platform/kestro/netlink_attribute.h"
#include "platform/kestro/nl80211_message.h"

namespace quorvane {
namespace ap {

// Read-only view of one station of an nl80211 GET_STATION reply or dump.
// It refers to the reply message, which lives only as long as the callback
// that receives the view: copy what you keep.
class Nl80211Station {
 public:
  // |message| must satisfy IsUsable.
  explicit Nl80211Station(const kestro::Nl80211Message* message);
  Nl80211Station(const Nl80211Station&) = delete;
  Nl80211Station& operator=(const Nl80211Station&) = delete;
  virtual ~Nl80211Station();

  // Whether |message| holds everything the accessors rely on: the address,
  // the interface index, the station information with both byte counters
  // and the station flags. The rate records are optional. |missing| (optional)
  // names the first attribute that is absent or malformed.
  static bool IsUsable(const kestro::Nl80211Message& message,
                       std::string* missing);

  virtual MacAddress GetMacAddress() const;
  uint32_t GetInterfaceIndex() const;
  virtual uint64_t GetTxBytes() const;
  virtual uint64_t GetRxBytes() const;

  // Accessors of optional attributes give 0 when the kernel left them out.
  uint32_t GetInactiveTime() const;   // ms
  uint32_t GetConnectedTime() const;  // s
  uint32_t GetRxPackets() const;
  uint32_t GetTxPackets() const;
  uint32_t GetTxFailed() const;
  // The attribute's byte as the kernel sent it: nl80211 means a signed dBm
  // value, so -56 dBm reads 200.
  uint8_t GetSignal() const;
  uint8_t GetSignalAverage() const;
  uint16_t GetPeerLinkId() const;

  // kbit/s.
  uint32_t GetTxBitrate() const;
  uint32_t GetRxBitrate() const;
  // HT MCS plus VHT MCS, modulo 256.
  uint8_t GetTxMcs() const;
  uint8_t GetRxMcs() const;
  // "HT" for a non-zero HT MCS, "VHT" otherwise (legacy rates included).
  std::string GetTxRateType() const;
  std::string GetRxRateType() const;
  // MHz: 5, 10, 20, 40, 80 or 160.
  uint32_t GetTxBandwidth() const;
  uint32_t GetRxBandwidth() const;
  // "short" or "long".
  std::string GetTxGuardInterval() const;
  std::string GetRxGuardInterval() const;
  uint8_t GetTxNss() const;
  uint8_t GetRxNss() const;

  // Bits of the set word of the station flags.
  bool IsAuthorized() const;
  bool IsShortPreamble() const;
  bool IsWme() const;
  bool IsMfp() const;
  bool IsTdlsPeer() const;

 private:
  uint32_t GetStationU32(int id) const;
  bool IsFlagSet(int flag) const;

  static uint32_t GetBitrate(const kestro::AttributeList& rate);
  static uint8_t GetMcs(const kestro::AttributeList& rate);
  static std::string GetRateType(const kestro::AttributeList& rate);
  static uint32_t GetBandwidth(const kestro::AttributeList& rate);
  static std::string GetGuardInterval(const kestro::AttributeList& rate);
  static uint8_t GetNss(const kestro::AttributeList& rate);

  const kestro::Nl80211Message* message_;
  kestro::AttributeListConstRefPtr station_information_;
  kestro::AttributeListConstRefPtr tx_rate_information_;
  kestro::AttributeListConstRefPtr rx_rate_information_;
  struct {
    uint32_t mask = 0;
    uint32_t set = 0;
  } station_flags_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_NL80211_STATION_H_
