#ifndef TESTING_FAKES_FAKE_CLOUD_HTTP_H_
#define TESTING_FAKES_FAKE_CLOUD_HTTP_H_

#include <cstdint>
#include <map>
#include <string>

#include "platform/base/message_loop.h"
#include "testing/fakes/fake.h"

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
//   anything else -> 404
//
// Records one line per request: "METHOD PATH AUTHORIZATION BODY", the
// Authorization header "-" when absent.
//
// Scripts, by "Method" or "Method:argument":
//   "reply:STATUS:BODY"  that status and body (content type JSON when the
//                        body starts with "{", HTML otherwise)
//   "delay:MS"           the normal answer MS milliseconds later
//   "noreply"            the connection stays open unanswered
//   "drop"               the connection is closed unanswered
//   "once:..."           as for every fake
class FakeCloudHttp : public Fake {
 public:
  static constexpr char kName[] = "cloud-http";
  static constexpr char kUrlFile[] = "/var/run/fake-cloud-http/url";
  static constexpr char kTokenPath[] = "/o/oauth2/token";

  explicit FakeCloudHttp(FakeHost* host) : Fake(host) {}
  ~FakeCloudHttp() override;

  std::string name() const override { return kName; }
  // Listens and writes the URL file; the bus is not used.
  bool Start(dbus::Bus* bus) override;

 private:
  struct Connection {
    base::MessageLoop::WatchId watch = base::MessageLoop::kNullWatchId;
    std::string input;
    bool answered = false;
    // Tells a later connection on the same descriptor from this one.
    uint64_t serial = 0;
  };

  void OnAcceptable();
  void OnReadable(int fd);
  // Handles the request in |connection| once it is complete.
  void HandleRequest(int fd, const std::string& method, const std::string& path,
                     const std::map<std::string, std::string>& headers,
                     const std::string& body);
  void SendReply(int fd, int status, const std::string& body);
  void Close(int fd);

  int listen_fd_ = -1;
  base::MessageLoop::WatchId listen_watch_ = base::MessageLoop::kNullWatchId;
  std::map<int, Connection> connections_;
  int tokens_issued_ = 0;
  uint64_t next_serial_ = 0;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_CLOUD_HTTP_H_
