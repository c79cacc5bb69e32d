// Feeds arbitrary allow-lists and endpoints to the cloud action relay's URL
// parser and allow-list match, as the cloud's command (the list) and any
// caller of RedirectRequest (the endpoint) hand them over, and checks that
// what the match lets through really lies inside an entry: the same
// scheme, host and port, and a path under the entry's on a segment
// boundary. The request goes to the endpoint rebuilt from its parts, so
// that text is parsed again and must give the same parts.
//
// Input: lines; the last is the endpoint, the others the allow-list.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "actions/cloud-actions/http_url.h"
#include "fuzz/fuzz_check.h"
#include "platform/base/logging.h"

namespace {

using quorvane::actions::HTTPURL;

using fuzzing::Check;

// The path of |url| lies under |entry|'s: a prefix that ends at a "/" of
// its own or where the path, its query or its fragment goes on.
bool UnderPath(const std::string& entry, const std::string& path) {
  if (path.compare(0, entry.size(), entry) != 0) return false;
  if (path.size() == entry.size() || entry.back() == '/') return true;
  const char next = path[entry.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    logging::SetMinLogLevel(logging::LOGGING_FATAL);
    return true;
  }();
  (void)quiet;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t end = input.find('\n', start);
    lines.push_back(input.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  HTTPURL endpoint;
  if (!endpoint.Parse(lines.back())) return 0;
  Check(!endpoint.path().empty() && endpoint.path()[0] == '/');
  Check(endpoint.effective_port() > 0 && endpoint.effective_port() <= 65535);
  Check(endpoint.path().find("..") == std::string::npos);

  HTTPURL again;
  Check(again.Parse(endpoint.Spec()));
  Check(again.scheme() == endpoint.scheme() &&
        again.host() == endpoint.host() &&
        again.effective_port() == endpoint.effective_port() &&
        again.path() == endpoint.path() && again.Spec() == endpoint.Spec());

  lines.pop_back();
  for (const std::string& line : lines) {
    HTTPURL entry;
    if (!entry.Parse(line) || !entry.Allows(endpoint)) continue;
    Check(entry.scheme() == endpoint.scheme());
    Check(entry.host() == endpoint.host());
    Check(entry.effective_port() == endpoint.effective_port());
    Check(UnderPath(entry.path(), endpoint.path()));
    // What the request is sent to names the entry's origin.
    const std::string origin = entry.scheme() + "://" + entry.host();
    Check(endpoint.Spec().compare(0, origin.size(), origin) == 0);
  }
  return 0;
}
