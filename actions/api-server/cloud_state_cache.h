// What the connected-devices handlers read of the device's cloud state: the
// smart-light bridges the local actions daemon publishes and the guest
// network's configuration with its shared stations. The cloud-registration
// daemon announces every new state (its State property); the cache parses
// it then, once, and keeps only those parts, so that a listing costs no
// D-Bus call and no parse of the whole state, however large it grew.

#ifndef ACTIONS_API_SERVER_CLOUD_STATE_CACHE_H_
#define ACTIONS_API_SERVER_CLOUD_STATE_CACHE_H_

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace org {
namespace salvetto {
namespace Tessaly {
class ManagerProxy;
class ObjectManagerProxy;
}  // namespace Tessaly
}  // namespace salvetto
}  // namespace org

namespace quorvane {
namespace actions {

class CloudStateCache {
 public:
  enum class Status {
    // The cloud-registration daemon exports no Manager.
    kNotUp,
    // Its state is no JSON object.
    kInvalid,
    kValid,
  };

  // Follows |object_manager|'s Manager, which outlives the cache; takes
  // over its manager-added, manager-removed and property-changed callbacks.
  explicit CloudStateCache(
      org::salvetto::Tessaly::ObjectManagerProxy* object_manager);
  CloudStateCache(const CloudStateCache&) = delete;
  CloudStateCache& operator=(const CloudStateCache&) = delete;
  ~CloudStateCache();

  Status status() const { return status_; }
  // The bridge configuration object (its list under "_hueBridges"), for the
  // home network or, with |guest|, with only the bridges shared with the
  // guest network; null when the state has none.
  const nlohmann::json* bridges(bool guest) const;
  // The guest network's configuration object; null when the state has none.
  const nlohmann::json* guest_configuration() const;
  // The station ids the guest network shares.
  const std::set<std::string>& shared_stations() const {
    return shared_stations_;
  }

 private:
  void Update(org::salvetto::Tessaly::ManagerProxy* manager);
  // The shared stations and the guests' bridges, from the parts kept.
  void Derive();
  void Clear(Status status);

  org::salvetto::Tessaly::ObjectManagerProxy* object_manager_;
  Status status_ = Status::kNotUp;
  // Discarded values while absent.
  nlohmann::json bridges_;
  nlohmann::json guest_bridges_;
  nlohmann::json guest_configuration_;
  std::set<std::string> shared_stations_;
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_API_SERVER_CLOUD_STATE_CACHE_H_
