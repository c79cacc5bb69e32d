// One test of the throughput probe: drives the kernel's packet generator
// through its control files, has a forked child start the transmission and,
// for a speed test, samples the station's transmit byte counter and
// power-save state from the wireless driver's debug files. A direct send
// only transmits for the test's duration.

#ifndef AP_DAEMONS_AIRPROBE_PACKET_GENERATOR_H_
#define AP_DAEMONS_AIRPROBE_PACKET_GENERATOR_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ap-daemons/airprobe/transfer_sampler.h"
#include "ap-daemons/common/nl80211_manager.h"
#include "ap/common/mac_address.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"

namespace kestro {
class NetlinkManager;
}  // namespace kestro

namespace quorvane {
namespace ap {

// What one test asks of the packet generator.
struct ThroughputTest {
  enum Kind { kSpeedTest = 0, kDirectSend = 1 };

  Kind kind = kSpeedTest;
  std::string interface_name;
  MacAddress station;
  base::TimeDelta duration;
  // Samples wanted (speed test).
  int32_t samples = 0;
  // Packets to send; 0 has the generator compute a count that outlasts the
  // test.
  int32_t packet_count = 0;
  int32_t packet_size = 0;
};

class PacketGenerator {
 public:
  // Throughputs (bit/s) and power-save states.
  using CompletionCallback =
      std::function<void(const std::vector<int32_t>& throughputs,
                         const std::vector<int32_t>& states)>;

  // The packet generator's files, below the filesystem root.
  static constexpr char kPktgenDirectory[] = "/proc/net/pktgen";
  static constexpr char kDebugfsDirectory[] = "/sys/kernel/debug/ieee80211";

  PacketGenerator(kestro::NetlinkManager* netlink_manager,
                  const ThroughputTest& test);
  PacketGenerator(const PacketGenerator&) = delete;
  PacketGenerator& operator=(const PacketGenerator&) = delete;
  // Stops the test without delivering its result.
  ~PacketGenerator();

  // Sets the generator up and starts the test. False when it cannot start;
  // |callback| is then dropped. Otherwise it is posted once, when the test
  // ends.
  bool Run(CompletionCallback callback);
  // Ends the test: kills the child and delivers the result when it is
  // still pending. May run several times.
  void Stop();

  // The child that starts the transmission, until Stop reaps it; -1 when
  // there is none.
  pid_t child_pid() const { return child_pid_; }

 private:
  void WaitForStartup(base::TimeTicks deadline, base::TimeDelta delay);
  void CheckStartup(base::TimeTicks deadline);
  bool RequestStationData(base::TimeTicks deadline);
  void OnStationData(base::TimeTicks deadline, const Nl80211Station& station);
  void OnNetlinkError(const Nl80211Error* error);
  void ScheduleMetricsCapture(base::TimeDelta delay);
  void CaptureMetrics();

  // Writes |text| and a line feed in one write.
  static bool WriteCommand(const std::string& path, const std::string& text);
  // The station's and the radio's debug files.
  std::string StationFile(const std::string& name) const;
  std::string PowerSaveSwitchFile() const;

  kestro::NetlinkManager* const netlink_manager_;
  const ThroughputTest test_;
  const std::string device_file_;
  CompletionCallback callback_;
  pid_t child_pid_ = -1;
  TransferSampler sampler_;
  std::string byte_counter_file_;
  std::string power_save_file_;
  std::string power_save_switch_file_;

  base::WeakPtrFactory<PacketGenerator> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_AIRPROBE_PACKET_GENERATOR_H_
