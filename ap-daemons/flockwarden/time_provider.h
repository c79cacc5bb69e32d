// The group manager's clock, a seam for tests.

#ifndef AP_DAEMONS_FLOCKWARDEN_TIME_PROVIDER_H_
#define AP_DAEMONS_FLOCKWARDEN_TIME_PROVIDER_H_

#include "platform/base/time.h"

namespace quorvane {
namespace ap {

class TimeProvider {
 public:
  virtual ~TimeProvider() = default;
  virtual base::Time Now() { return base::Time::Now(); }
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_TIME_PROVIDER_H_
