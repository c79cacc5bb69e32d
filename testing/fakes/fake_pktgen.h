#ifndef TESTING_FAKES_FAKE_PKTGEN_H_
#define TESTING_FAKES_FAKE_PKTGEN_H_

#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/base/message_loop.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"
#include "testing/fakes/fake.h"

namespace aptest {

// The kernel's packet generator and the wireless driver's debug files, kept
// as plain files under the filesystem root:
//   /proc/net/pktgen/pgctrl, kpktgend_1 and a device file per wireless
//     interface (wlan-, guest-, mesh-2400mhz and -5000mhz, group-5000mhz)
//   /sys/class/net/<interface>/phy80211/index: 0 for the 2.4 GHz
//     interfaces, 1 for the 5 GHz ones
//   /sys/kernel/debug/ieee80211/phy<N>/ath10k/ps_state_enable
//   /sys/kernel/debug/ieee80211/phy<N>/netdev:<interface>/stations/<mac>/
//     tx_success_bytes and peer_ps_state, made for the station a device is
//     pointed at ("dst_mac")
// Writers append to the files, one command per open, write and close, as
// the daemon does; each command is recorded, in the order written over all
// the files, as "<file> <command>" ("pgctrl reset", "kpktgend_1 add_device
// wlan-5000mhz", "wlan-5000mhz count 1500000", "phy1 ps_state_enable 1").
//
// "start" on pgctrl starts the devices added since the last "reset": each
// device file gets the line "Result: Starting" (it stays there, as the
// file keeps every command), and the byte counter of the station it points
// at grows until the device has sent its "count" of "pkt_size" packets, or
// until the next "reset". A device sends at the counters' rate, or one
// packet per "delay" (in nanoseconds) when it has one. The end of a
// device's run, its count sent or a "reset", appends its result line
// ("Result: OK: 2000(c2000+d0) usec, 10 (1500byte,0frags)"), which the
// writer of "start" waits for (platform/pktgen). Values:
//   "tx_bytes_per_second"  the counters' growth (default 1250000)
//   "peer_ps_state"        the stations' power-save state (default 0)
//   "start"                "never": devices never report the start, and
//                          their runs never end
class FakePktgen : public Fake {
 public:
  static constexpr char kName[] = "pktgen";

  explicit FakePktgen(FakeHost* host);
  ~FakePktgen() override;

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;
  void CatchUp() override { OnInotify(); }

 private:
  struct Flow {
    std::string station_directory;
    base::TimeTicks start;
    uint64_t start_bytes = 0;
    // What the device sends in all, its count of packets.
    uint64_t total_bytes = 0;
  };
  // A device's settings, as its commands left them.
  struct Device {
    uint64_t count = 0;
    uint64_t packet_size = 0;
    uint64_t delay_ns = 0;
  };
  // A device started and not yet ended; one with a count of 0 (or no
  // rate) runs until the next reset, as the kernel's.
  struct Run {
    base::TimeTicks start;
    std::optional<base::TimeTicks> end;
    double packets_per_second = 0;
    uint64_t count = 0;
    uint64_t packet_size = 0;
  };

  bool Watch(const std::string& directory, const std::string& label);
  void OnInotify();
  // Takes the command of the next write to |path| and handles it.
  void ReadNextCommand(const std::string& label, const std::string& path);
  void OnCommand(const std::string& file, const std::string& command);
  void StartDevices();
  void UpdateCounters();
  // Appends the result line of every run that has ended by |now| (every
  // run, with |all|), and sets the timer for the next end.
  void EndRuns(base::TimeTicks now, bool all);
  // Appends a status line to the device file |path| through |fd|.
  void AppendLine(const std::string& path, int fd, const std::string& line);
  std::string StationDirectory(const std::string& interface_name,
                               const std::string& mac) const;
  void WriteStationFiles(const std::string& directory, uint64_t bytes);

  int inotify_fd_ = -1;
  base::MessageLoop::WatchId watch_ = base::MessageLoop::kNullWatchId;
  // Watch descriptor -> (label, directory).
  std::map<int, std::pair<std::string, std::string>> watches_;
  // File path -> bytes handled so far.
  std::map<std::string, size_t> offsets_;
  // Device file path -> the descriptor the status lines are appended
  // through, and where the lines not yet passed over start.
  std::map<std::string, int> status_fds_;
  std::map<std::string, std::set<size_t>> own_lines_;
  // Interface -> where its device sends ("dst_mac").
  std::map<std::string, std::string> destinations_;
  std::set<std::string> added_devices_;
  std::map<std::string, Flow> flows_;
  // Interface -> its settings; device file path -> its run.
  std::map<std::string, Device> devices_;
  std::map<std::string, Run> runs_;
  base::RepeatingTimer counter_timer_;
  base::OneShotTimer run_end_timer_;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_PKTGEN_H_
