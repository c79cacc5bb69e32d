#include "ap-daemons/glowbox/lighting_client.h"

#include "platform/light/light.h"

namespace quorvane {
namespace ap {

void LightingClient::SetState(uint32_t state) { light_set_state(state); }

void LightingClient::SetStateWithTransition(uint32_t state,
                                            uint32_t transition) {
  light_set_state_with_transition(state, transition);
}

}  // namespace ap
}  // namespace quorvane
