// Throughput tests at random moments: the probe daemon sends a one-second
// burst to one connected wireless station, picked at random, and the
// result, with the station's link state read afterwards over nl80211, is
// uploaded as a WifiClientStats message. The delays between tests are
// exponential with the configured mean, so tests never line up with each
// other or with the hour. While the tests are switched off the
// configuration is looked at again every minute.

#ifndef AP_DAEMONS_MONITOR_PLUGINS_GUSTMARK_PLUGIN_H_
#define AP_DAEMONS_MONITOR_PLUGINS_GUSTMARK_PLUGIN_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ap-daemons/monitor/plugin.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"
#include "platform/base/weak_ptr.h"

namespace quorvane {
namespace ap {

class MacAddress;
class Nl80211Station;
struct Nl80211Error;

class GustmarkPlugin : public Plugin {
 public:
  // 64 random bits; the default reads the kernel's secure source.
  using RandomSource = std::function<uint64_t()>;

  static constexpr base::TimeDelta kDisabledRecheckDelay =
      base::TimeDelta::Seconds(60);
  static constexpr int32_t kTestDurationMs = 1000;
  static constexpr int32_t kSamples = 10;
  static constexpr int32_t kPacketSize = 1420;
  // Recorded for every sample when the probe's two lists differ in length.
  static constexpr int32_t kUnknownPowerSaveState = 2;

  GustmarkPlugin();
  explicit GustmarkPlugin(RandomSource random);
  ~GustmarkPlugin() override;

  void Start() override;
  // Disarms the timer; a test under way is dropped when its answer comes.
  void Stop() override;

  // Whole seconds of an exponential delay with mean |interval_seconds|,
  // drawn from the low 32 bits of |random|.
  static int32_t DrawDelaySeconds(uint64_t random, int32_t interval_seconds);

 private:
  // The configured mean interval, or 0 while the tests are off.
  int32_t GetIntervalSeconds() const;
  void ScheduleNextBlast();
  void StartBlast();
  void OnSpeedsReceived(const std::string& interface_name,
                        const MacAddress& mac,
                        const std::vector<int32_t>& throughput,
                        const std::vector<int32_t>& power_save);
  void OnStationReceived(const std::string& interface_name,
                         const MacAddress& mac,
                         const std::vector<int32_t>& throughput,
                         const std::vector<int32_t>& power_save,
                         const Nl80211Station& station);
  void OnStationError(const Nl80211Error* error);

  RandomSource random_;
  base::OneShotTimer timer_;
  base::WeakPtrFactory<GustmarkPlugin> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_MONITOR_PLUGINS_GUSTMARK_PLUGIN_H_
