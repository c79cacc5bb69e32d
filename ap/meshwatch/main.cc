// meshwatch: tells every node of a mesh whether it is the root and, on a
// child, whether the root still answers.

#include <cstdint>
#include <string>

#include "ap/configuration/configuration.h"
#include "ap/daemon/daemon.h"
#include "ap/daemon/flags.h"
#include "ap/meshwatch/broadcast.h"
#include "ap/meshwatch/monitor.h"
#include "ap/syslog/log.h"
#include "ap/vix/sync.h"

namespace {

using quorvane::ap::broadcast::Broadcast;
using quorvane::ap::broadcast::Endpoint;
namespace daemon = quorvane::ap::daemon;
namespace meshwatch = quorvane::ap::meshwatch;
namespace vix = quorvane::ap::vix;
namespace configuration = quorvane::ap::configuration;

void InitRoot(const Endpoint& endpoint, Broadcast* protocol) {
  SLOG() << "Running as root node";
  vix::StartTask([endpoint, protocol] {
    vix::Error err = protocol->Serve(endpoint);
    SLOG_FATAL() << "Failed to serve broadcasts: " << err;
  });
}

void InitChild(meshwatch::GroupMonitorService* service,
               const Endpoint& endpoint, Broadcast* protocol,
               vix::Duration interval, vix::Duration connection_timeout,
               vix::Duration lost_timeout) {
  SLOG() << "Running as child node";
  auto [answers, errors] = protocol->RequestAndListen(endpoint, interval);
  vix::StartTask([errors = errors] {
    std::optional<vix::Error> err = errors.Receive();
    SLOG_FATAL() << "Listen for broadcast failed: "
                 << (err ? *err : vix::Error("closed"));
  });
  vix::StartTask(
      [service, answers = answers, connection_timeout, lost_timeout] {
        meshwatch::StateMachine machine(service, answers, connection_timeout,
                                        lost_timeout,
                                        meshwatch::ConnectionStateMetric());
        machine.Run();
      });
}

}  // namespace

int main(int argc, char** argv) {
  daemon::Start(argv[0]);

  bool root = false;
  std::string address = "239.1.1.86";
  uint64_t port = 2002;
  vix::Duration interval = std::chrono::seconds(5);
  vix::Duration connection_timeout = std::chrono::seconds(20);
  vix::Duration lost_timeout = std::chrono::seconds(60);
  daemon::FlagSet flags(argv[0]);
  flags.Bool("root", &root, "Run as the root node");
  flags.String("address", &address, "Broadcast address");
  flags.Uint("port", &port, "Broadcast port");
  flags.Duration("interval", &interval, "Broadcast transmit interval");
  flags.Duration("connectionTimeout", &connection_timeout,
                 "Broadcast receive timeout");
  flags.Duration("lostTimeout", &lost_timeout, "Lost timeout");
  flags.ParseOrExit(argc, argv);
  if (port > 65535) SLOG_FATAL() << "Invalid port: " << port;

  // Lives as long as the process: the bus serves it from its own task.
  auto* service = new meshwatch::GroupMonitorService(root);
  if (vix::Error err = quorvane::ap::bus::Export(service))
    SLOG_FATAL() << "Failed to export DBus service: " << err;
  service->InitializeProperties();

  Endpoint endpoint = Endpoint::Parse(address, static_cast<uint16_t>(port));
  auto* protocol = new Broadcast();
  if (root) {
    InitRoot(endpoint, protocol);
  } else {
    InitChild(service, endpoint, protocol, interval, connection_timeout,
              lost_timeout);
  }

  vix::StartTask([protocol] {
    vix::Queue<std::string> versions = daemon::WatchSoftwareVersion();
    auto [updates, err] = configuration::Watch();
    if (err) SLOG_FATAL() << "Failed to watch for configuration: " << err;
    meshwatch::FollowConfiguration(versions, updates, protocol);
  });

  daemon::Run();
}
