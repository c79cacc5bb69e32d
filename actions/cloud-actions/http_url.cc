#include "actions/cloud-actions/http_url.h"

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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// |text| with every "%XX" decoded once; a "%" without two hex digits after
// it stays as it is.
std::string PercentDecodeOnce(const std::string& text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      decoded +=
          static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// Whether a segment of the path of |decoded| (a path decoded once) still
// holds "%" and decodes further into nothing but dots: "%2e%2e" of a path
// written "%252e%252e", a parent directory for a server that decodes twice.
bool HasEncodedDotSegment(const std::string& decoded) {
  const std::string path = decoded.substr(0, decoded.find_first_of("?#"));
  for (const std::string& segment : base::SplitString(
           path, "/", base::KEEP_WHITESPACE, base::SPLIT_WANT_NONEMPTY)) {
    if (segment.find('%') == std::string::npos) continue;
    std::string text = segment;
    for (std::string next; (next = PercentDecodeOnce(text)) != text;) {
      text = std::move(next);
    }
    if (text.find_first_not_of('.') == std::string::npos) return true;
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
  int effective_port = scheme == "https" ? 443 : 80;
  if (pieces.size() == 2) {
    if (!base::StringToInt(pieces[1], &effective_port) || effective_port <= 0 ||
        effective_port > 65535) {
      return false;
    }
    port = pieces[1];
  }

  std::string path = url.substr(host_end);
  if (!path.empty()) {
    // Decoded once, as the server reads it. What still holds an encoded dot
    // after that is a dot encoded twice, for a server that decodes again.
    const std::string decoded = base::ToLowerASCII(PercentDecodeOnce(path));
    if (decoded.find("..") != std::string::npos) {
      LOG(ERROR) << "Path contains reference to parent directory: "
                 << base::Quoted(path);
      return false;
    }
    if (HasEncodedDotSegment(decoded)) {
      LOG(ERROR) << "Path holds an encoded dot segment after decoding: "
                 << base::Quoted(path);
      return false;
    }
  }
  if (path.empty() || path[0] != '/') path.insert(0, "/");

  scheme_ = std::move(scheme);
  host_ = std::move(pieces[0]);
  port_ = std::move(port);
  effective_port_ = effective_port;
  path_ = std::move(path);
  return true;
}

std::string HTTPURL::Spec() const {
  std::string spec = scheme_ + "://" + host_;
  if (!port_.empty()) spec += ":" + port_;
  return spec + path_;
}

bool HTTPURL::Allows(const HTTPURL& endpoint) const {
  if (scheme_ != endpoint.scheme_ || host_ != endpoint.host_ ||
      effective_port_ != endpoint.effective_port_ ||
      !base::StartsWith(endpoint.path_, path_)) {
    return false;
  }
  // The prefix ends on a segment boundary: at a "/" of its own, or where
  // the endpoint's path, its query or its fragment goes on.
  if (path_.back() == '/' || endpoint.path_.size() == path_.size()) return true;
  const char next = endpoint.path_[path_.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace actions
}  // namespace quorvane
