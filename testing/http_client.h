#ifndef TESTING_HTTP_CLIENT_H_
#define TESTING_HTTP_CLIENT_H_

#include <string>
#include <vector>

namespace aptest {

struct HttpResult {
  // 0 when no answer came (see error).
  long status = 0;
  std::string body;
  std::string content_type;
  std::string error;
  // The answer's header lines in order, "Name: value".
  std::vector<std::string> headers;

  // The value of the first header |name| (any case); empty when absent.
  std::string Header(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // "Name: value"; "Name:" removes a header curl would send, "Name;" sends
  // it empty.
  std::vector<std::string> headers;
  std::string body;
  // HTTP/1.0, so that a request without Host is still well formed.
  bool http10 = false;
  // How long the whole exchange may take.
  long timeout_seconds = 30;
  // The address the request comes from (another of loopback's, as another
  // client's); the system's choice when empty.
  std::string source_address;
};

// One blocking request with curl.
HttpResult HttpFetch(const HttpRequest& request);

// The same on a thread of its own while the current message loop runs, for
// requests that this process serves itself.
HttpResult HttpFetchWhileLoopRuns(const HttpRequest& request);

}  // namespace aptest

#endif  // TESTING_HTTP_CLIENT_H_
