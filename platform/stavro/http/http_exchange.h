// HTTP/1.1 on the wire: URLs, the request's bytes, the answer's parser, and
// one request with its answer over a connection of its own, in the clear or
// over TLS, on a non-blocking socket. An exchange knows nothing of loops or
// clocks: its driver waits until the socket is ready for what the exchange
// last asked for, calls it again, and drops it when time runs out.

#ifndef PLATFORM_STAVRO_HTTP_HTTP_EXCHANGE_H_
#define PLATFORM_STAVRO_HTTP_HTTP_EXCHANGE_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/stavro/http/http_transport.h"

struct ssl_ctx_st;
struct ssl_st;
struct x509_store_st;

namespace stavro {
namespace http {

struct Url {
  bool tls = false;
  // Without the brackets of an IPv6 literal.
  std::string host;
  uint16_t port = 0;
  // The path and the query; "/" at least.
  std::string target;
  // "host[:port]" as the URL writes it, for the Host header.
  std::string authority;
};

// http:// and https:// URLs only; false with |error| set for anything else.
bool ParseUrl(const std::string& text, Url* url, std::string* error);

// Every byte but letters, digits and "-._~" as %XX, for a query's names and
// values.
std::string PercentEncode(const std::string& text);

// The request's head and body. A header of |headers| with an empty value
// drops the header of that name the client would send itself (Host, Accept,
// User-Agent) and is not sent; the client frames the body itself, so
// Content-Length, Transfer-Encoding and Connection from |headers| are not
// sent either. False with |error| set when a method, header name or value
// can't be written as it stands (a line break in a value would start a
// header or a request of its own).
bool BuildRequest(const std::string& method, const Url& url,
                  const HeaderList& headers, const std::string& user_agent,
                  const std::string& referer, const std::string* body,
                  std::string* request, std::string* error);

// Reads an answer as it arrives: the status line, the headers, and a body
// framed by Content-Length, by chunks, or by the end of the connection.
class ResponseParser {
 public:
  enum class State { kMore, kDone, kError, kTooLarge, kOverBudget };

  // |no_body| for the answer to a HEAD request. The body also counts
  // against |budget| when there is one.
  ResponseParser(bool no_body, size_t max_body_size,
                 ResponseBodyBudget* budget = nullptr);
  ~ResponseParser();
  ResponseParser(const ResponseParser&) = delete;
  ResponseParser& operator=(const ResponseParser&) = delete;

  State Feed(const char* data, size_t size);
  // The peer ended the connection.
  State Finish();

  // After kDone.
  std::unique_ptr<Response> TakeResponse();
  // The head of the final answer has arrived.
  bool head_complete() const { return head_complete_; }
  // After kError: the error code (errors::kTransferDomain) and its text.
  const char* error_code() const { return error_code_; }
  const std::string& error() const { return error_; }
  // The memory held for the body so far.
  size_t body_capacity() const { return body_.capacity(); }

 private:
  enum class Phase {
    kHead,
    kBody,         // Content-Length
    kBodyToClose,  // to the end of the connection
    kChunkSize,
    kChunkData,
    kChunkDataEnd,  // the line break after a chunk's data
    kTrailers,
    kDone,
  };

  State Fail(const char* code, std::string error);
  // One line of the head; false when the answer is malformed.
  State HeadLine(std::string line);
  State EndOfHead();
  State AddBody(const char* data, size_t size);
  // Takes a line from the buffer; false when none is complete.
  bool TakeLine(std::string* line);

  const bool no_body_;
  const size_t max_body_size_;
  ResponseBodyBudget* const budget_;
  // What the body took of the budget, and whether it was delivered.
  size_t budgeted_ = 0;
  bool taken_ = false;
  Phase phase_ = Phase::kHead;
  State state_ = State::kMore;
  std::string buffer_;
  size_t head_size_ = 0;
  bool have_status_ = false;
  bool head_complete_ = false;
  int status_code_ = 0;
  std::string status_text_;
  HeaderList headers_;
  std::string body_;
  uint64_t remaining_ = 0;
  const char* error_code_ = "";
  std::string error_;
};

// TLS settings shared by a transport's requests: TLS 1.2 or later, and the
// peer's certificate checked against the system's roots, the roots of a PEM
// file, or a store of the caller's.
class TlsContext {
 public:
  // Null with |error| set when libssl can't be loaded or the file read.
  static std::shared_ptr<TlsContext> Create(const std::string& ca_file,
                                            x509_store_st* store,
                                            std::string* error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  ssl_ctx_st* get() const { return context_; }

 private:
  explicit TlsContext(ssl_ctx_st* context) : context_(context) {}
  ssl_ctx_st* context_;
};

struct SocketAddress {
  sockaddr_storage storage = {};
  socklen_t length = 0;
};

// The addresses of |host| when it is an IP literal; false for a name.
bool AddressesOfLiteral(const std::string& host, uint16_t port,
                        std::vector<SocketAddress>* addresses);
// The addresses of |host| from the system's resolver; this blocks. False
// with |error| set when there are none.
bool ResolveHost(const std::string& host, uint16_t port,
                 std::vector<SocketAddress>* addresses, std::string* error);

class HttpExchange {
 public:
  enum class Wait { kRead, kWrite, kDone };

  // |tls| for an https URL. |no_body| for a HEAD request.
  HttpExchange(const Url& url, std::string request, bool no_body,
               size_t max_body_size, std::shared_ptr<TlsContext> tls,
               std::shared_ptr<ResponseBodyBudget> budget = nullptr);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Connects to the first of |addresses| that answers.
  Wait Start(std::vector<SocketAddress> addresses);
  // The socket is ready for what the last call asked.
  Wait Continue();
  // The socket to wait on, until kDone.
  int fd() const { return fd_; }

  // An answer's head arrived, whatever became of its body.
  bool answered() const { return parser_.head_complete(); }
  // After kDone: the answer, or null and the failure.
  std::unique_ptr<Response> TakeResponse();
  const std::string& error_domain() const { return error_domain_; }
  const std::string& error_code() const { return error_code_; }
  const std::string& error_message() const { return error_message_; }

 private:
  enum class Phase { kConnecting, kHandshake, kSending, kReceiving, kDone };

  Wait ConnectNext();
  Wait Handshake();
  Wait Send();
  Wait Receive();
  // Ends the exchange with |code| of the transfer domain.
  Wait Fail(const char* code, std::string message);
  Wait Done();
  void CloseSocket();
  // The queued OpenSSL errors as text.
  std::string TlsErrors();

  const Url url_;
  const std::string request_;
  const std::shared_ptr<TlsContext> tls_;
  const size_t max_body_size_;
  const std::shared_ptr<ResponseBodyBudget> budget_;
  ResponseParser parser_;
  std::vector<SocketAddress> addresses_;
  size_t next_address_ = 0;
  std::string connect_error_;
  Phase phase_ = Phase::kConnecting;
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  size_t sent_ = 0;
  std::unique_ptr<Response> response_;
  std::string error_domain_;
  std::string error_code_;
  std::string error_message_;
};

}  // namespace http
}  // namespace stavro

#endif  // PLATFORM_STAVRO_HTTP_HTTP_EXCHANGE_H_
