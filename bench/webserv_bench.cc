// The web router under load: requests per second and latency of a small
// JSON GET through webrouter and a handler process (web_reply_handler),
// beside a bare libmicrohttpd server in this process answering the same
// body, measured in the same run with the same load client. Also the
// router's idle private memory. Run by hand:
//   cmake -S . -B build-bench -DAP_BUILD_BENCH=ON
//   cmake --build build-bench --target webserv_bench
//   build-bench/bench/webserv_bench [connections] [seconds]

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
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
};

struct Connection {
  int fd = -1;
  std::string buffer;
  Clock::time_point sent;
};

int OpenConnection(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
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
    conns[i].fd = OpenConnection(port);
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

void Print(const char* name, const Result& r) {
  std::printf("%-28s %10.0f req/s   p50 %7.0f us   p99 %7.0f us   errors %ld\n",
              name, r.requests_per_second, r.p50_us, r.p99_us, r.errors);
}

}  // namespace

int main(int argc, char** argv) {
  int connections = argc > 1 ? std::atoi(argv[1]) : 16;
  double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;

  aptest::PrivateBus bus_daemon;
  if (!bus_daemon.Start()) return 1;
  base::MessageLoop loop;
  auto bus = std::make_shared<dbus::Bus>();
  if (!bus->Connect()) return 1;

  aptest::ChildProcess router, handler;
  router.Start({WEBROUTER_PATH, "--http=127.0.0.1:0",
                "--http_guest=127.0.0.1:0", "--http_station_mode=127.0.0.1:0",
                "--max_connections=1024", "--max_connections_per_ip=1024"});
  while (bus->GetServiceOwnerAndBlock(webserv::kRouterServiceName).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  dbus::MethodCall call(webserv::kRouterInterface,
                        webserv::kGetProtocolHandlersMethod);
  std::unique_ptr<dbus::Response> response =
      bus->GetObjectProxy(webserv::kRouterServiceName,
                          dbus::ObjectPath(webserv::kRouterPath))
          ->CallMethodAndBlock(&call, -1);
  uint16_t router_port = 0;
  {
    dbus::MessageReader reader(response.get());
    dbus::MessageReader array(nullptr);
    reader.PopArray(&array);
    dbus::MessageReader entry(nullptr);
    std::string name, address;
    array.PopStruct(&entry);
    entry.PopString(&name);
    entry.PopString(&address);
    entry.PopUint16(&router_port);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long idle_kib = PrivateKiB(router.pid());
  handler.Start({REPLY_HANDLER_PATH});
  // Wait until the handler is registered.
  for (int i = 0; i < 500; ++i) {
    Result probe = Load(router_port, 1, 0.01);
    if (probe.errors == 0 && probe.requests_per_second > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  MHD_Daemon* bare = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr,
      &BareAnswer, nullptr, MHD_OPTION_CONNECTION_LIMIT, 1024u, MHD_OPTION_END);
  uint16_t bare_port =
      MHD_get_daemon_info(bare, MHD_DAEMON_INFO_BIND_PORT)->port;

  std::printf("%d connections, %.1f s each, body %zu bytes\n", connections,
              seconds, sizeof(kBody) - 1);
  Result bare_result = Load(bare_port, connections, seconds);
  Result router_result = Load(router_port, connections, seconds);
  Print("bare libmicrohttpd", bare_result);
  Print("webrouter + handler", router_result);
  std::printf(
      "ratio (router / bare)        %.2f\n",
      router_result.requests_per_second / bare_result.requests_per_second);
  std::printf("webrouter idle private memory %ld KiB\n", idle_kib);
  MHD_stop_daemon(bare);
  handler.Terminate();
  router.Terminate();
  bus->ShutdownAndBlock();
  return 0;
}
