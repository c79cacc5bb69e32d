// An endpoint URL of a relayed cloud request, parsed into the parts that the
// allow-list compares and from which the request's URL is rebuilt.

#ifndef ACTIONS_CLOUD_ACTIONS_HTTP_URL_H_
#define ACTIONS_CLOUD_ACTIONS_HTTP_URL_H_

#include <string>

namespace quorvane {
namespace actions {

class HTTPURL {
 public:
  HTTPURL() = default;
  virtual ~HTTPURL() = default;

  // False for a URL that is not "http://" or "https://" followed by a host
  // (with an optional port from 1 to 65535), for one holding whitespace,
  // control characters or a backslash (which HTTP libraries read in ways of
  // their own), and for a path that names a parent directory ("..", also
  // percent-encoded) or that still holds an encoded dot once decoded (a
  // dot encoded twice, which a server decoding again would read as one).
  bool Parse(const std::string& url);

  // "http" or "https".
  const std::string& scheme() const { return scheme_; }
  // As written: letter case kept, port removed.
  const std::string& host() const { return host_; }
  // The port as written, empty when the URL names none.
  const std::string& port() const { return port_; }
  // The port a request goes to: the one written, else the scheme's.
  int effective_port() const { return effective_port_; }
  // Everything after the host part, query and fragment included; begins
  // with "/".
  const std::string& path() const { return path_; }

  // The URL made of the parts above: what a request is sent to, so that it
  // reaches exactly the host that was checked.
  std::string Spec() const;

  // Whether this entry of an allow-list allows |endpoint|: the same origin
  // (scheme, host and effective port) and a path that begins with this
  // path, letter case kept, ending there on a segment boundary: "/actions/"
  // and "/actions" allow "/actions/x", neither allows "/actionsx" or
  // "/ACTIONS/x".
  bool Allows(const HTTPURL& endpoint) const;

 private:
  std::string scheme_;
  std::string host_;
  std::string port_;
  int effective_port_ = 0;
  std::string path_;
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_CLOUD_ACTIONS_HTTP_URL_H_
