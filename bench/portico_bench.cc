// GET /api/v1/status through the web router to portico: requests per second,
// latency and CPU time per request, beside a trivial JSON handler process
// (web_reply_handler) behind the same router, in interleaved rounds of the
// same run, so the figures show what the status endpoint itself costs.
// portico runs with the real helmsman and the fakes of the connection
// manager, the cloud-registration daemon and the update engine. The CPU time
// is that of every process the benchmark started (bus daemon, fakes,
// helmsman, router, handlers), and portico's alone. Pin the whole run:
//   cmake -S . -B build-bench -DAP_BUILD_BENCH=ON
//   cmake --build build-bench --target portico_bench
//   taskset -c 2,3 build-bench/bench/portico_bench [clients] [seconds]
//       [rounds]

#include <curl/curl.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/object_path.h"
#include "testing/child_process.h"
#include "testing/controller_node.h"
#include "testing/fakes/fake_plovenix.h"
#include "testing/fakes_client.h"
#include "testing/http_client.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "testing/web_router_process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
  double requests_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long errors = 0;
  // CPU time per request of all the started processes, and of portico.
  double cpu_us = 0;
  double portico_cpu_us = 0;
};

// User and system CPU time of |pid| so far, in microseconds, and its
// parent.
double CpuMicroseconds(pid_t pid, pid_t* parent = nullptr) {
  std::string stat;
  if (!base::ReadFileToString(
          base::FilePath("/proc/" + std::to_string(pid) + "/stat"), &stat)) {
    return 0;
  }
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  int ppid = 0;
  unsigned long long utime = 0, stime = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
  // cmajflt utime stime
  if (std::sscanf(stat.c_str() + at + 2,
                  "%*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ppid,
                  &utime, &stime) != 3) {
    return 0;
  }
  if (parent) *parent = ppid;
  return static_cast<double>(utime + stime) * 1e6 /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU time of every child of this process so far.
double ChildrenCpuMicroseconds() {
  double total = 0;
  DIR* dir = opendir("/proc");
  if (!dir) return 0;
  while (dirent* entry = readdir(dir)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    pid_t parent = 0;
    double used = CpuMicroseconds(pid, &parent);
    if (parent == getpid()) total += used;
  }
  closedir(dir);
  return total;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// |clients| threads, each with one kept-alive connection, sending |url| one
// request after another for |seconds|.
Result Load(const std::string& url, int clients, double seconds) {
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<long> errors{0};
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      CURL* curl = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "Host: localhost");
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
      while (Clock::now() < end) {
        auto start = Clock::now();
        long status = 0;
        if (curl_easy_perform(curl) == CURLE_OK) {
          curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        }
        if (status != 200) {
          ++errors;
          continue;
        }
        latencies[i].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start)
                .count());
      }
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<double> all;
  for (const auto& list : latencies)
    all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  Result result;
  result.errors = errors;
  if (all.empty()) return result;
  result.requests_per_second = all.size() / seconds;
  result.p50_ms = all[all.size() / 2];
  result.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return result;
}

Result Measure(const std::string& url, int clients, double seconds,
               pid_t portico) {
  double all = -ChildrenCpuMicroseconds();
  double own = -CpuMicroseconds(portico);
  Result result = Load(url, clients, seconds);
  all += ChildrenCpuMicroseconds();
  own += CpuMicroseconds(portico);
  double requests = result.requests_per_second * seconds;
  if (requests > 0) {
    result.cpu_us = all / requests;
    result.portico_cpu_us = own / requests;
  }
  return result;
}

void Print(const char* label, const Result& result) {
  printf(
      "  %-32s %7.1f req/s  p50 %6.2f ms  p99 %6.2f ms  cpu %6.0f us/req"
      " (portico %5.0f)  errors %ld\n",
      label, result.requests_per_second, result.p50_ms, result.p99_ms,
      result.cpu_us, result.portico_cpu_us, result.errors);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string Spread(const std::vector<double>& values, const char* format) {
  if (values.empty()) return "-";
  auto [low, high] = std::minmax_element(values.begin(), values.end());
  char text[128];
  std::string f = std::string(format) + " [" + format + "-" + format + "]";
  snprintf(text, sizeof(text), f.c_str(), Median(values), *low, *high);
  return text;
}

struct Summary {
  std::vector<double> rate, p99, cpu, portico_cpu;
  void Add(const Result& r) {
    rate.push_back(r.requests_per_second);
    p99.push_back(r.p99_ms);
    cpu.push_back(r.cpu_us);
    portico_cpu.push_back(r.portico_cpu_us);
  }
  void Print(const char* label) const {
    printf("%-32s %s req/s  p99 %s ms  cpu %s us/req  portico %s us/req\n",
           label, Spread(rate, "%.0f").c_str(), Spread(p99, "%.1f").c_str(),
           Spread(cpu, "%.0f").c_str(), Spread(portico_cpu, "%.0f").c_str());
  }
};

bool WaitFor200(const std::string& url) {
  for (int i = 0; i < 500; ++i) {
    aptest::HttpRequest request;
    request.url = url;
    request.headers = {"Host: localhost"};
    if (aptest::HttpFetch(request).status == 200) return true;
    usleep(20000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::atoi(argv[1]) : 4;
  double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  curl_global_init(CURL_GLOBAL_ALL);

  aptest::PrivateBus bus_daemon;
  if (!bus_daemon.Start()) return 1;
  aptest::TempFilesystemRoot root;
  root.WriteFile(
      "/etc/lsb-release",
      "QUORVANE_RELEASE_VERSION=1.0\nQUORVANE_RELEASE_TRACK=stable\n");
  base::MessageLoop loop;
  auto bus = std::make_shared<dbus::Bus>();
  if (!bus->Connect()) return 1;
  aptest::ControllerNode controller(&root);
  if (!controller.Start(HELMSMAN_PATH, AP_CONTROLLER_DEFAULTS_PBF,
                        {"plovenix", "tessaly", "update-engine"})) {
    fprintf(stderr, "%s\n", controller.error().c_str());
    return 1;
  }
  // A WAN with its IP configuration, offline, so no PPPoE probe runs.
  aptest::PlovenixControl plovenix(bus.get());
  plovenix.AddObject("/device/wan0", "org.salvetto.plovenix.Device");
  plovenix.AddObject("/service/wan", "org.salvetto.plovenix.Service");
  plovenix.AddObject("/ipconfig/wan", "org.salvetto.plovenix.IPConfig");
  plovenix.SetProperty("/device/wan0", "Ethernet.LinkUp", false, false);
  plovenix.SetProperty("/service/wan", "Device",
                       dbus::ObjectPath("/device/wan0"), false);
  plovenix.SetProperty("/service/wan", "IPConfig",
                       dbus::ObjectPath("/ipconfig/wan"), false);
  plovenix.SetProperty("/ipconfig/wan", "Address", std::string("198.51.100.7"),
                       false);
  plovenix.SetProperty("/ipconfig/wan", "Method", std::string("dhcp"), false);
  plovenix.SetProperty(
      "/", "ServiceCompleteList",
      std::vector<dbus::ObjectPath>{dbus::ObjectPath("/service/wan")}, false);
  plovenix.SetProperty("/", "ConnectionState", std::string("online"), false);
  aptest::FakesClient(bus.get()).SetValue("update-engine", "last_checked",
                                          "100");

  aptest::WebRouterProcess router;
  if (!router.Start(WEBROUTER_PATH, root.Resolve("/webrouter.log"))) return 1;
  aptest::ChildProcess portico, reply_handler;
  portico.Start({"/bin/sh", "-c",
                 std::string("exec '") + PORTICO_PATH + "' 2>/dev/null"});
  reply_handler.Start(
      {"/bin/sh", "-c",
       std::string("exec '") + REPLY_HANDLER_PATH + "' 2>/dev/null"});
  std::string base = router.Url("http") + "/api/v1/";
  if (!WaitFor200(base + "status") || !WaitFor200(base + "reply/json")) {
    fprintf(stderr, "the handlers did not come up\n");
    return 1;
  }

  std::string loadavg;
  base::ReadFileToString(base::FilePath("/proc/loadavg"), &loadavg);
  printf(
      "%d clients, %.1f s per endpoint and round, %d rounds, load average %s",
      clients, seconds, rounds, loadavg.c_str());
  const struct {
    const char* label;
    std::string url;
  } kEndpoints[] = {
      {"trivial JSON handler (peer)", base + "reply/json"},
      {"portico GET status (4 sections)", base + "status"},
      {"portico GET status?type=system", base + "status?type=system"},
  };
  constexpr size_t kCount = std::size(kEndpoints);
  Summary summaries[kCount];
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    printf("round %d\n", round + 1);
    Result results[kCount];
    // Each round starts with another endpoint.
    for (size_t i = 0; i < kCount; ++i) {
      size_t which = (i + static_cast<size_t>(round)) % kCount;
      results[which] =
          Measure(kEndpoints[which].url, clients, seconds, portico.pid());
    }
    for (size_t i = 0; i < kCount; ++i) {
      Print(kEndpoints[i].label, results[i]);
      summaries[i].Add(results[i]);
    }
    if (results[0].requests_per_second > 0) {
      ratios.push_back(results[1].requests_per_second /
                       results[0].requests_per_second);
    }
  }
  printf("median [range] of %d rounds\n", rounds);
  for (size_t i = 0; i < kCount; ++i) {
    summaries[i].Print(kEndpoints[i].label);
  }
  printf("full status / peer throughput: %s\n", Spread(ratios, "%.3f").c_str());
  loadavg.clear();
  base::ReadFileToString(base::FilePath("/proc/loadavg"), &loadavg);
  printf("load average at the end %s", loadavg.c_str());
  portico.Terminate();
  reply_handler.Terminate();
  router.Stop();
  controller.Stop();
  bus->ShutdownAndBlock();
  return 0;
}
