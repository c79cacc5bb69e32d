#include "ap-daemons/airprobe/packet_generator.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "ap/common/interface_names.h"
#include "platform/base/callback.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/pktgen/pktgen.h"

namespace quorvane {
namespace ap {

namespace {

// From the fork until the station is seen active.
constexpr base::TimeDelta kStartupTimeout = base::TimeDelta::Seconds(2);
// Between reads of the generator's status and between station queries
// while waiting for the start, so that the wait does not spin.
constexpr base::TimeDelta kStartupPollInterval =
    base::TimeDelta::Milliseconds(15);
constexpr base::TimeDelta kFirstSampleDelay =
    base::TimeDelta::Milliseconds(100);
// A direct send spaces its packets 100 ms apart (nanoseconds).
constexpr char kDirectSendDelay[] = "delay 100000000";
constexpr char kNullMac[] = "00:00:00:00:00:00";
constexpr char kStartedStatus[] = "Result: Starting";
// Packets per millisecond of a computed count: far more than a radio
// sends, so that the generator outlasts the test, which stops it.
constexpr int64_t kPacketsPerMs = 500;
constexpr int64_t kExtraCountMs = 2000;

base::Clock* Clock() { return base::MessageLoop::current()->clock(); }

// The switch is written without a line feed, and whether the driver took
// it is not looked at.
void WriteSwitch(const std::string& path, const std::string& value) {
  if (!path.empty()) base::AppendToFile(base::FilePath(path), value);
}

}  // namespace

PacketGenerator::PacketGenerator(kestro::NetlinkManager* netlink_manager,
                                 const ThroughputTest& test)
    : netlink_manager_(netlink_manager),
      test_(test),
      device_file_(base::RootedPath(kPktgenDirectory).string() + "/" +
                   test.interface_name) {}

PacketGenerator::~PacketGenerator() {
  callback_ = nullptr;
  Stop();
}

// static
bool PacketGenerator::WriteCommand(const std::string& path,
                                   const std::string& text) {
  // Appended: the kernel takes each write as one command, whatever the
  // offset.
  if (!base::AppendToFile(base::FilePath(path), text + "\n")) {
    LOG(ERROR) << "Unable to write '" << text << "' to '" << path << "'";
    return false;
  }
  return true;
}

std::string PacketGenerator::StationFile(const std::string& name) const {
  return base::RootedPath(kDebugfsDirectory).string() + "/phy" +
         interface_names::GetPhyIndex(test_.interface_name) +
         "/netdev:" + test_.interface_name + "/stations/" +
         test_.station.ToString() + "/" + name;
}

std::string PacketGenerator::PowerSaveSwitchFile() const {
  return base::RootedPath(kDebugfsDirectory).string() + "/phy" +
         interface_names::GetPhyIndex(test_.interface_name) +
         "/ath10k/ps_state_enable";
}

bool PacketGenerator::Run(CompletionCallback callback) {
  byte_counter_file_ = StationFile("tx_success_bytes");
  power_save_file_ = StationFile("peer_ps_state");
  power_save_switch_file_ = PowerSaveSwitchFile();

  const std::string pktgen = base::RootedPath(kPktgenDirectory).string();
  const std::string control_file = pktgen + "/pgctrl";
  if (!WriteCommand(control_file, "reset") ||
      !WriteCommand(pktgen + "/kpktgend_1",
                    "add_device " + test_.interface_name)) {
    return false;
  }
  int64_t count = test_.packet_count;
  if (count == 0) {
    count = kPacketsPerMs * (test_.duration.InMilliseconds() + kExtraCountMs);
  }
  if (!WriteCommand(device_file_, "count " + std::to_string(count))) {
    return false;
  }
  if (test_.packet_size == 0) {
    LOG(ERROR) << "packet_size must be set";
    return false;
  }
  if (!WriteCommand(device_file_,
                    "pkt_size " + std::to_string(test_.packet_size))) {
    return false;
  }
  const std::string mac = test_.station.ToString();
  if (test_.kind == ThroughputTest::kSpeedTest) {
    if (!WriteCommand(device_file_, "dst_mac " + mac)) return false;
  } else if (!WriteCommand(device_file_, std::string("dst_mac ") + kNullMac) ||
             !WriteCommand(device_file_, kDirectSendDelay) ||
             !WriteCommand(device_file_, "src_mac " + mac)) {
    return false;
  }

  // The child stays ours until Stop reaps it, so that its process id can
  // never name another process when Stop signals it.
  const pid_t pid = fork();
  if (pid < 0) {
    LOG(ERROR) << "Unable to spawn child pktgen process";
    return false;
  }
  if (pid == 0) {
    // Returns once the generator has sent its count, or at once on error.
    const int64_t mark = pktgen::RunMark(device_file_);
    if (WriteCommand(control_file, "start")) {
      pktgen::WaitForRunEnd(device_file_, mark);
    }
    if (test_.packet_count == 0) {
      LOG(WARNING) << "pktgen ran out of packets before the test ended";
    }
    // Nothing of the daemon's (its loop, its bus connection, the sanitizers'
    // exit checks) may run in the child.
    _exit(0);
  }
  child_pid_ = pid;
  callback_ = std::move(callback);
  if (test_.kind == ThroughputTest::kSpeedTest) {
    WaitForStartup(Clock()->NowTicks() + kStartupTimeout, base::TimeDelta());
  } else {
    base::MessageLoop::current()->PostDelayedTask(
        base::BindWeak(weak_factory_.GetWeakPtr(), &PacketGenerator::Stop),
        test_.duration);
  }
  return true;
}

void PacketGenerator::Stop() {
  if (child_pid_ > 0) {
    // Unreaped, the child (running or exited) still holds its id: the
    // signal cannot reach anyone else. It ends at once, so the wait is
    // short.
    if (waitpid(child_pid_, nullptr, WNOHANG) == 0) {
      kill(child_pid_, SIGKILL);
      while (waitpid(child_pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    child_pid_ = -1;
  }
  // Steps still posted belong to the test that ends here.
  weak_factory_.InvalidateWeakPtrs();
  if (callback_) {
    std::vector<int32_t> throughputs = {0};
    std::vector<int32_t> states = {TransferSampler::kUnknownState};
    if (test_.kind == ThroughputTest::kSpeedTest) {
      throughputs = sampler_.GetThroughputs();
      states = sampler_.GetStates();
    }
    base::MessageLoop::current()->PostTask(
        [callback = std::move(callback_), throughputs, states] {
          callback(throughputs, states);
        });
    callback_ = nullptr;
  }
  sampler_.Reset();
  WriteSwitch(power_save_switch_file_, "0");
}

void PacketGenerator::WaitForStartup(base::TimeTicks deadline,
                                     base::TimeDelta delay) {
  base::MessageLoop::current()->PostDelayedTask(
      base::BindWeak(weak_factory_.GetWeakPtr(), &PacketGenerator::CheckStartup,
                     deadline),
      delay);
}

void PacketGenerator::CheckStartup(base::TimeTicks deadline) {
  std::string status;
  if (!base::ReadFileToString(base::FilePath(device_file_), &status)) {
    LOG(ERROR) << "Unable to read pktgen status";
    Stop();
    return;
  }
  if (status.find(kStartedStatus) == std::string::npos) {
    if (Clock()->NowTicks() > deadline) {
      LOG(INFO) << "Timed out waiting for pktgen to start";
      Stop();
      return;
    }
    WaitForStartup(deadline, kStartupPollInterval);
    return;
  }
  if (!RequestStationData(deadline)) Stop();
}

bool PacketGenerator::RequestStationData(base::TimeTicks deadline) {
  base::WeakPtr<PacketGenerator> weak = weak_factory_.GetWeakPtr();
  if (!Nl80211Manager::GetStation(
          test_.interface_name, test_.station, netlink_manager_,
          base::BindWeak(weak, &PacketGenerator::OnStationData, deadline),
          base::BindWeak(weak, &PacketGenerator::OnNetlinkError))) {
    LOG(ERROR) << "Unable to get station data over netlink";
    return false;
  }
  return true;
}

void PacketGenerator::OnStationData(base::TimeTicks deadline,
                                    const Nl80211Station& station) {
  if (Clock()->NowTicks() > deadline) {
    LOG(INFO) << "Timed out waiting for station to be active";
    Stop();
    return;
  }
  if (station.GetInactiveTime() == 0) {
    ScheduleMetricsCapture(kFirstSampleDelay);
    return;
  }
  base::WeakPtr<PacketGenerator> weak = weak_factory_.GetWeakPtr();
  base::MessageLoop::current()->PostDelayedTask(
      [weak, deadline] {
        if (weak && !weak->RequestStationData(deadline)) weak->Stop();
      },
      kStartupPollInterval);
}

void PacketGenerator::OnNetlinkError(const Nl80211Error* error) {
  if (error) {
    LOG(ERROR) << "Pktgen netlink error " << error->code << ": "
               << error->message;
  }
  Stop();
}

void PacketGenerator::ScheduleMetricsCapture(base::TimeDelta delay) {
  WriteSwitch(power_save_switch_file_, "1");
  base::MessageLoop::current()->PostDelayedTask(
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &PacketGenerator::CaptureMetrics),
      delay);
}

void PacketGenerator::CaptureMetrics() {
  std::string text;
  uint64_t bytes = 0;
  if (!base::ReadFileToString(base::FilePath(byte_counter_file_), &text) ||
      !base::StringToUint64(base::TrimWhitespaceASCII(text), &bytes)) {
    LOG(ERROR) << "Unable to read byte count";
    Stop();
    return;
  }
  int state = TransferSampler::kUnknownState;
  if (!base::ReadFileToString(base::FilePath(power_save_file_), &text) ||
      !base::StringToInt(base::TrimWhitespaceASCII(text), &state)) {
    state = TransferSampler::kUnknownState;
  }
  sampler_.AddSample(bytes, state, Clock()->Now());
  // Fewer than one sample wanted takes one: it ends the test.
  if (sampler_.GetSampleCount() <
      static_cast<size_t>(std::max(test_.samples, 1))) {
    ScheduleMetricsCapture(test_.duration / test_.samples);
  } else {
    Stop();
  }
}

}  // namespace ap
}  // namespace quorvane
