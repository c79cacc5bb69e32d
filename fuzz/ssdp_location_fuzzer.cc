// Feeds the LOCATION URL of an SSDP answer, which any LAN device chooses,
// to the monitor's check of it. A URL that passes is returned unchanged,
// its host is the canonical text of an IPv4 address, and the HTTP client
// that fetches it reaches that same host: the address the station map
// matches is the one that is asked.

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "ap-daemons/monitor/plugins/ssdp_plugin.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_logging.h"
#include "platform/stavro/http/http_exchange.h"

namespace {

using fuzzing::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzzing::QuietLogging(), true);
  (void)quiet;
  const std::string url(reinterpret_cast<const char*>(data), size);
  quorvane::ap::SsdpPlugin::Location location;
  if (!quorvane::ap::SsdpPlugin::ParseLocation(url, &location)) return 0;
  Check(location.url == url);
  in_addr address;
  Check(inet_pton(AF_INET, location.host.c_str(), &address) == 1);
  char text[INET_ADDRSTRLEN];
  Check(location.host == inet_ntop(AF_INET, &address, text, sizeof(text)));
  for (unsigned char c : url) Check(c > ' ' && c < 0x7f && c != '\\');

  stavro::http::Url fetched;
  std::string error;
  Check(stavro::http::ParseUrl(location.url, &fetched, &error));
  Check(fetched.host == location.host);
  Check(fetched.tls == (url.rfind("https://", 0) == 0));

  // What passed passes again alike.
  quorvane::ap::SsdpPlugin::Location again;
  Check(quorvane::ap::SsdpPlugin::ParseLocation(location.url, &again));
  Check(again.host == location.host && again.url == location.url);
  return 0;
}
