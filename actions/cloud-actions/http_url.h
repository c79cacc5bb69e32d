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
  // (with an optional numeric port), for one holding whitespace, control
  // characters or a backslash (which HTTP libraries read in ways of their
  // own), and for a path that names a parent directory ("..", also written
  // with "%2e").
  bool Parse(const std::string& url);

  // "http" or "https".
  const std::string& scheme() const { return scheme_; }
  // As written: letter case kept, port removed.
  const std::string& host() const { return host_; }
  // The port as written, empty when the URL names none.
  const std::string& port() const { return port_; }
  // Everything after the host part, query and fragment included; begins
  // with "/".
  const std::string& path() const { return path_; }

  // The URL made of the parts above: what a request is sent to, so that it
  // reaches exactly the host that was checked.
  std::string Spec() const;

  // Whether this entry of an allow-list allows |endpoint|: same scheme, same
  // host, and the endpoint's path begins with this path (letter case aside).
  // The port is not compared.
  bool Allows(const HTTPURL& endpoint) const;

  // The host is a literal address of the loopback network (127.0.0.0/8).
  bool IsLoopback() const;

 private:
  std::string scheme_;
  std::string host_;
  std::string port_;
  std::string path_;
};

}  // namespace actions
}  // namespace quorvane

#endif  // ACTIONS_CLOUD_ACTIONS_HTTP_URL_H_
