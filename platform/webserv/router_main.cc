// webrouter: owns the access point's HTTP listeners and hands each request
// to the daemon that registered its path.

#include <gflags/gflags.h>
#include <net/if.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/base/free_memory.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/stavro/daemons/dbus_daemon.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"
#include "platform/webserv/listen_address.h"
#include "platform/webserv/router.h"
#include "platform/webserv/wire.h"

DEFINE_string(http, "127.0.0.1:8080",
              "Address and port of the \"http\" protocol handler "
              "(IPv6 as [addr]:port; port 0 picks a free one)");
DEFINE_string(http_guest, "127.0.0.1:8081",
              "Address and port of the \"http-guest\" protocol handler");
DEFINE_string(http_station_mode, "127.0.0.1:8082",
              "Address and port of the \"http-station-mode\" protocol handler");
DEFINE_string(http_interfaces, "br-lan",
              "Interfaces (comma-separated) whose connections the \"http\" "
              "listener serves; connections from the node itself it always "
              "serves, and those that arrive elsewhere it resets");
DEFINE_string(http_guest_interfaces, "br-guest",
              "Interfaces whose connections the \"http-guest\" listener "
              "serves");
DEFINE_string(http_station_mode_interfaces, "br-station-mode",
              "Interfaces whose connections the \"http-station-mode\" "
              "listener serves");
DEFINE_uint64(max_body_bytes, 1024 * 1024,
              "Larger request bodies are refused with 413");
DEFINE_uint64(max_header_bytes, 32 * 1024,
              "Room for a request's line and headers; more is refused with "
              "431, a target longer than a quarter of it with 414");
DEFINE_uint64(request_timeout_ms, 30000,
              "Time a client has to send a whole request (also the idle "
              "time of a kept-alive connection)");
DEFINE_uint64(handler_timeout_ms, 60000,
              "Time a handler has to answer before the client gets 503");
DEFINE_uint32(max_connections, 128,
              "Connections served at once per listener; one address may "
              "have a sixteenth of them waiting for the rest of a request "
              "(the longest stalled closed past that), and as many waiting "
              "for their answer (503 past that)");
DEFINE_uint64(max_buffered_bytes, 4 * 1024 * 1024,
              "Request body bytes held at once by all listeners together, "
              "each listener an equal share and each address a quarter of "
              "its listener's, or 64 KiB (at most --max_body_bytes) when "
              "that is more; a larger body gets 413, one that finds no room "
              "once stalled ones gave way 503");
DEFINE_uint32(max_connections_per_ip, 32,
              "Connections served at once from one client address");

namespace {

class RouterDaemon : public stavro::DBusDaemon {
 public:
  RouterDaemon(std::vector<webserv::ListenerConfig> listeners,
               const webserv::ListenerLimits& limits,
               base::TimeDelta handler_timeout)
      : listeners_(std::move(listeners)),
        limits_(limits),
        handler_timeout_(handler_timeout) {}

 protected:
  int OnInit() override {
    int result = DBusDaemon::OnInit();
    if (result != 0) return result;
    router_ = std::make_unique<webserv::Router>(bus_, listeners_, limits_,
                                                handler_timeout_);
    if (!router_->Start()) return 1;
    // The name comes last: a handler process that sees it can register.
    if (!bus_->RequestOwnershipAndBlock(webserv::kRouterServiceName)) {
      LOG(ERROR) << "Cannot own " << webserv::kRouterServiceName;
      return 1;
    }
    return 0;
  }

  void OnShutdown(int* exit_code) override {
    router_.reset();
    DBusDaemon::OnShutdown(exit_code);
  }

 private:
  std::vector<webserv::ListenerConfig> listeners_;
  webserv::ListenerLimits limits_;
  base::TimeDelta handler_timeout_;
  std::unique_ptr<webserv::Router> router_;
};

// Every connection may hold a second descriptor (a streamed answer), and
// the process needs a few dozen of its own. Caps the descriptor limit
// cannot hold are lowered, keeping the share of one address: a listener
// out of descriptors can only stop accepting until a connection closes,
// which leaves clients waiting behind whatever a flood queued.
void FitConnectionsToDescriptors(size_t listener_count,
                                 webserv::ListenerLimits* limits) {
  constexpr rlim_t kReserved = 64;
  rlimit files = {};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  // The listeners hand libmicrohttpd its sockets in select sets, which hold
  // descriptors below FD_SETSIZE only.
  rlim_t usable = std::min<rlim_t>(files.rlim_cur, FD_SETSIZE);
  rlim_t room =
      usable > kReserved ? (usable - kReserved) / (2 * listener_count) : 1;
  room = std::max<rlim_t>(room, 1);
  if (limits->max_connections <= room) return;
  unsigned fitted = static_cast<unsigned>(room);
  unsigned per_ip = static_cast<unsigned>(
      std::max<uint64_t>(1, uint64_t{limits->max_connections_per_ip} * fitted /
                                limits->max_connections));
  LOG(WARNING) << "Serving at most " << fitted << " connections per listener ("
               << per_ip << " per address): " << usable
               << " descriptors are usable";
  limits->max_connections = fitted;
  limits->max_connections_per_ip =
      std::min(limits->max_connections_per_ip, per_ip);
}

}  // namespace

int main(int argc, char** argv) {
  stavro::FlagHelper::Init(argc, argv, "Web router");
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr |
                  stavro::kLogHeader);
  // A client that goes away mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Request bodies and answers of 128 KiB and more are blocks of their own,
  // returned to the system when they are done with, not heap the process
  // keeps after a burst.
  base::SetLargeBlockThreshold(128 * 1024);

  std::vector<webserv::ListenerConfig> listeners;
  const struct {
    const char* name;
    const std::string* address;
    const std::string* interfaces;
  } flags[] = {
      {webserv::kHttp, &FLAGS_http, &FLAGS_http_interfaces},
      {webserv::kHttpGuest, &FLAGS_http_guest, &FLAGS_http_guest_interfaces},
      {webserv::kHttpStationMode, &FLAGS_http_station_mode,
       &FLAGS_http_station_mode_interfaces},
  };
  for (const auto& flag : flags) {
    webserv::ListenerConfig config;
    config.protocol_handler = flag.name;
    CHECK(webserv::ParseListenAddress(*flag.address, &config.address,
                                      &config.port))
        << "Bad listen address for " << flag.name << ": " << *flag.address;
    config.interfaces =
        base::SplitString(*flag.interfaces, ",", base::TRIM_WHITESPACE,
                          base::SPLIT_WANT_NONEMPTY);
    for (const std::string& interface : config.interfaces) {
      CHECK(interface.size() < IFNAMSIZ)
          << "Bad interface name for " << flag.name << ": " << interface;
    }
    listeners.push_back(config);
  }
  // Bodies travel to the handlers inside D-Bus messages, which the bus
  // limits.
  CHECK(FLAGS_max_body_bytes <= 16 * 1024 * 1024)
      << "--max_body_bytes is at most 16 MiB";
  webserv::ListenerLimits limits;
  limits.max_body_bytes = FLAGS_max_body_bytes;
  limits.max_header_bytes = FLAGS_max_header_bytes;
  limits.request_timeout = base::TimeDelta::Milliseconds(
      static_cast<int64_t>(FLAGS_request_timeout_ms));
  limits.max_connections = FLAGS_max_connections;
  limits.max_connections_per_ip = FLAGS_max_connections_per_ip;
  limits.max_buffered_bytes = FLAGS_max_buffered_bytes;
  FitConnectionsToDescriptors(listeners.size(), &limits);
  base::TimeDelta handler_timeout = base::TimeDelta::Milliseconds(
      static_cast<int64_t>(FLAGS_handler_timeout_ms));
  limits.stream_stall_timeout = handler_timeout;
  RouterDaemon daemon(std::move(listeners), limits, handler_timeout);
  return daemon.Run();
}
