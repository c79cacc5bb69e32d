#include "actions/cloud-actions/http_url.h"

#include <arpa/inet.h>

#include <vector>

#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace actions {

namespace {

constexpr char kHttpPrefix[] = "http://";
constexpr char kHttpsPrefix[] = "https://";

// Characters that a URL handed to the HTTP library must not hold: libraries
// differ in how they read them, so a check on the text could pass a host
// other than the one the request reaches.
bool HasForbiddenCharacter(const std::string& url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return true;
  }
  return false;
}

}  // namespace

bool HTTPURL::Parse(const std::string& url) {
  size_t host_begin;
  std::string scheme;
  if (base::StartsWith(url, kHttpPrefix)) {
    scheme = "http";
    host_begin = sizeof(kHttpPrefix) - 1;
  } else if (base::StartsWith(url, kHttpsPrefix)) {
    scheme = "https";
    host_begin = sizeof(kHttpsPrefix) - 1;
  } else {
    return false;
  }
  if (HasForbiddenCharacter(url)) {
    LOG(ERROR) << "URL contains whitespace, a control character or a "
                  "backslash";
    return false;
  }
  size_t host_end = url.find_first_of(" /#?", host_begin);
  if (host_end == std::string::npos) host_end = url.size();

  std::vector<std::string> pieces = base::SplitString(
      std::string_view(url).substr(host_begin, host_end - host_begin), ":",
      base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL);
  if (pieces.empty() || pieces[0].empty() || pieces.size() > 2) return false;
  std::string port;
  if (pieces.size() == 2) {
    int number = 0;
    if (!base::StringToInt(pieces[1], &number)) return false;
    port = pieces[1];
  }

  std::string path = url.substr(host_end);
  if (!path.empty()) {
    std::string lower = base::ToLowerASCII(path);
    base::ReplaceSubstringsAfterOffset(&lower, 0, "%2e", ".");
    if (lower.find("..") != std::string::npos) {
      LOG(ERROR) << "Path contains reference to parent directory: "
                 << base::Quoted(path);
      return false;
    }
  }
  if (path.empty() || path[0] != '/') path.insert(0, "/");

  scheme_ = std::move(scheme);
  host_ = std::move(pieces[0]);
  port_ = std::move(port);
  path_ = std::move(path);
  return true;
}

std::string HTTPURL::Spec() const {
  std::string spec = scheme_ + "://" + host_;
  if (!port_.empty()) spec += ":" + port_;
  return spec + path_;
}

bool HTTPURL::Allows(const HTTPURL& endpoint) const {
  return scheme_ == endpoint.scheme_ && host_ == endpoint.host_ &&
         base::StartsWith(endpoint.path_, path_,
                          base::CompareCase::INSENSITIVE_ASCII);
}

bool HTTPURL::IsLoopback() const {
  in_addr address;
  return inet_pton(AF_INET, host_.c_str(), &address) == 1 &&
         (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace actions
}  // namespace quorvane
