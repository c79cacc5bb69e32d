// Guest listings of the smart-light bridges (GET /api/v1/connected-devices
// on the guest network) through the web router to deedgate, with nearhand
// paired to two stand-in bridges: a large one (2,100 lights by default,
// about 950 KB of lights answer, as a LAN device posing as a bridge sends)
// beside a small one (3 lights). Requests per second in interleaved rounds
// beside a trivial JSON handler behind the same router (the peer), then the
// private memory (USS, KiB) of nearhand and deedgate under that load, and
// of nearhand again once the large bridge is unpaired. helmsman publishes
// the guest network; the fakes of the cloud-registration daemon and the
// controller's platform stand for the rest. Pin the
// whole run, and build without sanitizers:
//   cmake -S . -B build-bench -DAP_BUILD_BENCH=ON
//   cmake --build build-bench --target deedgate_listing_bench
//   taskset -c 2,3 build-bench/bench/deedgate_listing_bench [clients]
//       [seconds] [rounds] [lights] [nearhand] [deedgate]
// The last two name other builds of the daemons to measure.

#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ap-daemons/common/controller_configuration_proxy.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/base/sha256.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/dbus/data_serialization.h"
#include "platform/stavro/dbus/dbus_method_call.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/child_process.h"
#include "testing/controller_node.h"
#include "testing/fakes/fake_hue_bridge.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes_client.h"
#include "testing/http_client.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "testing/web_router_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kSalt[] = "0123456789abcdef";
constexpr char kSmallMac[] = "aa:bb:cc:dd:ee:01";
constexpr char kLargeMac[] = "aa:bb:cc:dd:ee:02";

// The station id of |mac| under kSalt.
std::string StationId(const std::string& mac) {
  std::string hex = mac;
  hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
  return base::ToUpperASCII(
      base::HexEncode(base::SHA256HashString(kSalt + hex)));
}

size_t Discard(char*, size_t size, size_t count, void* bytes) {
  *static_cast<size_t*>(bytes) += size * count;
  return size * count;
}

struct Result {
  double requests_per_second = 0;
  double body_bytes = 0;
  long errors = 0;
};

// |clients| threads, each with one kept-alive connection, sending GET |url|
// one after another for |seconds|.
Result Load(const std::string& url, int clients, double seconds) {
  std::atomic<long> done{0}, errors{0};
  std::atomic<size_t> bytes{0};
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      CURL* curl = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "Host: localhost");
      size_t received = 0;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
      while (Clock::now() < end) {
        long status = 0;
        if (curl_easy_perform(curl) == CURLE_OK) {
          curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        }
        if (status == 200) {
          ++done;
        } else {
          ++errors;
        }
      }
      bytes += received;
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
    });
  }
  for (std::thread& thread : threads) thread.join();
  Result result;
  result.requests_per_second = done / seconds;
  result.body_bytes = done ? static_cast<double>(bytes) / done : 0;
  result.errors = errors;
  return result;
}

// Private memory (Private_Clean + Private_Dirty of /proc/PID/smaps), KiB.
long PrivateMemory(pid_t pid) {
  std::string smaps;
  if (!base::ReadFileToString(
          base::FilePath("/proc/" + std::to_string(pid) + "/smaps"), &smaps)) {
    return -1;
  }
  long total = 0;
  for (const std::string& line : base::SplitString(
           smaps, "\n", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY)) {
    if (line.rfind("Private_Clean:", 0) == 0 ||
        line.rfind("Private_Dirty:", 0) == 0) {
      total += atol(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// A loopback address of this run alone: port 80 of it is free.
std::string LoopbackAddress(unsigned salt) {
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(10 + (pid / 62500 + salt) % 240) + "." +
         std::to_string((pid / 250) % 250 + 1) + "." +
         std::to_string(pid % 250 + 1);
}

bool WaitUntil(const std::function<bool()>& condition, int seconds) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (condition()) return true;
    usleep(20000);
  }
  return false;
}

aptest::HttpResult Fetch(const std::string& url) {
  aptest::HttpRequest request;
  request.url = url;
  request.headers = {"Host: localhost"};
  return aptest::HttpFetch(request);
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? atoi(argv[1]) : 4;
  const double seconds = argc > 2 ? atof(argv[2]) : 5.0;
  const int rounds = argc > 3 ? atoi(argv[3]) : 3;
  const std::string lights = argc > 4 ? argv[4] : "2100";
  const std::string nearhand_path = argc > 5 ? argv[5] : NEARHAND_PATH;
  const std::string deedgate_path = argc > 6 ? argv[6] : DEEDGATE_PATH;
  curl_global_init(CURL_GLOBAL_ALL);

  aptest::PrivateBus bus_daemon;
  if (!bus_daemon.Start()) return 1;
  aptest::TempFilesystemRoot root;
  root.WriteFile(
      "/etc/lsb-release",
      "QUORVANE_RELEASE_VERSION=1.0\nQUORVANE_RELEASE_TRACK=stable\n");
  root.WriteFile("/bin/is-developer-device", "#!/bin/sh\nexit 1\n");
  base::SetPosixFilePermissions(
      base::FilePath(root.Resolve("/bin/is-developer-device")), 0755);
  const char* path = getenv("PATH");
  setenv("PATH", (root.Resolve("/bin") + ":" + (path ? path : "")).c_str(), 1);
  base::MessageLoop loop;
  auto bus = std::make_shared<dbus::Bus>();
  if (!bus->Connect()) return 1;

  // The small bridge beside the other fakes, the large one in a fakes
  // program of its own.
  const std::string small_address = LoopbackAddress(0);
  const std::string large_address = LoopbackAddress(7);
  aptest::ChildProcess large_bridge_process;
  setenv(aptest::FakeHueBridge::kAddressVariable, large_address.c_str(), 1);
  setenv(aptest::FakeHueBridge::kLightsVariable, lights.c_str(), 1);
  if (!aptest::StartFakes(&large_bridge_process, bus.get(),
                          {aptest::FakeHueBridge::kName},
                          "org.quorvane.ap.Testing.Fakes.LargeBridge")) {
    fprintf(stderr, "the large bridge did not start\n");
    return 1;
  }
  unsetenv(aptest::FakeHueBridge::kLightsVariable);
  setenv(aptest::FakeHueBridge::kAddressVariable, small_address.c_str(), 1);
  root.WriteFile("/var/lib/ap/monitor/station_id_salt", kSalt);
  aptest::ControllerNode controller(&root);
  if (!controller.Start(
          HELMSMAN_PATH, AP_CONTROLLER_DEFAULTS_PBF,
          {aptest::FakeTessaly::kName, aptest::FakeHueBridge::kName})) {
    fprintf(stderr, "%s\n", controller.error().c_str());
    return 1;
  }
  unsetenv(aptest::FakeHueBridge::kAddressVariable);

  // Both bridges are stations of the LAN shared with the guest network,
  // whose welcome mat is on.
  const std::string small_bridge = StationId(kSmallMac);
  const std::string large_bridge = StationId(kLargeMac);
  {
    org::salvetto::ap::Controller::ConfigurationProxy proxy(bus.get());
    std::vector<uint8_t> bytes;
    stavro::ErrorPtr error;
    quorvane::ap::DeviceConfiguration configuration;
    if (!proxy.Get(&bytes, &error) ||
        !configuration.ParseFromArray(bytes.data(), bytes.size())) {
      fprintf(stderr, "no configuration\n");
      return 1;
    }
    quorvane::ap::GuestNetwork* guest = configuration.mutable_guest_network();
    guest->set_ssid("Guests");
    guest->set_psk("guest-passphrase");
    guest->mutable_welcome_mat()->set_enabled(true);
    guest->clear_shared_station();
    for (const char* mac : {kSmallMac, kLargeMac}) {
      guest->add_shared_station()->set_mac_address(mac);
    }
    const std::string text = configuration.SerializeAsString();
    if (!proxy.Set(std::vector<uint8_t>(text.begin(), text.end()), &error)) {
      fprintf(stderr, "Set failed\n");
      return 1;
    }
  }
  dbus::ObjectProxy* tessaly =
      bus->GetObjectProxy(aptest::FakeTessaly::kService,
                          dbus::ObjectPath(aptest::FakeTessaly::kManagerPath));
  {
    dbus::MethodCall call(*tessaly, aptest::FakeTessaly::kManagerInterface,
                          "UpdateState");
    dbus::MessageWriter writer(&call);
    std::vector<stavro::VariantDictionary> stations;
    for (const auto& [id, address] :
         {std::make_pair(small_bridge, small_address),
          std::make_pair(large_bridge, large_address)}) {
      stations.push_back(
          {{"_id", id}, {"_ipAddresses", std::vector<std::string>{address}}});
    }
    stavro::dbus_utils::AppendValueToWriter(
        &writer, stavro::VariantDictionary{{"_apState._stations", stations}});
    if (!tessaly->CallMethodAndBlock(&call,
                                     dbus::ObjectProxy::TIMEOUT_USE_DEFAULT)) {
      fprintf(stderr, "UpdateState failed\n");
      return 1;
    }
  }

  aptest::WebRouterProcess router;
  if (!router.Start(WEBROUTER_PATH, root.Resolve("/webrouter.log"))) return 1;
  aptest::ChildProcess nearhand, deedgate, reply_handler;
  nearhand.Start({"/bin/sh", "-c",
                  "exec '" + nearhand_path + "' 2>'" +
                      root.Resolve("/nearhand.log") + "'"});
  deedgate.Start({"/bin/sh", "-c",
                  "exec '" + deedgate_path + "' 2>'" +
                      root.Resolve("/deedgate.log") + "'"});
  reply_handler.Start({"/bin/sh", "-c",
                       std::string("exec '") + REPLY_HANDLER_PATH +
                           "' --protocol_handler=http-guest 2>/dev/null"});
  const std::string base = router.Url("http-guest") + "/api/v1/";
  const std::string listing = base + "connected-devices";
  const std::string peer = base + "reply/json";
  if (!WaitUntil([&] { return Fetch(peer).status == 200; }, 10) ||
      !WaitUntil([&] { return Fetch(listing).status == 200; }, 30)) {
    std::string log;
    base::ReadFileToString(base::FilePath(root.Resolve("/deedgate.log")), &log);
    fprintf(stderr, "the handlers did not come up: %ld %ld\n%s\n",
            Fetch(peer).status, Fetch(listing).status, log.c_str());
    return 1;
  }

  auto execute = [&](const std::string& command, const std::string& bridge) {
    dbus::ObjectProxy* proxy = bus->GetObjectProxy(
        "org.salvetto.actions.LocalActions",
        dbus::ObjectPath("/org/salvetto/actions/LocalActions/Manager"));
    stavro::ErrorPtr error;
    auto response = stavro::dbus_utils::CallMethodAndBlock(
        proxy, "org.salvetto.actions.LocalActions.Manager", "ExecuteCommand",
        &error, command,
        stavro::VariantDictionary{{"_bridgeId", std::string(bridge)}});
    return response != nullptr;
  };
  for (const std::string& bridge : {small_bridge, large_bridge}) {
    if (!WaitUntil(
            [&] {
              return execute("_localActionConfiguration._pairHueBridge",
                             bridge);
            },
            20)) {
      fprintf(stderr, "pairing %s failed\n", bridge.c_str());
      return 1;
    }
  }
  // Both published; the small one polled. The large one shows its poll
  // when it changed what the bridge holds: a refused answer does not.
  std::string body;
  auto polled = [&](bool both) {
    aptest::HttpResult result = Fetch(listing);
    body = result.body;
    json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed["_hueBridges"].is_array()) return false;
    int paired = 0, reachable = 0;
    for (const json& bridge : parsed["_hueBridges"]) {
      paired += bridge.value("_quillpaneControlPaired", false);
      reachable += bridge.contains("_bridgeReachable");
    }
    return paired == 2 && reachable >= (both ? 2 : 1);
  };
  if (!WaitUntil([&] { return polled(false); }, 30)) {
    std::string log;
    base::ReadFileToString(base::FilePath(root.Resolve("/nearhand.log")), &log);
    fprintf(stderr, "the bridges were not published: %s\n%s\n",
            body.substr(0, 2000).c_str(), log.c_str());
    return 1;
  }
  WaitUntil([&] { return polled(true); }, 15);
  json parsed = json::parse(body);
  for (const json& bridge : parsed["_hueBridges"]) {
    const std::string reachable = bridge.contains("_bridgeReachable")
                                      ? bridge["_bridgeReachable"].dump()
                                      : "(no poll shown)";
    const size_t count =
        bridge.contains("_lights") ? bridge["_lights"].size() : 0;
    printf("%s: reachable %s, %zu lights\n",
           bridge.value("_bridgeId", "").c_str(), reachable.c_str(), count);
  }

  std::string loadavg;
  base::ReadFileToString(base::FilePath("/proc/loadavg"), &loadavg);
  printf("%d clients, %.1f s per endpoint and round, %d rounds, load %s",
         clients, seconds, rounds, loadavg.c_str());
  std::vector<double> listing_rates, peer_rates, ratios;
  long nearhand_peak = 0, deedgate_peak = 0;
  for (int round = 0; round < rounds; ++round) {
    Result results[2];
    for (int i = 0; i < 2; ++i) {
      int which = (i + round) % 2;
      results[which] = Load(which == 0 ? peer : listing, clients, seconds);
      nearhand_peak = std::max(nearhand_peak, PrivateMemory(nearhand.pid()));
      deedgate_peak = std::max(deedgate_peak, PrivateMemory(deedgate.pid()));
    }
    printf(
        "round %d: peer %.0f req/s, guest listing %.0f req/s (%.0f bytes, "
        "%ld errors)\n",
        round + 1, results[0].requests_per_second,
        results[1].requests_per_second, results[1].body_bytes,
        results[1].errors);
    peer_rates.push_back(results[0].requests_per_second);
    listing_rates.push_back(results[1].requests_per_second);
    if (results[0].requests_per_second > 0) {
      ratios.push_back(results[1].requests_per_second /
                       results[0].requests_per_second);
    }
  }
  printf("median: peer %.0f req/s, guest listing %.0f req/s, ratio %.3f\n",
         Median(peer_rates), Median(listing_rates), Median(ratios));
  printf(
      "private memory (KiB), highest after a round: nearhand %ld, "
      "deedgate %ld\n",
      nearhand_peak, deedgate_peak);

  // Unpaired, the large bridge is no longer polled.
  execute("_localActionConfiguration._unpairHueBridge", large_bridge);
  sleep(12);  // a poll period: an answer in flight has landed
  printf(
      "private memory (KiB) after unpairing the large bridge: nearhand "
      "%ld, deedgate %ld\n",
      PrivateMemory(nearhand.pid()), PrivateMemory(deedgate.pid()));
  loadavg.clear();
  base::ReadFileToString(base::FilePath("/proc/loadavg"), &loadavg);
  printf("load average at the end %s", loadavg.c_str());

  reply_handler.Terminate();
  deedgate.Terminate();
  nearhand.Terminate();
  router.Stop();
  controller.Stop();
  large_bridge_process.Terminate();
  bus->ShutdownAndBlock();
  return 0;
}
