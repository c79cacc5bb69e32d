// Mesh children for the emulated node, as the fake plays them in tests:
//   fake-mesh-child ADDRESS[:delay_ms]=KIND ...
// where KIND is "real" (a small report, answered after the delay, as a
// node building its own) or "flood:BYTES" (that many bytes announced and
// sent at once, as a LAN host posing as a child). Each listens on port 80
// of its address, which must be one of the namespace's, until SIGINT or
// SIGTERM.

#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testing/fakes/fake_mesh_child.h"

int main(int argc, char** argv) {
  std::vector<std::unique_ptr<aptest::FakeMeshChild>> children;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    if (equals == std::string::npos) {
      fprintf(stderr, "usage: %s ADDRESS[:delay_ms]=real|flood:BYTES ...\n",
              argv[0]);
      return 2;
    }
    std::string address = arg.substr(0, equals);
    const std::string kind = arg.substr(equals + 1);
    aptest::FakeMeshChild::Script script;
    const size_t colon = address.find(':');
    if (colon != std::string::npos) {
      script.delay = std::chrono::milliseconds(
          strtoul(address.c_str() + colon + 1, nullptr, 10));
      address.resize(colon);
    }
    if (kind.rfind("flood:", 0) == 0) {
      script.report = aptest::FakeMeshChild::Report::kFlood;
      script.flood_bytes = strtoull(kind.c_str() + 6, nullptr, 10);
    } else {
      script.body = "\x1f\x8b\x08" + std::string(1, '\0') +
                    "real child report of " + address +
                    std::string(30 * 1024, 'r');
    }
    in_addr parsed;
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
      fprintf(stderr, "not an IPv4 address: %s\n", address.c_str());
      return 2;
    }
    auto child = std::make_unique<aptest::FakeMeshChild>();
    child->SetScript(script);
    if (!child->Start(ntohl(parsed.s_addr), 80)) {
      fprintf(stderr, "cannot listen on %s:80\n", address.c_str());
      return 1;
    }
    children.push_back(std::move(child));
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  int signal = 0;
  sigwait(&signals, &signal);
  for (const auto& child : children) {
    fprintf(stderr, "%zu report requests\n", child->report_requests());
    child->Stop();
  }
  return 0;
}
