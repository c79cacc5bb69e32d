#ifndef TESTING_FAKES_FAKE_CLOUD_HTTP_H_
#define TESTING_FAKES_FAKE_CLOUD_HTTP_H_

#include <string>

#include "testing/fakes/fake.h"
#include "testing/fakes/loopback_http_server.h"

namespace aptest {

// The cloud's HTTP services on loopback ("cloud-http"): the OAuth2 token
// endpoint and the metric and log service, served plainly over HTTP on
// 127.0.0.1, on a port of the system's choice that the fake writes as its
// base URL ("http://127.0.0.1:PORT", no line end) to kUrlFile under the
// filesystem root once it listens. Every reply closes its connection.
//
//   POST /o/oauth2/token          method "token", argument the grant_type:
//       authorization_code -> 200 {"access_token":"fake-access-N",
//                                  "refresh_token":R}
//       refresh_token      -> 200 {"access_token":"fake-access-N"}
//       (N counts the tokens handed out; R is the value "refresh_token",
//       default "fake-refresh-token")
//   POST .../metrics:batchCreatePoints   method "metrics"
//   POST .../structuredLogs              method "structuredLogs"
//   POST .../writeLogs                   method "writeLogs"
//       -> 200 {}
//   any method on /actions/...           method "action", argument the path:
//       -> 200 {"served":"METHOD PATH"} (the endpoints of relayed cloud
//       actions)
//   anything else -> 404
//
// Records one line per request: "METHOD PATH AUTHORIZATION BODY", the
// Authorization header "-" when absent. The log has the line without the
// credential, the query and the body: "METHOD PATH SCHEME *** (N-byte body)".
//
// Scripts, by "Method" or "Method:argument":
//   "reply:STATUS:BODY"  that status and body (content type JSON when the
//                        body starts with "{" or "[", HTML otherwise)
//   "delay:MS"           the normal answer MS milliseconds later
//   "noreply"            the connection stays open unanswered
//   "drop"               the connection is closed unanswered
//   "once:..."           as for every fake
class FakeCloudHttp : public Fake {
 public:
  static constexpr char kName[] = "cloud-http";
  static constexpr char kUrlFile[] = "/var/run/fake-cloud-http/url";
  static constexpr char kTokenPath[] = "/o/oauth2/token";
  static constexpr char kActionsPathPrefix[] = "/actions/";

  explicit FakeCloudHttp(FakeHost* host);

  std::string name() const override { return kName; }
  // Listens and writes the URL file; the bus is not used.
  bool Start(dbus::Bus* bus) override;

 private:
  void HandleRequest(const LoopbackHttpServer::Request& request,
                     const LoopbackHttpServer::Responder& responder);

  LoopbackHttpServer server_;
  int tokens_issued_ = 0;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_CLOUD_HTTP_H_
