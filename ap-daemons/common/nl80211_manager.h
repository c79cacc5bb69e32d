#ifndef AP_DAEMONS_COMMON_NL80211_MANAGER_H_
#define AP_DAEMONS_COMMON_NL80211_MANAGER_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "ap-daemons/common/nl80211_mesh_path.h"
#include "ap-daemons/common/nl80211_mesh_proxy_path.h"
#include "ap-daemons/common/nl80211_reg_rules.h"
#include "ap-daemons/common/nl80211_station.h"
#include "ap/common/mac_address.h"
#include "platform/kestro/netlink_manager.h"
#include "platform/kestro/netlink_socket.h"
#include "platform/kestro/nl80211_message.h"

namespace quorvane {
namespace ap {

// How an nl80211 request failed: the kernel's text and negative errno, or
// one of the netlink library's own failures (code 2: no answer in time,
// 3: an answer of the wrong kind).
struct Nl80211Error {
  std::string message;
  int32_t code = 0;
};

// Asks the kernel's wireless tables over nl80211: one request per question,
// sent through the given netlink manager. Replies reach a per-item callback
// as a read-only view that is valid only during that call; the outcome
// reaches a done callback at most once, with null for success. Keeps no
// state between requests, so several may be outstanding at once.
class Nl80211Manager {
 public:
  using StationCallback = std::function<void(const Nl80211Station&)>;
  using MeshPathCallback = std::function<void(const Nl80211MeshPath&)>;
  using MeshProxyPathCallback =
      std::function<void(const Nl80211MeshProxyPath&)>;
  // Null when the kernel's answer lacked the country or the rules.
  using RegRulesCallback = std::function<void(const Nl80211RegRules*)>;
  using DoneCallback = std::function<void(const Nl80211Error*)>;

  Nl80211Manager() = default;
  virtual ~Nl80211Manager() {}

  // The station named by a new-station event (its interface index and MAC).
  // The done callback runs only on error; an event without either attribute
  // fails at once with code 22 and nothing is sent.
  virtual void GetStationForEvent(const kestro::Nl80211Message& event,
                                  kestro::NetlinkManager* netlink_manager,
                                  const StationCallback& station_callback,
                                  const DoneCallback& done_callback);
  // Dumps of an interface's stations, mesh paths and mesh proxy paths. The
  // done callback runs once, with null at the end of the dump. False, with
  // nothing sent and no callback ever run, for an unknown interface.
  virtual bool GetStations(const std::string& interface_name,
                           kestro::NetlinkManager* netlink_manager,
                           const StationCallback& station_callback,
                           const DoneCallback& done_callback);
  virtual bool GetMeshPaths(const std::string& interface_name,
                            kestro::NetlinkManager* netlink_manager,
                            const MeshPathCallback& mesh_path_callback,
                            const DoneCallback& done_callback);
  virtual bool GetMeshProxyPaths(
      const std::string& interface_name,
      kestro::NetlinkManager* netlink_manager,
      const MeshProxyPathCallback& mesh_proxy_path_callback,
      const DoneCallback& done_callback);
  // The regulatory domain. The done callback runs only on error. Always
  // true.
  virtual bool GetRegulatoryRules(kestro::NetlinkManager* netlink_manager,
                                  const RegRulesCallback& reg_rules_callback,
                                  const DoneCallback& done_callback);

  // One station of an interface. The done callback runs only on error.
  // False, with nothing sent, for an unknown interface.
  static bool GetStation(const std::string& interface_name,
                         const MacAddress& mac_address,
                         kestro::NetlinkManager* netlink_manager,
                         const StationCallback& station_callback,
                         const DoneCallback& done_callback);

  // A done callback for users that only log failures.
  static void LogError(const Nl80211Error* error);

  // Readies the process-wide |netlink_manager| for nl80211 at start-up:
  // opens generic netlink (over |socket| when given, for tests), looks up
  // the nl80211 family, joins its MLME events and starts the manager.
  // False, with "Unable to open generic netlink" logged, when it cannot be
  // opened.
  static bool StartNetlinkManager(
      kestro::NetlinkManager* netlink_manager,
      std::unique_ptr<kestro::NetlinkSocket> socket = nullptr);

  // The error handler of every request: turns the netlink library's
  // outcome into at most one run of |done_callback|.
  static void OnReply(const DoneCallback& done_callback, bool is_dump,
                      kestro::NetlinkManager::AuxiliaryMessageType reason,
                      const kestro::NetlinkMessage* raw_message);
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_NL80211_MANAGER_H_
