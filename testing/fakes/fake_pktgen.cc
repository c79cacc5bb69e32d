#include "testing/fakes/fake_pktgen.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/eintr_wrapper.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/string_util.h"

namespace aptest {

namespace {

constexpr char kPktgenDirectory[] = "/proc/net/pktgen";
constexpr char kDebugfsDirectory[] = "/sys/kernel/debug/ieee80211";
constexpr char kControlFile[] = "pgctrl";
constexpr char kThreadFile[] = "kpktgend_1";
constexpr char kNullMac[] = "00:00:00:00:00:00";
constexpr char kStartedLine[] = "Result: Starting\n";
// How often a running flow's counter moves.
constexpr base::TimeDelta kCounterPeriod = base::TimeDelta::Milliseconds(20);

const char* const kInterfaces[] = {
    "wlan-2400mhz", "wlan-5000mhz", "guest-2400mhz", "guest-5000mhz",
    "mesh-2400mhz", "mesh-5000mhz", "group-5000mhz"};

std::string Rooted(const std::string& path) {
  return base::RootedPath(path).string();
}

std::string Phy(const std::string& interface_name) {
  return interface_name.find("2400") != std::string::npos ? "0" : "1";
}

bool CreateFileIfMissing(const std::string& path) {
  return base::PathExists(base::FilePath(path)) ||
         base::WriteFile(base::FilePath(path), "");
}

}  // namespace

FakePktgen::FakePktgen(FakeHost* host) : Fake(host) {}

FakePktgen::~FakePktgen() {
  if (watch_ != base::MessageLoop::kNullWatchId) {
    base::MessageLoop::current()->CancelWatch(watch_);
  }
  if (inotify_fd_ >= 0) close(inotify_fd_);
  for (const auto& [path, fd] : status_fds_) close(fd);
}

bool FakePktgen::Start(dbus::Bus* /*bus*/) {
  const std::string pktgen = Rooted(kPktgenDirectory);
  if (!base::CreateDirectory(base::FilePath(pktgen)) ||
      !CreateFileIfMissing(pktgen + "/" + kControlFile) ||
      !CreateFileIfMissing(pktgen + "/" + kThreadFile)) {
    LOG(ERROR) << "Unable to create " << pktgen;
    return false;
  }
  for (const char* interface_name : kInterfaces) {
    const std::string phy80211 =
        Rooted(std::string("/sys/class/net/") + interface_name + "/phy80211");
    const std::string device = pktgen + "/" + interface_name;
    if (!CreateFileIfMissing(device) ||
        !base::CreateDirectory(base::FilePath(phy80211)) ||
        !base::WriteFile(base::FilePath(phy80211 + "/index"),
                         Phy(interface_name) + "\n")) {
      LOG(ERROR) << "Unable to create the files of " << interface_name;
      return false;
    }
    // The status lines go through a descriptor held open, whose writes
    // close nothing: the watch below sees only the daemon's writes.
    const int fd =
        HANDLE_EINTR(open(device.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fd < 0) {
      PLOG(ERROR) << "Unable to open " << device;
      return false;
    }
    status_fds_[device] = fd;
  }
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0 || !Watch(pktgen, "")) return false;
  for (const char* phy : {"0", "1"}) {
    const std::string ath10k =
        Rooted(kDebugfsDirectory) + "/phy" + phy + "/ath10k";
    if (!base::CreateDirectory(base::FilePath(ath10k)) ||
        !CreateFileIfMissing(ath10k + "/ps_state_enable") ||
        !Watch(ath10k, std::string("phy") + phy)) {
      return false;
    }
  }
  watch_ = base::MessageLoop::current()->WatchFileDescriptor(
      inotify_fd_, true, base::MessageLoop::kRead, [this] { OnInotify(); });
  return true;
}

bool FakePktgen::Watch(const std::string& directory, const std::string& label) {
  // Each write of the daemon opens, writes one command and closes, and each
  // close is one event, in the order of the writes to every file watched.
  // The opens are watched too only so that the kernel never merges two
  // closes of one file in a row into one event.
  const int wd = inotify_add_watch(inotify_fd_, directory.c_str(),
                                   IN_OPEN | IN_CLOSE_WRITE);
  if (wd < 0) {
    PLOG(ERROR) << "Unable to watch " << directory;
    return false;
  }
  watches_[wd] = {label, directory};
  // What the files hold already is not news.
  std::vector<base::FilePath> entries;
  base::ListDirectory(base::FilePath(directory), &entries);
  for (const base::FilePath& entry : entries) {
    int64_t size = 0;
    if (base::GetFileSize(entry, &size)) offsets_[entry.string()] = size;
  }
  return true;
}

void FakePktgen::OnInotify() {
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t length =
        HANDLE_EINTR(read(inotify_fd_, buffer, sizeof(buffer)));
    if (length <= 0) return;
    for (ssize_t offset = 0; offset < length;) {
      const auto* event =
          reinterpret_cast<const struct inotify_event*>(buffer + offset);
      offset += sizeof(struct inotify_event) + event->len;
      auto it = watches_.find(event->wd);
      if (it == watches_.end() || event->len == 0 ||
          !(event->mask & IN_CLOSE_WRITE)) {
        continue;
      }
      const std::string name = event->name;
      // The atomic writes' temporary files are not the driver's, and of
      // the driver's files beside the power-save switch (the firmware's
      // reset counters) none takes commands.
      if (name.find(".tmp-") != std::string::npos) continue;
      if (!it->second.first.empty() && name != "ps_state_enable") continue;
      ReadNextCommand(it->second.first.empty() ? name : it->second.first,
                      it->second.second + "/" + name);
    }
  }
}

void FakePktgen::ReadNextCommand(const std::string& label,
                                 const std::string& path) {
  // What one write added: the next line after what was taken (a switch of
  // the driver takes one character without a line feed); the fake's own
  // status lines in between are passed over.
  const base::ScopedFD fd(
      HANDLE_EINTR(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  if (!fd.is_valid()) return;
  const bool is_switch = base::StartsWith(label, "phy");
  size_t& offset = offsets_[path];
  std::set<size_t>& own = own_lines_[path];
  std::string command;
  for (;;) {
    char buffer[512];
    const ssize_t length =
        HANDLE_EINTR(pread(fd.get(), buffer, sizeof(buffer), offset));
    if (length <= 0) break;
    const std::string_view text(buffer, length);
    if (is_switch) {
      command = std::string(1, text[0]);
      ++offset;
      break;
    }
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) break;  // No whole command yet.
    const bool mine = own.erase(offset) != 0;
    offset += end + 1;
    if (mine) continue;
    command = std::string(base::TrimWhitespaceASCII(text.substr(0, end)));
    break;
  }
  if (command.empty()) return;
  if (is_switch) {
    Record(label + " ps_state_enable " + command);
  } else {
    OnCommand(label, command);
  }
}

void FakePktgen::OnCommand(const std::string& file,
                           const std::string& command) {
  Record(file + " " + command);
  if (file == kControlFile) {
    if (command == "reset") {
      // The kernel stops what still runs, which ends the writer's wait.
      EndRuns(base::TimeTicks::Now(), /*all=*/true);
      added_devices_.clear();
      flows_.clear();
      counter_timer_.Stop();
    } else if (command == "start") {
      StartDevices();
    }
    return;
  }
  if (file == kThreadFile) {
    if (base::StartsWith(command, "add_device ")) {
      added_devices_.insert(command.substr(11));
    }
    return;
  }
  Device& device = devices_[file];
  for (const auto& [name, value] :
       {std::pair<std::string, uint64_t*>{"count ", &device.count},
        {"pkt_size ", &device.packet_size},
        {"delay ", &device.delay_ns}}) {
    if (base::StartsWith(command, name)) {
      base::StringToUint64(command.substr(name.size()), value);
    }
  }
  if (base::StartsWith(command, "dst_mac ")) {
    const std::string mac = command.substr(8);
    destinations_[file] = mac;
    if (mac == kNullMac) return;
    const std::string directory = StationDirectory(file, mac);
    if (!base::PathExists(base::FilePath(directory + "/tx_success_bytes"))) {
      base::CreateDirectory(base::FilePath(directory));
      WriteStationFiles(directory, 0);
    }
  }
}

void FakePktgen::StartDevices() {
  const std::string pktgen = Rooted(kPktgenDirectory);
  for (const std::string& device : added_devices_) {
    const std::string path = pktgen + "/" + device;
    auto status = status_fds_.find(path);
    if (status == status_fds_.end()) continue;
    const base::TimeTicks now = base::TimeTicks::Now();
    const Device& settings = devices_[device];
    const uint64_t packet_size = std::max<uint64_t>(settings.packet_size, 1);
    if (GetValue("start", "") != "never") {
      AppendLine(path, status->second, kStartedLine);
      // A count of 0 runs until stopped, as the kernel's.
      uint64_t rate = 0;
      base::StringToUint64(GetValue("tx_bytes_per_second", "1250000"), &rate);
      const double packets_per_second =
          settings.delay_ns > 0 ? 1e9 / static_cast<double>(settings.delay_ns)
                                : static_cast<double>(rate) / packet_size;
      Run run;
      run.start = now;
      run.packets_per_second = packets_per_second;
      run.count = settings.count;
      run.packet_size = packet_size;
      if (settings.count > 0 && packets_per_second > 0) {
        const double seconds = settings.count / packets_per_second;
        run.end = now + base::TimeDelta::Microseconds(
                            static_cast<int64_t>(std::min(seconds, 1e9) * 1e6));
      }
      runs_[path] = run;
    }
    auto destination = destinations_.find(device);
    if (destination == destinations_.end() || destination->second == kNullMac) {
      continue;
    }
    Flow flow;
    flow.station_directory = StationDirectory(device, destination->second);
    flow.start = now;
    flow.total_bytes =
        settings.count > 0 ? settings.count * packet_size : UINT64_MAX;
    std::string bytes;
    base::ReadFileToString(
        base::FilePath(flow.station_directory + "/tx_success_bytes"), &bytes);
    base::StringToUint64(base::TrimWhitespaceASCII(bytes), &flow.start_bytes);
    flows_[flow.station_directory] = flow;
  }
  if (!flows_.empty() && !counter_timer_.IsRunning()) {
    counter_timer_.Start(kCounterPeriod, [this] { UpdateCounters(); });
  }
  EndRuns(base::TimeTicks::Now(), /*all=*/false);
}

void FakePktgen::EndRuns(base::TimeTicks now, bool all) {
  run_end_timer_.Stop();
  std::optional<base::TimeTicks> next;
  for (auto it = runs_.begin(); it != runs_.end();) {
    const Run& run = it->second;
    if (!all && (!run.end || *run.end > now)) {
      if (run.end && (!next || *run.end < *next)) next = run.end;
      ++it;
      continue;
    }
    const bool complete = run.end && *run.end <= now;
    const base::TimeTicks end = complete ? *run.end : now;
    const int64_t micros = (end - run.start).InMicroseconds();
    const uint64_t sent =
        complete ? run.count
                 : static_cast<uint64_t>(run.packets_per_second * micros / 1e6);
    auto status = status_fds_.find(it->first);
    if (status != status_fds_.end()) {
      AppendLine(it->first, status->second,
                 "Result: OK: " + std::to_string(micros) + "(c" +
                     std::to_string(micros) + "+d0) usec, " +
                     std::to_string(sent) + " (" +
                     std::to_string(run.packet_size) + "byte,0frags)\n");
    }
    it = runs_.erase(it);
  }
  if (next) {
    run_end_timer_.Start(*next - now,
                         [this] { EndRuns(base::TimeTicks::Now(), false); });
  }
}

void FakePktgen::UpdateCounters() {
  uint64_t rate = 0;
  base::StringToUint64(GetValue("tx_bytes_per_second", "1250000"), &rate);
  const base::TimeTicks now = base::TimeTicks::Now();
  for (const auto& [directory, flow] : flows_) {
    const uint64_t sent = static_cast<uint64_t>(
        (now - flow.start).InMicroseconds() * static_cast<double>(rate) / 1e6);
    WriteStationFiles(directory,
                      flow.start_bytes + std::min(sent, flow.total_bytes));
  }
}

void FakePktgen::AppendLine(const std::string& path, int fd,
                            const std::string& line) {
  const size_t length = line.size();
  if (HANDLE_EINTR(write(fd, line.data(), length)) !=
      static_cast<ssize_t>(length)) {
    PLOG(ERROR) << "Unable to write the status of " << path;
    return;
  }
  // Appended behind whatever the daemon wrote that was not taken yet: the
  // reader passes over it there.
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (end >= static_cast<off_t>(length)) {
    own_lines_[path].insert(static_cast<size_t>(end) - length);
  }
}

std::string FakePktgen::StationDirectory(const std::string& interface_name,
                                         const std::string& mac) const {
  return Rooted(kDebugfsDirectory) + "/phy" + Phy(interface_name) +
         "/netdev:" + interface_name + "/stations/" + mac;
}

void FakePktgen::WriteStationFiles(const std::string& directory,
                                   uint64_t bytes) {
  // Replaced whole: the daemon reads them while they change.
  base::WriteFileAtomicallyUnflushed(
      base::FilePath(directory + "/tx_success_bytes"),
      std::to_string(bytes) + "\n");
  base::WriteFileAtomicallyUnflushed(
      base::FilePath(directory + "/peer_ps_state"),
      GetValue("peer_ps_state", "0") + "\n");
}

}  // namespace aptest
