// helmsman with instant fakes: the round-trip latency of Configuration.Set
// (median and 99th percentile over --calls calls) for a changed and an
// identical configuration, with the controller's store on a disk and on
// tmpfs, each quiet and beside a background writer on the same filesystem
// (the settings file and the services' marker go to tmpfs in both, as on a
// node, where the stateless root is under /var/run; --stateless_beside_store
// puts them beside the store instead); then the daemon's idle memory. Beside
// each Set figure, the CPU time that helmsman and the fakes spent per call: on
// a loaded machine the latency is mostly waiting for a core, and the CPU time
// shows what is left of it on an idle one. The Wi-Fi manager, Upstart and the
// cloud daemon are each played by a fakes process of their own, as the real
// services are separate processes (so that the cloud daemon's taking in a push
// does not hold up the next Set's Wi-Fi call); --one_fakes_process hosts them
// all in one. Run by hand:
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DAP_BUILD_BENCH=ON
//   cmake --build build-bench --target helmsman_bench
//   build-bench/bench/helmsman_bench [--calls=1000] [--disk_dir=/var/tmp]
//       [--tmpfs_dir=/dev/shm] [--writer_mb_per_s=160] [--helmsman=PATH]
//       [--one_fakes_process] [--stateless_beside_store]
// The writer rewrites one file of at most 512 MB in place at the given rate
// (buffered, so the kernel flushes it behind its back, as a download or a
// log would) and is stopped when its rows are done.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "testing/child_process.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace {

struct Flags {
  int calls = 1000;
  std::string disk_dir = "/var/tmp";
  std::string tmpfs_dir = "/dev/shm";
  int writer_mb_per_s = 160;
  std::string helmsman = HELMSMAN_PATH;
  bool one_fakes_process = false;
  bool stateless_beside_store = false;
};

bool ParseFlags(int argc, char** argv, Flags* flags) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name, std::string* out) {
      std::string prefix = std::string("--") + name + "=";
      if (arg.rfind(prefix, 0) != 0) return false;
      *out = arg.substr(prefix.size());
      return true;
    };
    std::string text;
    if (arg == "--one_fakes_process") {
      flags->one_fakes_process = true;
    } else if (arg == "--stateless_beside_store") {
      flags->stateless_beside_store = true;
    } else if (value("calls", &text)) {
      flags->calls = std::max(1, std::atoi(text.c_str()));
    } else if (value("writer_mb_per_s", &text)) {
      flags->writer_mb_per_s = std::max(1, std::atoi(text.c_str()));
    } else if (!value("disk_dir", &flags->disk_dir) &&
               !value("tmpfs_dir", &flags->tmpfs_dir) &&
               !value("helmsman", &flags->helmsman)) {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::string contents;
  base::ReadFileToString(path, &contents);
  return contents;
}

// A field of /proc/PID/status or smaps_rollup, in KiB.
long ProcKiB(pid_t pid, const char* file, const char* field) {
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/" + file);
  size_t at = text.find(std::string("\n") + field + ":");
  if (at == std::string::npos) return -1;
  return std::stol(text.substr(at + std::strlen(field) + 2));
}

// User and system CPU time of a process so far, in milliseconds.
double CpuMs(pid_t pid) {
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which is in parentheses.
  size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream fields(text.substr(at + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks * 1000.0 / sysconf(_SC_CLK_TCK);
}

double CpuMs(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t pid : pids) sum += CpuMs(pid);
  return sum;
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(fraction * (values.size() - 1) + 0.5);
  return values[index];
}

// Writes `mb_per_s` MB a second into `directory`/writer.data, wrapping at
// 512 MB, until it is killed (or after ten minutes at most).
pid_t StartWriter(const std::string& directory, int mb_per_s) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  const std::string path = directory + "/writer.data";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) _exit(1);
  unlink(path.c_str());  // Its space goes with the writer.
  constexpr size_t kChunk = 1 << 20;
  constexpr off_t kWrap = off_t{512} << 20;
  std::vector<char> chunk(kChunk, 'w');
  const auto start = std::chrono::steady_clock::now();
  off_t offset = 0;
  for (long written = 0;; ++written) {
    const auto due =
        start + std::chrono::microseconds(written * 1000000L / mb_per_s);
    std::this_thread::sleep_until(due);
    if (std::chrono::steady_clock::now() - start > std::chrono::minutes(10))
      _exit(0);
    if (pwrite(fd, chunk.data(), kChunk, offset) < 0) _exit(1);
    offset = (offset + static_cast<off_t>(kChunk)) % kWrap;
  }
}

void StopWriter(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class Bench {
 public:
  Bench(const Flags& flags, dbus::Bus* bus, std::vector<pid_t> fakes_pids,
        pid_t bus_pid)
      : flags_(flags),
        bus_(bus),
        fakes_pids_(std::move(fakes_pids)),
        bus_pid_(bus_pid) {}

  // Runs helmsman with its two roots under `directory` and measures both
  // kinds of Set, quiet and with the writer. False on a failure.
  bool RunOn(const char* filesystem, const std::string& directory) {
    // The paths stay short: the store's links name the new directories by
    // their whole path, and on ext4 a link of 60 bytes or more takes a disk
    // block of its own (written on every flush, discarded when it is
    // replaced) where a node's, under /var/lib/ap/controller, fits in its
    // inode.
    base::ScopedTempDir base_dir, stateless_dir;
    if (!base_dir.CreateUniqueTempDirUnderPath(base::FilePath(directory))) {
      std::perror(directory.c_str());
      return false;
    }
    const std::string base = base_dir.GetPath().string();
    const std::string stateful = base + "/stateful";
    std::string stateless = base + "/stateless";
    if (!flags_.stateless_beside_store) {
      if (!stateless_dir.CreateUniqueTempDirUnderPath(
              base::FilePath(flags_.tmpfs_dir))) {
        std::perror(flags_.tmpfs_dir.c_str());
        return false;
      }
      stateless = stateless_dir.GetPath().string();
    }
    if (!base::CreateDirectory(stateful) || !base::CreateDirectory(stateless))
      return false;

    aptest::ChildProcess helmsman;
    // Its log lines would drown the figures.
    helmsman.Start({"/bin/sh", "-c",
                    "exec '" + flags_.helmsman + "' --stateful_root='" +
                        stateful + "' --stateless_root='" + stateless +
                        "' 2>/dev/null"});
    if (!aptest::RunLoopUntil([&]() {
          return !bus_->GetServiceOwnerAndBlock("org.salvetto.ap.Controller")
                      .empty();
        })) {
      return false;
    }
    helmsman_pid_ = helmsman.pid();
    proxy_ = bus_->GetObjectProxy(
        "org.salvetto.ap.Controller",
        dbus::ObjectPath("/org/salvetto/ap/Controller/Configuration"));
    if (!PrepareConfigurations()) return false;

    for (bool with_writer : {false, true}) {
      pid_t writer =
          with_writer ? StartWriter(base, flags_.writer_mb_per_s) : 0;
      if (with_writer) sleep(2);  // Let dirty data build up.
      const std::string conditions =
          std::string(filesystem) + (with_writer ? ", writer" : ", quiet");
      bool ok = MeasureFlushes("3 flushes alone, " + conditions, base) &&
                Measure("changed Set, " + conditions,
                        [&](int i) { return changing_[i % 2]; }) &&
                Measure("identical Set, " + conditions,
                        [&](int) { return changing_[0]; });
      StopWriter(writer);
      if (!ok) return false;
    }

    // Idle: let the daemon settle after the work above.
    for (int i = 0; i < 20; ++i) {
      base::MessageLoop::current()->RunUntilIdle();
      usleep(100 * 1000);
    }
    std::printf(
        "helmsman idle (%s): RSS %ld KiB, PSS %ld KiB, private %ld KiB\n",
        filesystem, ProcKiB(helmsman_pid_, "status", "VmRSS"),
        ProcKiB(helmsman_pid_, "smaps_rollup", "Pss"),
        ProcKiB(helmsman_pid_, "smaps_rollup", "Private_Clean") +
            ProcKiB(helmsman_pid_, "smaps_rollup", "Private_Dirty"));
    helmsman.Terminate();
    // The next run's helmsman takes the name again.
    return aptest::RunLoopUntil([&]() {
      return bus_->GetServiceOwnerAndBlock("org.salvetto.ap.Controller")
          .empty();
    });
  }

 private:
  // Two configurations that differ in one setting, so every Set with them
  // in turn is a full apply with a restart of the services; sending the
  // first again and again stores a directory but restarts nothing.
  bool PrepareConfigurations() {
    dbus::MethodCall get(*proxy_, "org.salvetto.ap.Controller.Configuration",
                         "Get");
    std::unique_ptr<dbus::Response> response =
        proxy_->CallMethodAndBlock(&get, -1);
    std::vector<uint8_t> bytes;
    if (!response ||
        !dbus::MessageReader(response.get()).PopArrayOfBytesAsVector(&bytes)) {
      return false;
    }
    quorvane::ap::DeviceConfiguration base_configuration;
    base_configuration.ParseFromArray(bytes.data(), bytes.size());
    changing_.assign(2, std::string());
    for (int i = 0; i < 2; ++i) {
      quorvane::ap::DeviceConfiguration c = base_configuration;
      c.mutable_wireless_network()->set_ssid(i ? "Harbor-A" : "Harbor-B");
      c.mutable_wireless_network()->set_primary_psk("harborpassphrase");
      changing_[i] = c.SerializeAsString();
    }
    return true;
  }

  template <typename NextBytes>
  bool Measure(const std::string& label, NextBytes next_bytes) {
    std::vector<double> ms;
    const double helmsman_cpu = CpuMs(helmsman_pid_);
    const double fakes_cpu = CpuMs(fakes_pids_);
    const double bus_cpu = CpuMs(bus_pid_);
    for (int i = 0; i < flags_.calls; ++i) {
      std::string serialized = next_bytes(i);
      dbus::MethodCall set(*proxy_, "org.salvetto.ap.Controller.Configuration",
                           "Set");
      dbus::MessageWriter(&set).AppendArrayOfBytes(
          std::vector<uint8_t>(serialized.begin(), serialized.end()));
      auto start = std::chrono::steady_clock::now();
      std::unique_ptr<dbus::Response> reply =
          proxy_->CallMethodAndBlock(&set, -1);
      auto end = std::chrono::steady_clock::now();
      if (!reply) {
        std::fprintf(stderr, "Set failed\n");
        return false;
      }
      ms.push_back(
          std::chrono::duration<double, std::milli>(end - start).count());
      // Drain property signals.
      if (i % 100 == 99) base::MessageLoop::current()->RunUntilIdle();
    }
    Report(label, ms);
    std::printf(
        "%-36s helmsman %.3f ms, fakes %.3f ms, bus daemon %.3f ms\n",
        "  CPU per call:", (CpuMs(helmsman_pid_) - helmsman_cpu) / flags_.calls,
        (CpuMs(fakes_pids_) - fakes_cpu) / flags_.calls,
        (CpuMs(bus_pid_) - bus_cpu) / flags_.calls);
    return true;
  }

  // The floor of any durable store on this filesystem: what the store's
  // three flushes cost without the rest of an apply (a small file written
  // and synced, renamed, its directory synced twice).
  bool MeasureFlushes(const std::string& label, const std::string& directory) {
    const std::string temp = directory + "/flush.tmp";
    const std::string file = directory + "/flush";
    std::vector<double> ms;
    for (int i = 0; i < flags_.calls; ++i) {
      auto start = std::chrono::steady_clock::now();
      int fd =
          open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      bool ok = fd >= 0 && dir >= 0 && write(fd, "x", 1) == 1 &&
                fsync(fd) == 0 && rename(temp.c_str(), file.c_str()) == 0 &&
                fsync(dir) == 0 && fsync(dir) == 0;
      if (fd >= 0) close(fd);
      if (dir >= 0) close(dir);
      if (!ok) {
        std::perror(label.c_str());
        return false;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(
                       std::chrono::steady_clock::now() - start)
                       .count());
    }
    Report(label, ms);
    return true;
  }

  void Report(const std::string& label, const std::vector<double>& ms) {
    std::printf("%-36s p50 %7.3f ms   p99 %7.3f ms   (%d calls)\n",
                label.c_str(), Percentile(ms, 0.5), Percentile(ms, 0.99),
                flags_.calls);
    std::fflush(stdout);
  }

  const Flags& flags_;
  dbus::Bus* bus_;
  std::vector<pid_t> fakes_pids_;
  pid_t bus_pid_;
  pid_t helmsman_pid_ = 0;
  dbus::ObjectProxy* proxy_ = nullptr;
  std::vector<std::string> changing_;
};

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, &flags)) return 2;
  aptest::PrivateBus bus_daemon;
  if (!bus_daemon.Start()) return 1;
  aptest::TempFilesystemRoot root;
  // The monitor, not run here, makes the station identifiers' salt at its
  // start on a node; without it every cloud push would look for it again.
  if (!root.PrepareDeviceImage(AP_CONTROLLER_DEFAULTS_PBF) ||
      !root.WriteFile("/var/lib/ap/monitor/station_id_salt",
                      std::string(16, 's'))) {
    return 1;
  }

  base::MessageLoop loop;
  dbus::Bus bus;
  if (!bus.Connect()) return 1;
  // helmsman pushes its cloud state after every Set: the cloud daemon answers.
  std::vector<std::vector<std::string>> groups = {
      {"upstart", "tlsdate"}, {"wifi-manager"}, {"tessaly"}};
  if (flags.one_fakes_process) {
    groups = {{"upstart", "tlsdate", "wifi-manager", "tessaly"}};
  }
  std::vector<std::unique_ptr<aptest::ChildProcess>> fakes;
  std::vector<pid_t> fakes_pids;
  for (size_t i = 0; i < groups.size(); ++i) {
    fakes.push_back(std::make_unique<aptest::ChildProcess>());
    const std::string control =
        i == 0 ? "" : "org.quorvane.ap.Testing.Fakes" + std::to_string(i);
    if (!aptest::StartFakes(fakes.back().get(), &bus, groups[i], control))
      return 1;
    fakes_pids.push_back(fakes.back()->pid());
  }

  Bench bench(flags, &bus, fakes_pids, bus_daemon.pid());
  bool ok = bench.RunOn("disk", flags.disk_dir) &&
            bench.RunOn("tmpfs", flags.tmpfs_dir);

  for (auto& process : fakes) process->Terminate();
  bus.ShutdownAndBlock();
  return ok ? 0 : 1;
}
