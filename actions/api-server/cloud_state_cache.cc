#include "actions/api-server/cloud_state_cache.h"

#include <utility>

#include "ap/common/tessaly_proxy.h"
#include "platform/base/free_memory.h"
#include "platform/stavro/json_reader.h"

namespace quorvane {
namespace actions {

namespace {

constexpr char kStateProperty[] = "State";
constexpr size_t kLargeState = 32 * 1024;

const nlohmann::json::json_pointer kBridgeConfiguration(
    "/_localActionConfiguration/_hueBridgeConfiguration");
const nlohmann::json::json_pointer kGuestConfiguration(
    "/_apConfiguration/_guestNetworkConfiguration");

// The object at |pointer| in |state|, moved out; null when there is none.
nlohmann::json TakeObject(nlohmann::json* state,
                          const nlohmann::json::json_pointer& pointer) {
  if (!state->contains(pointer)) return nullptr;
  nlohmann::json& value = (*state)[pointer];
  if (!value.is_object()) return nullptr;
  return std::move(value);
}

}  // namespace

CloudStateCache::CloudStateCache(
    org::salvetto::Tessaly::ObjectManagerProxy* object_manager)
    : object_manager_(object_manager) {
  // The proxy lives as long as the cache and drops these callbacks with
  // itself.
  object_manager_->SetManagerAddedCallback(
      [this](org::salvetto::Tessaly::ManagerProxy* manager) {
        Update(manager);
        manager->RefreshState();
      });
  object_manager_->SetManagerRemovedCallback(
      [this]() { Clear(Status::kNotUp); });
  object_manager_->SetPropertyChangedCallback(
      [this](org::salvetto::Tessaly::ManagerProxy* manager,
             const std::string& name) {
        if (name == kStateProperty) Update(manager);
      });
  if (org::salvetto::Tessaly::ManagerProxy* manager =
          object_manager_->GetManagerProxy()) {
    Update(manager);
  }
}

CloudStateCache::~CloudStateCache() {
  object_manager_->SetManagerAddedCallback(nullptr);
  object_manager_->SetManagerRemovedCallback(nullptr);
  object_manager_->SetPropertyChangedCallback(nullptr);
}

const nlohmann::json* CloudStateCache::bridges(bool guest) const {
  const nlohmann::json& bridges = guest ? guest_bridges_ : bridges_;
  return bridges.is_object() ? &bridges : nullptr;
}

const nlohmann::json* CloudStateCache::guest_configuration() const {
  return guest_configuration_.is_object() ? &guest_configuration_ : nullptr;
}

void CloudStateCache::Clear(Status status) {
  status_ = status;
  bridges_ = nullptr;
  guest_bridges_ = nullptr;
  guest_configuration_ = nullptr;
  shared_stations_.clear();
}

void CloudStateCache::Update(org::salvetto::Tessaly::ManagerProxy* manager) {
  size_t size = 0;
  {
    const std::string text = manager->state();
    size = text.size();
    nlohmann::json state = stavro::ParseJson(text);
    if (!state.is_object()) {
      Clear(Status::kInvalid);
      return;
    }
    Clear(Status::kValid);
    bridges_ = TakeObject(&state, kBridgeConfiguration);
    guest_configuration_ = TakeObject(&state, kGuestConfiguration);
  }
  Derive();
  // The text and the tree of the whole state are gone: a large state's
  // share goes back to the system instead of staying in the heap.
  if (size >= kLargeState) base::ReleaseFreeMemory();
}

void CloudStateCache::Derive() {
  if (guest_configuration_.is_object()) {
    auto list = guest_configuration_.find("_sharedStations");
    if (list != guest_configuration_.end() && list->is_array()) {
      for (const nlohmann::json& station : *list) {
        if (!station.is_object()) continue;
        auto id = station.find("_id");
        if (id != station.end() && id->is_string()) {
          shared_stations_.insert(id->get<std::string>());
        }
      }
    }
  }

  if (!bridges_.is_object()) return;
  // A guest sees only the bridges shared with the guest network.
  guest_bridges_ = nlohmann::json::object();
  for (const auto& [key, value] : bridges_.items()) {
    if (key != "_hueBridges" || !value.is_array()) {
      guest_bridges_[key] = value;
      continue;
    }
    nlohmann::json visible = nlohmann::json::array();
    for (const nlohmann::json& bridge : value) {
      if (!bridge.is_object()) continue;
      auto id = bridge.find("_bridgeId");
      if (id != bridge.end() && id->is_string() &&
          shared_stations_.count(id->get<std::string>())) {
        visible.push_back(bridge);
      }
    }
    guest_bridges_[key] = std::move(visible);
  }
}

}  // namespace actions
}  // namespace quorvane
