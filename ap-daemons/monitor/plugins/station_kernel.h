// The stations the fake nl80211 kernel knows, for the monitor's tests: it
// answers station lookups and per-interface dumps from the list the test
// keeps, and sends the association events.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_STATION_KERNEL_H_
#define AP_DAEMONS_MONITOR_PLUGINS_STATION_KERNEL_H_

#include <stdint.h>

#include <map>
#include <string>
#include <utility>

#include "platform/kestro/fake_netlink_kernel.h"

namespace quorvane {
namespace ap {

class StationKernel {
 public:
  // Answers |kernel|'s GET_STATION requests from now on.
  explicit StationKernel(kestro::FakeNetlinkKernel* kernel);

  // |mac| ("0a1b2c3d4e5f" or "0a:1b:...") is associated on the interface of
  // |index|.
  void Associate(int index, const std::string& mac, bool authorized);
  void Leave(const std::string& mac) { associated_.erase(mac); }
  // An "mlme" broadcast of |command| naming |index| and |mac|; either is
  // left out when negative or empty.
  void SendEvent(uint8_t command, int index, const std::string& mac);
  // The same with the attribute's bytes as given, of any length.
  void SendRawEvent(uint8_t command, int index, const kestro::ByteString& mac);
  // Every lookup fails as for a station the kernel does not know.
  void set_lookup_error(bool error) { lookup_error_ = error; }

  // MAC -> interface index and whether authorized.
  const std::map<std::string, std::pair<int, bool>>& associated() const {
    return associated_;
  }

 private:
  kestro::FakeNetlinkKernel::Response Answer(
      const kestro::Nl80211Message& request) const;

  kestro::FakeNetlinkKernel* kernel_;
  std::map<std::string, std::pair<int, bool>> associated_;
  bool lookup_error_ = false;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_STATION_KERNEL_H_
