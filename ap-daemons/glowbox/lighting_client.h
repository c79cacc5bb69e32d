// The light as the lighting manager drives it: a thin seam over the LED
// control library, so that tests can record what is shown.

#ifndef AP_DAEMONS_GLOWBOX_LIGHTING_CLIENT_H_
#define AP_DAEMONS_GLOWBOX_LIGHTING_CLIENT_H_

#include <cstdint>

namespace quorvane {
namespace ap {

class LightingClient {
 public:
  virtual ~LightingClient() = default;

  // The library's results are not acted on.
  virtual void SetState(uint32_t state);
  virtual void SetStateWithTransition(uint32_t state, uint32_t transition);
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_GLOWBOX_LIGHTING_CLIENT_H_
