// A loopback HTTP/1.1 server for tests, answering on 127.0.0.1 from a thread
// of its own, in the clear or over TLS. Each test scripts the reply per path
// (status, content type, body, delay, dropped connection, no answer at all) and
// reads back what was asked.

#ifndef TESTING_HTTP_STUB_HTTP_STUB_SERVER_H_
#define TESTING_HTTP_STUB_HTTP_STUB_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ssl_ctx_st;

namespace aptest {

class HttpStubServer {
 public:
  struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};
    // Wait this long before answering.
    std::chrono::milliseconds delay{0};
    // Close the connection without answering.
    bool drop = false;
    // Keep the connection open and never answer (until Stop).
    bool hang = false;
    // When not empty: sent as it stands in place of an answer made of the
    // fields above, then the connection closes (chunked, cut short or
    // malformed answers).
    std::string raw = {};
  };

  struct Request {
    std::string method;
    std::string path;   // without the query
    std::string query;  // after '?', empty when none
    // Header names in lower case; a repeated header keeps its last value.
    std::map<std::string, std::string> headers;
    // Every header in the order received, names as sent.
    std::vector<std::pair<std::string, std::string>> header_list;
    std::string body;
    // The server name the client asked for in the TLS handshake; empty
    // without TLS or without a name.
    std::string server_name;
  };

  HttpStubServer();
  ~HttpStubServer();
  HttpStubServer(const HttpStubServer&) = delete;
  HttpStubServer& operator=(const HttpStubServer&) = delete;

  // Listens on an ephemeral loopback port. False when that fails.
  bool Start();
  // The same on |ipv4_address| (host order; INADDR_ANY for every address
  // of the network namespace the calling thread is in) and |port| (0: an
  // ephemeral one). GetUrl still names the loopback address.
  bool StartOn(uint32_t ipv4_address, uint16_t port = 0);
  // A TCP socket listening on |ipv4_address|:|port| (0: any free port, put
  // in |bound_port|), or -1; for other servers of the tests too.
  static int Listen(uint32_t ipv4_address, uint16_t port,
                    uint16_t* bound_port);
  // The same, answering over TLS (1.2 or later) with the given PEM
  // certificate chain and private key.
  bool StartTls(const std::string& certificate_chain_pem,
                const std::string& private_key_pem);
  // Closes every connection (hanging ones included) and joins the threads.
  void Stop();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (https:// over TLS) followed by |path|.
  std::string GetUrl(const std::string& path) const;

  // The reply for requests whose path is exactly |path|.
  void SetReply(const std::string& path, const Reply& reply);
  // The reply for every other path; a 404 with an empty body by default.
  void SetDefaultReply(const Reply& reply);

  std::vector<Request> GetRequests() const;
  // Waits (really) until |count| requests have been received.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout);

 private:
  class Stream;

  void AcceptLoop();
  void HandleConnection(int fd);
  bool ReadRequest(Stream* stream, Request* request);
  // Sleeps up to |delay|; false when the server is stopping.
  bool WaitUnlessStopping(std::chrono::milliseconds delay);

  ssl_ctx_st* tls_context_ = nullptr;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, Reply> replies_;
  Reply default_reply_;
  std::vector<Request> requests_;
  std::vector<std::thread> connection_threads_;
  std::vector<int> open_fds_;
};

}  // namespace aptest

#endif  // TESTING_HTTP_STUB_HTTP_STUB_SERVER_H_
