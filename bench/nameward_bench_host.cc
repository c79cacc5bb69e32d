// One query server of the forwarder with its lease tables, configured from
// the command line instead of the controller, for the dnsperf benchmarks:
//
//   nameward_bench_host [--loops=N] LISTEN LEASE_FILE RESOLVER...
//
// --loops sets the number of event loops sharing the UDP port (default: the
// daemon's, one per core up to four).
//
// It serves the same code the daemon runs: the server, its tables and its
// metrics.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ap/dns/https.h"
#include "ap/nameward/dhcp.h"
#include "ap/nameward/server.h"

namespace nw = quorvane::ap::nameward;

int main(int argc, char** argv) {
  nw::ServerOptions options;
  if (argc > 1 && strncmp(argv[1], "--loops=", 8) == 0) {
    options.udp_loops = static_cast<size_t>(atoi(argv[1] + 8));
    --argc;
    ++argv;
  }
  if (argc < 3) {
    fprintf(stderr, "usage: %s [--loops=N] LISTEN LEASE_FILE RESOLVER...\n",
            argv[0]);
    return 2;
  }
  nw::Monitor monitor(argv[2]);
  if (quorvane::ap::vix::Error err = monitor.ReadLeaseFile(argv[2])) {
    fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  options.public_resolvers = {"8.8.8.8", "8.8.4.4"};
  nw::Server server(options, &monitor, nullptr);
  std::thread configure([&] {
    server.Configure(argv[1], std::vector<std::string>(argv + 3, argv + argc));
  });
  quorvane::ap::vix::Error err = server.ListenAndServe();
  fprintf(stderr, "%s\n", err.message().c_str());
  configure.join();
  return 1;
}
