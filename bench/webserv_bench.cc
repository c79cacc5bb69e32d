// The web router under load: requests per second, latency and server CPU
// time per request of a small JSON GET through webrouter and a handler
// process (web_reply_handler), beside a bare libmicrohttpd server in a
// process of its own answering the same body, measured in interleaved
// rounds of the same run with the same load client. Also the router's idle
// private memory. Pin the whole run to the cores both sides share:
//   cmake -S . -B build-bench -DAP_BUILD_BENCH=ON
//   cmake --build build-bench --target webserv_bench
//   taskset -c 2,3 build-bench/bench/webserv_bench [connections] [seconds]
//       [rounds]
// With WEBSERV_BENCH_SERVER_CPUS=4,5 the servers run on cores of their own
// (4 and 5) instead, the load client on those taskset gave.
// With WEBROUTER_PEER naming another build's webrouter, that router (on a
// bus of its own, with the same handler program) runs in every round too,
// so that two builds are compared in the same run.

#include <arpa/inet.h>
#include <dirent.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/webserv/wire.h"
#include "testing/child_process.h"
#include "testing/private_bus.h"

namespace {

using Clock = std::chrono::steady_clock;

// What web_reply_handler answers for /api/v1/reply/json.
const char kBody[] = R"({"list":[1,2,3],"status":"ok"})";
const char kPath[] = "/api/v1/reply/json";

struct Result {
  double requests_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  long errors = 0;
  long requests = 0;
  // Server CPU time per request (every server process together).
  double cpu_us = 0;
};

struct Connection {
  int fd = -1;
  std::string buffer;
  Clock::time_point sent;
};

// Connection |index| comes from a loopback address of its own for every
// four: a few clients, as on a home network, each within what the router
// lets one address have waiting.
int OpenConnection(uint16_t port, int index) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7f000002 + static_cast<uint32_t>(index / 4));
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  return fd;
}

// A closed-loop load client: |connections| kept-alive connections, each
// sending the next request as soon as the previous answer is complete.
Result Load(uint16_t port, int connections, double seconds) {
  const std::string request =
      std::string("GET ") + kPath + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Connection> conns(connections);
  auto send_request = [&](Connection& c) {
    c.sent = Clock::now();
    send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
  };
  for (int i = 0; i < connections; ++i) {
    conns[i].fd = OpenConnection(port, i);
    epoll_event event = {};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET;
    event.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, conns[i].fd, &event);
  }
  // Wait for every connect, then start.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& c : conns) send_request(c);

  Result result;
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  auto start = Clock::now();
  auto warm_until = start + std::chrono::milliseconds(500);
  auto end = warm_until +
             std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
  long counted = 0;
  epoll_event events[256];
  char data[65536];
  while (Clock::now() < end) {
    int n = epoll_wait(epoll_fd, events, 256, 100);
    for (int e = 0; e < n; ++e) {
      Connection& c = conns[events[e].data.u32];
      while (true) {
        ssize_t got = recv(c.fd, data, sizeof(data), 0);
        if (got <= 0) {
          if (got == 0) {
            ++result.errors;
            close(c.fd);
            c.fd = -1;
          }
          break;
        }
        c.buffer.append(data, static_cast<size_t>(got));
      }
      if (c.fd < 0) continue;
      // Whole answers in the buffer.
      while (true) {
        size_t head_end = c.buffer.find("\r\n\r\n");
        if (head_end == std::string::npos) break;
        size_t length_at = c.buffer.find("Content-Length: ");
        if (length_at == std::string::npos || length_at > head_end) {
          length_at = c.buffer.find("content-length: ");
        }
        if (length_at == std::string::npos || length_at > head_end) {
          ++result.errors;
          c.buffer.clear();
          break;
        }
        size_t length =
            std::strtoul(c.buffer.c_str() + length_at + 16, nullptr, 10);
        size_t total = head_end + 4 + length;
        if (c.buffer.size() < total) break;
        if (c.buffer.compare(0, 12, "HTTP/1.1 200") != 0) ++result.errors;
        auto now = Clock::now();
        if (now >= warm_until) {
          latencies.push_back(
              std::chrono::duration<double, std::micro>(now - c.sent).count());
          ++counted;
        }
        c.buffer.erase(0, total);
        send_request(c);
      }
    }
  }
  double elapsed =
      std::chrono::duration<double>(Clock::now() - warm_until).count();
  for (auto& c : conns) {
    if (c.fd >= 0) close(c.fd);
  }
  close(epoll_fd);
  result.requests = counted;
  result.requests_per_second = static_cast<double>(counted) / elapsed;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    result.p50_us = latencies[latencies.size() / 2];
    result.p99_us = latencies[latencies.size() * 99 / 100];
  }
  return result;
}

MHD_Result BareAnswer(void*, MHD_Connection* connection, const char*,
                      const char*, const char*, const char*, size_t*,
                      void** request_context) {
  // Answering before the request is complete would close the connection.
  static int seen;
  if (!*request_context) {
    *request_context = &seen;
    return MHD_YES;
  }
  MHD_Response* response = MHD_create_response_from_buffer(
      sizeof(kBody) - 1, const_cast<char*>(kBody), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(response, "Content-Type", "application/json");
  MHD_Result result = MHD_queue_response(connection, 200, response);
  MHD_destroy_response(response);
  return result;
}

long PrivateKiB(pid_t pid) {
  std::string rollup;
  base::ReadFileToString(
      base::FilePath("/proc/" + std::to_string(pid) + "/smaps_rollup"),
      &rollup);
  long total = 0;
  for (const char* key : {"Private_Clean:", "Private_Dirty:"}) {
    size_t at = rollup.find(key);
    if (at != std::string::npos) {
      total += std::strtol(rollup.c_str() + at + strlen(key), nullptr, 10);
    }
  }
  return total;
}

// User and system CPU time of |pid| so far, in microseconds.
double CpuMicroseconds(pid_t pid) {
  std::string stat;
  if (!base::ReadFileToString(
          base::FilePath("/proc/" + std::to_string(pid) + "/stat"), &stat)) {
    return 0;
  }
  // The fields after the command name, which ends with the last ')'.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  const char* p = stat.c_str() + at + 2;
  unsigned long long utime = 0, stime = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
  // cmajflt utime stime
  if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                  &utime, &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) * 1e6 /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Load with the CPU time of |servers| counted per request.
Result Measure(uint16_t port, int connections, double seconds,
               const std::vector<pid_t>& servers) {
  double before = 0;
  for (pid_t pid : servers) before -= CpuMicroseconds(pid);
  Result result = Load(port, connections, seconds);
  double used = before;
  for (pid_t pid : servers) used += CpuMicroseconds(pid);
  // The warm-up is left out of the count, not of the CPU time: counted
  // over the same span as the requests.
  double span = seconds + 0.5;
  if (result.requests > 0) {
    result.cpu_us = used / (result.requests_per_second * span);
  }
  return result;
}

// A bare libmicrohttpd server in a child process; its port comes back.
pid_t StartBare(uint16_t* port) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    MHD_Daemon* bare =
        MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0,
                         nullptr, nullptr, &BareAnswer, nullptr,
                         MHD_OPTION_CONNECTION_LIMIT, 1024u, MHD_OPTION_END);
    uint16_t bound =
        bare ? MHD_get_daemon_info(bare, MHD_DAEMON_INFO_BIND_PORT)->port : 0;
    if (write(ends[1], &bound, sizeof(bound)) != sizeof(bound)) _exit(1);
    while (true) pause();
  }
  close(ends[1]);
  if (read(ends[0], port, sizeof(*port)) != sizeof(*port)) *port = 0;
  close(ends[0]);
  return pid;
}

// With WEBSERV_BENCH_SERVER_CPUS set (a list such as "4-7" or "4,5"),
// every thread of |pid| runs on those cores only, so that the servers and
// the load client (pinned with taskset) do not share cores.
void PinServer(pid_t pid) {
  const char* list = std::getenv("WEBSERV_BENCH_SERVER_CPUS");
  if (!list || !*list) return;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (const char* at = list; *at;) {
    char* end = nullptr;
    long first = std::strtol(at, &end, 10), last = first;
    if (*end == '-') last = std::strtol(end + 1, &end, 10);
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &cpus);
    at = *end == ',' ? end + 1 : end;
    if (end == at && *at) break;
  }
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!tasks) return;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    sched_setaffinity(std::atoi(task->d_name), sizeof(cpus), &cpus);
  }
  closedir(tasks);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Summary {
  std::vector<double> rate, p50, p99, cpu;
  long errors = 0;
  void Add(const Result& r) {
    rate.push_back(r.requests_per_second);
    p50.push_back(r.p50_us);
    p99.push_back(r.p99_us);
    cpu.push_back(r.cpu_us);
    errors += r.errors;
  }
};

void PrintRound(const char* name, const Result& r) {
  std::printf(
      "  %-22s %9.0f req/s  p50 %6.0f us  p99 %6.0f us  cpu %5.1f us/req"
      "  errors %ld\n",
      name, r.requests_per_second, r.p50_us, r.p99_us, r.cpu_us, r.errors);
}

std::string Spread(const std::vector<double>& values, const char* format) {
  auto [low, high] = std::minmax_element(values.begin(), values.end());
  char text[128];
  std::string f = std::string(format) + " [" + format + "-" + format + "]";
  std::snprintf(text, sizeof(text), f.c_str(), Median(values), *low, *high);
  return text;
}

void PrintSummary(const char* name, const Summary& s) {
  std::printf("%-22s %s req/s  p99 %s us  cpu %s us/req  errors %ld\n", name,
              Spread(s.rate, "%.0f").c_str(), Spread(s.p99, "%.0f").c_str(),
              Spread(s.cpu, "%.1f").c_str(), s.errors);
}

// A router and its handler on a private bus of their own.
struct RouterSide {
  std::string name;
  aptest::PrivateBus bus_daemon;
  std::shared_ptr<dbus::Bus> bus;
  aptest::ChildProcess router, handler;
  uint16_t port = 0;
  long idle_kib = 0;
  Summary summary;
  std::vector<double> rate_ratio, p99_ratio, cpu_ratio;
};

bool StartSide(const char* router_path, RouterSide* side) {
  if (!side->bus_daemon.Start()) return false;
  side->bus = std::make_shared<dbus::Bus>();
  if (!side->bus->Connect()) return false;
  side->router.Start(
      {router_path, "--http=127.0.0.1:0", "--http_guest=127.0.0.1:0",
       "--http_station_mode=127.0.0.1:0", "--max_connections=1024",
       "--max_connections_per_ip=1024"});
  while (
      side->bus->GetServiceOwnerAndBlock(webserv::kRouterServiceName).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  dbus::ObjectProxy* router = side->bus->GetObjectProxy(
      webserv::kRouterServiceName, dbus::ObjectPath(webserv::kRouterPath));
  dbus::MethodCall call(*router, webserv::kRouterInterface,
                        webserv::kGetProtocolHandlersMethod);
  std::unique_ptr<dbus::Response> response =
      router->CallMethodAndBlock(&call, -1);
  if (!response) return false;
  {
    dbus::MessageReader reader(response.get());
    dbus::MessageReader array(nullptr);
    reader.PopArray(&array);
    dbus::MessageReader entry(nullptr);
    std::string name, address;
    array.PopStruct(&entry);
    entry.PopString(&name);
    entry.PopString(&address);
    entry.PopUint16(&side->port);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  side->idle_kib = PrivateKiB(side->router.pid());
  side->handler.Start({REPLY_HANDLER_PATH});
  // Wait until the handler is registered.
  for (int i = 0; i < 500; ++i) {
    Result probe = Load(side->port, 1, 0.01);
    if (probe.errors == 0 && probe.requests_per_second > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void StopSide(RouterSide* side) {
  side->handler.Terminate();
  side->router.Terminate();
  side->bus->ShutdownAndBlock();
  side->bus_daemon.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  int connections = argc > 1 ? std::atoi(argv[1]) : 16;
  double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const char* peer = std::getenv("WEBROUTER_PEER");

  // Forked before any thread starts.
  uint16_t bare_port = 0;
  pid_t bare_pid = StartBare(&bare_port);
  if (bare_pid < 0 || bare_port == 0) return 1;

  base::MessageLoop loop;
  std::vector<std::unique_ptr<RouterSide>> sides;
  sides.push_back(std::make_unique<RouterSide>());
  sides.back()->name = "webrouter + handler";
  if (!StartSide(WEBROUTER_PATH, sides.back().get())) return 1;
  if (peer && *peer) {
    sides.push_back(std::make_unique<RouterSide>());
    sides.back()->name = "peer router + handler";
    if (!StartSide(peer, sides.back().get())) return 1;
  }
  PinServer(bare_pid);
  for (const auto& side : sides) {
    PinServer(side->router.pid());
    PinServer(side->handler.pid());
  }

  std::string loadavg;
  base::ReadFileToString(base::FilePath("/proc/loadavg"), &loadavg);
  std::printf(
      "%d connections, %.1f s per side and round, %d rounds, body %zu"
      " bytes, load average %s",
      connections, seconds, rounds, sizeof(kBody) - 1, loadavg.c_str());
  if (sides.size() > 1) std::printf("peer router: %s\n", peer);
  Summary bare_summary;
  const int count = static_cast<int>(sides.size()) + 1;
  for (int round = 0; round < rounds; ++round) {
    // The side that goes first turns round by round.
    Result bare_result;
    std::vector<Result> results(sides.size());
    for (int turn = 0; turn < count; ++turn) {
      int side = (turn + round) % count;
      if (side == 0) {
        bare_result = Measure(bare_port, connections, seconds, {bare_pid});
      } else {
        RouterSide& r = *sides[side - 1];
        results[side - 1] = Measure(r.port, connections, seconds,
                                    {r.router.pid(), r.handler.pid()});
      }
    }
    std::printf("round %d\n", round + 1);
    PrintRound("bare libmicrohttpd", bare_result);
    bare_summary.Add(bare_result);
    for (size_t i = 0; i < sides.size(); ++i) {
      RouterSide& r = *sides[i];
      const Result& result = results[i];
      PrintRound(r.name.c_str(), result);
      r.summary.Add(result);
      r.rate_ratio.push_back(result.requests_per_second /
                             bare_result.requests_per_second);
      r.p99_ratio.push_back(result.p99_us / bare_result.p99_us);
      r.cpu_ratio.push_back(result.cpu_us / bare_result.cpu_us);
    }
  }
  std::printf("median [range] of %d rounds\n", rounds);
  PrintSummary("bare libmicrohttpd", bare_summary);
  for (const auto& side : sides) {
    PrintSummary(side->name.c_str(), side->summary);
  }
  for (const auto& side : sides) {
    std::printf("%s / bare: req/s %s  p99 %s  cpu %s\n", side->name.c_str(),
                Spread(side->rate_ratio, "%.2f").c_str(),
                Spread(side->p99_ratio, "%.2f").c_str(),
                Spread(side->cpu_ratio, "%.2f").c_str());
  }
  loadavg.clear();
  base::ReadFileToString(base::FilePath("/proc/loadavg"), &loadavg);
  std::printf("load average at the end %s", loadavg.c_str());
  for (const auto& side : sides) {
    std::printf("%s: router idle private memory %ld KiB\n", side->name.c_str(),
                side->idle_kib);
  }
  kill(bare_pid, SIGKILL);
  waitpid(bare_pid, nullptr, 0);
  // The later bus first: each restores the address it found.
  for (auto it = sides.rbegin(); it != sides.rend(); ++it) StopSide(it->get());
  return 0;
}
