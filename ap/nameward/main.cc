// nameward: the DNS forwarder of the LAN and the guest network.

#include <malloc.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ap/configuration/configuration.h"
#include "ap/daemon/daemon.h"
#include "ap/daemon/flags.h"
#include "ap/dns/https.h"
#include "ap/nameward/dhcp.h"
#include "ap/nameward/forwarder.h"
#include "ap/nameward/server.h"
#include "ap/syslog/log.h"
#include "ap/vix/sync.h"

namespace nw = quorvane::ap::nameward;
namespace daemon = quorvane::ap::daemon;
namespace vix = quorvane::ap::vix;

namespace {

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

nw::Server* RunServer(
    const nw::ServerOptions& options, nw::Monitor* monitor,
    const std::shared_ptr<quorvane::ap::dns::HttpsProtocol>& https) {
  auto* server = new nw::Server(options, monitor, https);
  vix::StartTask([server] {
    vix::Error err = server->ListenAndServe();
    SLOG_FATAL() << err.message();
  });
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  // Every event loop and worker would otherwise get a malloc arena of its
  // own: idle memory that buys nothing on a few cores.
  mallopt(M_ARENA_MAX, 2);
  daemon::Start(argv[0]);
  SLOG() << "Starting nameward";

  daemon::FlagSet flags(argv[0]);
  int64_t port = 53;
  vix::Duration timeout = std::chrono::seconds(1);
  std::string public_resolvers = nw::kPublicResolvers;
  flags.Int("port", &port, "UDP port to listen on");
  flags.Duration("timeout", &timeout, "Upstream query timeout");
  flags.String("public_resolvers", &public_resolvers,
               "Built-in public resolvers, separated by commas");
  flags.ParseOrExit(argc, argv);

  auto [configurations, err] = quorvane::ap::configuration::Watch();
  if (err) SLOG_FATAL() << "Failed to watch configuration: " << err.message();
  vix::Queue<std::string> versions = daemon::WatchSoftwareVersion();

  auto* monitor = new nw::Monitor();
  if (vix::Error start = monitor->Start()) SLOG_FATAL() << start.message();
  monitor->ModifySpecialEntry("localhost", "127.0.0.1");

  nw::ServerOptions options;
  options.timeout = timeout;
  options.public_resolvers = SplitList(public_resolvers);
  const std::vector<std::string> pair = options.public_resolvers;
  const int listen_port = static_cast<int>(port);
  vix::Queue<quorvane::ap::configuration::Data> updates = configurations;
  vix::StartTask([=] {
    std::shared_ptr<quorvane::ap::dns::HttpsProtocol> https =
        quorvane::ap::dns::GetDnsProtocol(options.timeout);
    nw::Server* lan = RunServer(options, monitor, https);
    nw::Server* guest = RunServer(options, monitor, https);
    nw::ControlLoop(monitor, lan, guest, listen_port, pair, versions, updates);
  });
  daemon::Run();
}
