// GET /api/v1/status through the web router to portico: requests per second
// and latency, beside a trivial JSON handler process (web_reply_handler)
// behind the same router in the same run, so the figures show what the
// status endpoint itself costs. portico runs with the real helmsman and the
// fakes of the connection manager, the cloud-registration daemon and the
// update engine. Run by hand:
//   cmake -S . -B build-bench -DAP_BUILD_BENCH=ON
//   cmake --build build-bench --target portico_bench
//   build-bench/bench/portico_bench [clients] [seconds]

#include <curl/curl.h>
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
};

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
  for (const auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  Result result;
  result.errors = errors;
  if (all.empty()) return result;
  result.requests_per_second = all.size() / seconds;
  result.p50_ms = all[all.size() / 2];
  result.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return result;
}

void Print(const char* label, const Result& result) {
  printf("%-34s %9.1f req/s  p50 %7.2f ms  p99 %7.2f ms  errors %ld\n", label,
         result.requests_per_second, result.p50_ms, result.p99_ms,
         result.errors);
}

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
  curl_global_init(CURL_GLOBAL_ALL);

  aptest::PrivateBus bus_daemon;
  if (!bus_daemon.Start()) return 1;
  aptest::TempFilesystemRoot root;
  root.WriteFile("/etc/lsb-release",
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
  plovenix.SetProperty("/ipconfig/wan", "Address",
                       std::string("198.51.100.7"), false);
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
  reply_handler.Start({"/bin/sh", "-c",
                       std::string("exec '") + REPLY_HANDLER_PATH +
                           "' 2>/dev/null"});
  std::string base = router.Url("http") + "/api/v1/";
  if (!WaitFor200(base + "status") || !WaitFor200(base + "reply/json")) {
    fprintf(stderr, "the handlers did not come up\n");
    return 1;
  }

  printf("%d clients, %.1f s each\n", clients, seconds);
  Result reply = Load(base + "reply/json", clients, seconds);
  Print("trivial JSON handler (peer)", reply);
  Result full = Load(base + "status", clients, seconds);
  Print("portico GET status (4 sections)", full);
  Result system = Load(base + "status?type=system", clients, seconds);
  Print("portico GET status?type=system", system);
  if (full.requests_per_second > 0) {
    printf("peer / full status throughput: %.1fx\n",
           reply.requests_per_second / full.requests_per_second);
  }
  portico.Terminate();
  reply_handler.Terminate();
  router.Stop();
  controller.Stop();
  bus->ShutdownAndBlock();
  return 0;
}
