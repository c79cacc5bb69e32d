// The link to the cloud: publishes the modules' state.

#ifndef ACTIONS_LOCAL_ACTIONS_CLOUD_TRANSPORT_H_
#define ACTIONS_LOCAL_ACTIONS_CLOUD_TRANSPORT_H_

#include <nlohmann/json_fwd.hpp>

namespace quorvane {
namespace actions {

class CloudTransport {
 public:
  virtual ~CloudTransport() = default;
  // |state| is keyed by trait, each holding its keys.
  virtual void UpdateState(const nlohmann::json& state) = 0;
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_LOCAL_ACTIONS_CLOUD_TRANSPORT_H_
