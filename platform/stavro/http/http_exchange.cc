#include "platform/stavro/http/http_exchange.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/base/string_util.h"
#include "platform/stavro/http/tls_library.h"

namespace stavro {
namespace http {

namespace {

// A server can't make us buffer an endless head.
constexpr size_t kMaxHeadSize = 64 * 1024;
constexpr size_t kMaxChunkLineSize = 1024;
// The room a body announced by its length gets before its bytes arrive.
constexpr size_t kInitialBodyRoom = 64 * 1024;

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
}

bool IsToken(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Printable text and tabs only: no line breaks, no NULs.
bool IsFieldValue(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string Trim(const std::string& text) {
  return std::string(base::TrimWhitespaceASCII(text));
}

bool ParseDecimal(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = result;
  return true;
}

bool ParseHex(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 15) return false;
  uint64_t result = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    result = result * 16 + static_cast<uint64_t>(digit);
  }
  *value = result;
  return true;
}

}  // namespace

bool ParseUrl(const std::string& text, Url* url, std::string* error) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) {
      *error = "URL with a space or a character outside ASCII";
      return false;
    }
  }
  size_t scheme_end = text.find("://");
  std::string scheme = scheme_end == std::string::npos
                           ? ""
                           : base::ToLowerASCII(text.substr(0, scheme_end));
  Url result;
  if (scheme == "https") {
    result.tls = true;
    result.port = 443;
  } else if (scheme == "http") {
    result.port = 80;
  } else {
    *error = "Only http:// and https:// URLs are supported";
    return false;
  }
  size_t authority_begin = scheme_end + 3;
  size_t authority_end = text.find_first_of("/?#", authority_begin);
  if (authority_end == std::string::npos) authority_end = text.size();
  result.authority =
      text.substr(authority_begin, authority_end - authority_begin);
  const std::string& authority = result.authority;
  if (authority.find('@') != std::string::npos) {
    *error = "URLs with credentials are not supported";
    return false;
  }
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) {
      *error = "Unterminated IPv6 address in URL";
      return false;
    }
    result.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') {
        *error = "Malformed URL authority";
        return false;
      }
      port = authority.substr(close + 2);
    }
    in6_addr address;
    if (inet_pton(AF_INET6, result.host.c_str(), &address) != 1) {
      *error = "Malformed IPv6 address in URL";
      return false;
    }
  } else {
    size_t colon = authority.find(':');
    result.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
    for (char c : result.host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' &&
          c != '-' && c != '_') {
        *error = "Malformed host name in URL";
        return false;
      }
    }
  }
  if (result.host.empty()) {
    *error = "URL without a host";
    return false;
  }
  if (!port.empty()) {
    uint64_t number = 0;
    if (!ParseDecimal(port, &number) || number == 0 || number > 65535) {
      *error = "Malformed port in URL";
      return false;
    }
    result.port = static_cast<uint16_t>(number);
  }
  size_t fragment = text.find('#', authority_end);
  result.target = text.substr(authority_end, fragment == std::string::npos
                                                 ? std::string::npos
                                                 : fragment - authority_end);
  if (result.target.empty() || result.target[0] != '/') {
    result.target = "/" + result.target;
  }
  *url = std::move(result);
  return true;
}

std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool BuildRequest(const std::string& method, const Url& url,
                  const HeaderList& headers, const std::string& user_agent,
                  const std::string& referer, const std::string* body,
                  std::string* request, std::string* error) {
  if (!IsToken(method)) {
    *error = "Malformed request method";
    return false;
  }
  // The client's own headers, unless the caller names them.
  HeaderList defaults = {{"Host", url.authority}, {"Accept", "*/*"}};
  if (!user_agent.empty()) defaults.emplace_back("User-Agent", user_agent);
  if (!referer.empty()) defaults.emplace_back("Referer", referer);
  auto named = [&headers](const std::string& name) {
    for (const auto& header : headers) {
      if (base::ToLowerASCII(header.first) == base::ToLowerASCII(name))
        return true;
    }
    return false;
  };
  std::string text = method + " " + url.target + " HTTP/1.1\r\n";
  for (const auto& header : defaults) {
    if (!named(header.first)) {
      text += header.first + ": " + header.second + "\r\n";
    }
  }
  for (const auto& header : headers) {
    if (!IsToken(header.first) || !IsFieldValue(header.second)) {
      *error = "Header " + header.first + " cannot be sent as it stands";
      return false;
    }
    const std::string name = base::ToLowerASCII(header.first);
    if (name == "content-length" || name == "transfer-encoding" ||
        name == "connection") {
      continue;
    }
    const std::string value = Trim(header.second);
    if (value.empty()) continue;
    text += header.first + ": " + value + "\r\n";
  }
  // Bodies go at once: no "Expect: 100-continue" round trip.
  if (body) {
    text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  } else if (method == request_type::kPost || method == request_type::kPut ||
             method == request_type::kPatch) {
    text += "Content-Length: 0\r\n";
  }
  text += "Connection: close\r\n\r\n";
  if (body) text += *body;
  *request = std::move(text);
  return true;
}

ResponseParser::ResponseParser(bool no_body, size_t max_body_size,
                               ResponseBodyBudget* budget)
    : no_body_(no_body), max_body_size_(max_body_size), budget_(budget) {}

ResponseParser::~ResponseParser() {
  if (budget_ && !taken_) budget_->GiveBack(budgeted_);
}

ResponseParser::State ResponseParser::Fail(const char* code,
                                           std::string error) {
  error_code_ = code;
  error_ = std::move(error);
  phase_ = Phase::kDone;
  return state_ = State::kError;
}

bool ResponseParser::TakeLine(std::string* line) {
  size_t end = buffer_.find('\n');
  if (end == std::string::npos) return false;
  *line = buffer_.substr(0, end);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  buffer_.erase(0, end + 1);
  return true;
}

ResponseParser::State ResponseParser::Feed(const char* data, size_t size) {
  if (state_ != State::kMore) return state_;
  // Body bytes go straight through; only the head and chunk framing are
  // buffered.
  size_t offset = 0;
  while (state_ == State::kMore) {
    if (phase_ == Phase::kBody || phase_ == Phase::kChunkData ||
        phase_ == Phase::kBodyToClose) {
      // What is buffered comes first.
      const char* bytes = data + offset;
      size_t available = size - offset;
      bool from_buffer = !buffer_.empty();
      if (from_buffer) {
        bytes = buffer_.data();
        available = buffer_.size();
      }
      if (available == 0) break;
      size_t take = available;
      if (phase_ != Phase::kBodyToClose && take > remaining_) {
        take = static_cast<size_t>(remaining_);
      }
      State state = AddBody(bytes, take);
      if (state != State::kMore) return state;
      if (from_buffer) {
        buffer_.erase(0, take);
      } else {
        offset += take;
      }
      if (phase_ == Phase::kBodyToClose) continue;
      remaining_ -= take;
      if (remaining_ == 0) {
        if (phase_ == Phase::kBody) {
          phase_ = Phase::kDone;
          return state_ = State::kDone;
        }
        phase_ = Phase::kChunkDataEnd;
      }
      continue;
    }
    if (offset < size) {
      buffer_.append(data + offset, size - offset);
      offset = size;
    }
    std::string line;
    if (!TakeLine(&line)) {
      if (phase_ == Phase::kHead || phase_ == Phase::kTrailers) {
        if (head_size_ + buffer_.size() > kMaxHeadSize) {
          return Fail(errors::kBadResponse, "Answer head too long");
        }
      } else if (buffer_.size() > kMaxChunkLineSize) {
        return Fail(errors::kBadResponse, "Chunk size line too long");
      }
      break;
    }
    switch (phase_) {
      case Phase::kHead:
        head_size_ += line.size() + 2;
        if (head_size_ > kMaxHeadSize) {
          return Fail(errors::kBadResponse, "Answer head too long");
        }
        HeadLine(std::move(line));
        break;
      case Phase::kChunkSize: {
        std::string size_text = Trim(line.substr(0, line.find(';')));
        uint64_t chunk = 0;
        if (!ParseHex(size_text, &chunk)) {
          return Fail(errors::kBadResponse, "Malformed chunk size");
        }
        if (chunk == 0) {
          phase_ = Phase::kTrailers;
        } else {
          remaining_ = chunk;
          phase_ = Phase::kChunkData;
        }
        break;
      }
      case Phase::kChunkDataEnd:
        if (!line.empty()) {
          return Fail(errors::kBadResponse, "Chunk longer than its size");
        }
        phase_ = Phase::kChunkSize;
        break;
      case Phase::kTrailers:
        head_size_ += line.size() + 2;
        if (head_size_ > kMaxHeadSize) {
          return Fail(errors::kBadResponse, "Answer trailers too long");
        }
        if (line.empty()) {
          phase_ = Phase::kDone;
          return state_ = State::kDone;
        }
        break;
      default:
        break;
    }
  }
  return state_;
}

ResponseParser::State ResponseParser::HeadLine(std::string line) {
  if (!have_status_) {
    // "HTTP/1.1 200 OK"; the reason may be empty.
    int code = 0;
    if (line.compare(0, 7, "HTTP/1.") != 0 || line.size() < 12 ||
        line[8] != ' ' || !std::isdigit(static_cast<unsigned char>(line[9])) ||
        !std::isdigit(static_cast<unsigned char>(line[10])) ||
        !std::isdigit(static_cast<unsigned char>(line[11])) ||
        (line.size() > 12 && line[12] != ' ')) {
      return Fail(errors::kBadResponse, "Malformed status line");
    }
    code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (code < 100) return Fail(errors::kBadResponse, "Malformed status line");
    status_code_ = code;
    status_text_ = line.size() > 13 ? line.substr(13) : "";
    have_status_ = true;
    return state_;
  }
  if (line.empty()) return EndOfHead();
  if (line[0] == ' ' || line[0] == '\t') {
    // A folded line continues the header before it.
    if (headers_.empty()) return Fail(errors::kBadResponse, "Malformed header");
    headers_.back().second += " " + Trim(line);
    return state_;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos || !IsToken(line.substr(0, colon))) {
    return Fail(errors::kBadResponse, "Malformed header");
  }
  headers_.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  return state_;
}

ResponseParser::State ResponseParser::EndOfHead() {
  if (status_code_ < 200 && status_code_ != 101) {
    // An interim answer ("100 Continue"): the real one follows.
    have_status_ = false;
    headers_.clear();
    status_text_.clear();
    return state_;
  }
  head_complete_ = true;
  if (no_body_ || status_code_ == 204 || status_code_ == 304 ||
      status_code_ == 101) {
    phase_ = Phase::kDone;
    return state_ = State::kDone;
  }
  bool chunked = false;
  bool have_length = false;
  uint64_t length = 0;
  for (const auto& header : headers_) {
    const std::string name = base::ToLowerASCII(header.first);
    if (name == "transfer-encoding") {
      std::string codings = base::ToLowerASCII(header.second);
      size_t last = codings.find_last_of(',');
      chunked = Trim(last == std::string::npos
                         ? codings
                         : codings.substr(last + 1)) == "chunked";
      if (!chunked) {
        phase_ = Phase::kBodyToClose;
        return state_;
      }
    } else if (name == "content-length") {
      uint64_t value = 0;
      if (!ParseDecimal(header.second, &value) ||
          (have_length && value != length)) {
        return Fail(errors::kBadResponse, "Malformed Content-Length");
      }
      have_length = true;
      length = value;
    }
  }
  if (chunked) {
    head_size_ = 0;
    phase_ = Phase::kChunkSize;
  } else if (have_length) {
    if (length > max_body_size_) {
      phase_ = Phase::kDone;
      return state_ = State::kTooLarge;
    }
    if (budget_ && !budget_->Fits(length)) {
      phase_ = Phase::kDone;
      return state_ = State::kOverBudget;
    }
    if (length == 0) {
      phase_ = Phase::kDone;
      return state_ = State::kDone;
    }
    remaining_ = length;
    phase_ = Phase::kBody;
    // Room for the start of the announced body only: a peer that announces
    // the limit and sends nothing holds no more than that of ours.
    body_.reserve(std::min(static_cast<size_t>(length), kInitialBodyRoom));
  } else {
    phase_ = Phase::kBodyToClose;
  }
  return state_;
}

ResponseParser::State ResponseParser::AddBody(const char* data, size_t size) {
  if (size > max_body_size_ - body_.size()) {
    phase_ = Phase::kDone;
    return state_ = State::kTooLarge;
  }
  if (budget_ && !budget_->Take(size)) {
    phase_ = Phase::kDone;
    return state_ = State::kOverBudget;
  }
  budgeted_ += budget_ ? size : 0;
  if (size > body_.capacity() - body_.size()) {
    // The room doubles as a string's does, but goes straight to the most
    // the body can hold (its announced length, or the limit) once the next
    // room would pass half of it: a body near that is never copied into
    // twice its room.
    const size_t most = phase_ == Phase::kBody
                            ? body_.size() + static_cast<size_t>(remaining_)
                            : max_body_size_;
    size_t capacity = std::max(body_.capacity() * 2, body_.size() + size);
    if (capacity > most / 2) capacity = std::max(most, body_.size() + size);
    body_.reserve(capacity);
  }
  body_.append(data, size);
  return state_;
}

ResponseParser::State ResponseParser::Finish() {
  if (state_ != State::kMore) return state_;
  if (phase_ == Phase::kBodyToClose) {
    phase_ = Phase::kDone;
    return state_ = State::kDone;
  }
  if (phase_ == Phase::kHead && !have_status_ && buffer_.empty()) {
    return Fail(errors::kConnectionClosed,
                "Connection closed without an answer");
  }
  return Fail(errors::kConnectionClosed,
              "Connection closed before the whole answer arrived");
}

std::unique_ptr<Response> ResponseParser::TakeResponse() {
  taken_ = true;
  return std::make_unique<Response>(status_code_, std::move(status_text_),
                                    std::move(headers_), std::move(body_));
}

std::shared_ptr<TlsContext> TlsContext::Create(const std::string& ca_file,
                                               x509_store_st* store,
                                               std::string* error) {
  const TlsLibrary* tls = Tls();
  if (!tls) {
    *error = "TLS is not available";
    return nullptr;
  }
  SSL_CTX* context = tls->ctx_new(tls->client_method());
  if (!context) {
    *error = "Cannot make a TLS context";
    return nullptr;
  }
  std::shared_ptr<TlsContext> result(new TlsContext(context));
  tls->ctx_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION,
                nullptr);
  // A peer that closes without a TLS goodbye ends the answer as a close
  // would; the framing of the answer says whether it is whole.
  tls->ctx_set_options(context,
                       SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  tls->ctx_set_verify(context, SSL_VERIFY_PEER, nullptr);
  bool loaded;
  if (store) {
    tls->ctx_set1_cert_store(context, store);
    loaded = true;
  } else if (!ca_file.empty()) {
    loaded = tls->ctx_load_verify_file(context, ca_file.c_str()) == 1;
  } else {
    // The hashed directory: a root is read when a chain needs it, rather
    // than every root of the bundle held in memory.
    const char* directory = getenv(tls->default_cert_dir_env());
    if (!directory || !*directory) directory = tls->default_cert_dir();
    loaded = tls->ctx_load_verify_dir(context, directory) == 1;
  }
  tls->err_clear_error();
  if (!loaded) {
    *error = "Cannot read the trusted certificates " + ca_file;
    return nullptr;
  }
  return result;
}

TlsContext::~TlsContext() { Tls()->ctx_free(context_); }

bool AddressesOfLiteral(const std::string& host, uint16_t port,
                        std::vector<SocketAddress>* addresses) {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof(*v4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(*v6);
  } else {
    return false;
  }
  addresses->assign(1, address);
  return true;
}

bool ResolveHost(const std::string& host, uint16_t port,
                 std::vector<SocketAddress>* addresses, std::string* error) {
  if (AddressesOfLiteral(host, port, addresses)) return true;
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int code =
      getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (code != 0) {
    *error = std::string("Cannot resolve ") + host + ": " + gai_strerror(code);
    return false;
  }
  addresses->clear();
  for (addrinfo* entry = list; entry; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    addresses->push_back(address);
  }
  freeaddrinfo(list);
  if (addresses->empty()) {
    *error = "No address for " + host;
    return false;
  }
  return true;
}

HttpExchange::HttpExchange(const Url& url, std::string request, bool no_body,
                           size_t max_body_size,
                           std::shared_ptr<TlsContext> tls,
                           std::shared_ptr<ResponseBodyBudget> budget)
    : url_(url),
      request_(std::move(request)),
      tls_(std::move(tls)),
      max_body_size_(max_body_size),
      budget_(std::move(budget)),
      parser_(no_body, max_body_size, budget_.get()) {}

HttpExchange::~HttpExchange() { CloseSocket(); }

void HttpExchange::CloseSocket() {
  if (ssl_) {
    Tls()->ssl_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

HttpExchange::Wait HttpExchange::Start(std::vector<SocketAddress> addresses) {
  addresses_ = std::move(addresses);
  next_address_ = 0;
  return ConnectNext();
}

HttpExchange::Wait HttpExchange::ConnectNext() {
  while (next_address_ < addresses_.size()) {
    CloseSocket();
    const SocketAddress& address = addresses_[next_address_++];
    fd_ = socket(address.storage.ss_family,
                 SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      connect_error_ = strerror(errno);
      continue;
    }
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address.storage),
                address.length) == 0) {
      phase_ = Phase::kConnecting;
      return Continue();
    }
    if (errno == EINPROGRESS) {
      phase_ = Phase::kConnecting;
      return Wait::kWrite;
    }
    connect_error_ = strerror(errno);
  }
  return Fail(errors::kConnectFailed,
              "Cannot connect to " + url_.authority + ": " +
                  (connect_error_.empty() ? "no address" : connect_error_));
}

HttpExchange::Wait HttpExchange::Continue() {
  switch (phase_) {
    case Phase::kConnecting: {
      int code = 0;
      socklen_t length = sizeof(code);
      if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &code, &length) != 0) {
        code = errno;
      }
      if (code != 0) {
        connect_error_ = strerror(code);
        return ConnectNext();
      }
      if (!tls_) {
        phase_ = Phase::kSending;
        return Send();
      }
      const TlsLibrary* tls = Tls();
      ssl_ = tls->ssl_new(tls_->get());
      if (!ssl_ || tls->set_fd(ssl_, fd_) != 1) {
        return Fail(errors::kTlsFailed, "Cannot start TLS: " + TlsErrors());
      }
      std::vector<SocketAddress> literal;
      if (AddressesOfLiteral(url_.host, url_.port, &literal)) {
        // No server name for an address; the certificate must name it.
        tls->param_set1_ip_asc(tls->get0_param(ssl_), url_.host.c_str());
      } else {
        tls->ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(url_.host.c_str()));
        tls->set1_host(ssl_, url_.host.c_str());
      }
      phase_ = Phase::kHandshake;
      return Handshake();
    }
    case Phase::kHandshake:
      return Handshake();
    case Phase::kSending:
      return Send();
    case Phase::kReceiving:
      return Receive();
    case Phase::kDone:
      break;
  }
  return Wait::kDone;
}

std::string HttpExchange::TlsErrors() {
  const TlsLibrary* tls = Tls();
  std::string text;
  while (unsigned long code = tls->err_get_error()) {
    char buffer[256];
    tls->err_error_string_n(code, buffer, sizeof(buffer));
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "connection ended" : text;
}

HttpExchange::Wait HttpExchange::Handshake() {
  const TlsLibrary* tls = Tls();
  int result = tls->connect(ssl_);
  if (result == 1) {
    phase_ = Phase::kSending;
    return Send();
  }
  int code = tls->get_error(ssl_, result);
  if (code == SSL_ERROR_WANT_READ) return Wait::kRead;
  if (code == SSL_ERROR_WANT_WRITE) return Wait::kWrite;
  long verify = tls->get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    tls->err_clear_error();
    return Fail(errors::kCertificateRejected,
                "Certificate of " + url_.host +
                    " rejected: " + tls->verify_error_string(verify));
  }
  std::string reason = code == SSL_ERROR_SYSCALL && errno != 0
                           ? std::string(strerror(errno))
                           : TlsErrors();
  tls->err_clear_error();
  return Fail(errors::kTlsFailed,
              "TLS handshake with " + url_.authority + " failed: " + reason);
}

HttpExchange::Wait HttpExchange::Send() {
  while (sent_ < request_.size()) {
    const char* data = request_.data() + sent_;
    size_t size = request_.size() - sent_;
    if (ssl_) {
      const TlsLibrary* tls = Tls();
      int result = tls->write(ssl_, data, static_cast<int>(size));
      if (result <= 0) {
        int code = tls->get_error(ssl_, result);
        if (code == SSL_ERROR_WANT_READ) return Wait::kRead;
        if (code == SSL_ERROR_WANT_WRITE) return Wait::kWrite;
        std::string reason = TlsErrors();
        return Fail(errors::kSendFailed, "Cannot send the request: " + reason);
      }
      sent_ += static_cast<size_t>(result);
    } else {
      ssize_t result = send(fd_, data, size, MSG_NOSIGNAL);
      if (result < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Wait::kWrite;
        return Fail(errors::kSendFailed,
                    std::string("Cannot send the request: ") + strerror(errno));
      }
      sent_ += static_cast<size_t>(result);
    }
  }
  phase_ = Phase::kReceiving;
  return Receive();
}

HttpExchange::Wait HttpExchange::Receive() {
  char buffer[16 * 1024];
  for (;;) {
    ssize_t received;
    if (ssl_) {
      const TlsLibrary* tls = Tls();
      int result = tls->read(ssl_, buffer, sizeof(buffer));
      if (result <= 0) {
        int code = tls->get_error(ssl_, result);
        if (code == SSL_ERROR_WANT_READ) return Wait::kRead;
        if (code == SSL_ERROR_WANT_WRITE) return Wait::kWrite;
        if (code != SSL_ERROR_ZERO_RETURN) {
          std::string reason = code == SSL_ERROR_SYSCALL && errno != 0
                                   ? std::string(strerror(errno))
                                   : TlsErrors();
          tls->err_clear_error();
          return Fail(errors::kReceiveFailed,
                      "Cannot receive the answer: " + reason);
        }
        received = 0;
      } else {
        received = result;
      }
    } else {
      received = recv(fd_, buffer, sizeof(buffer), 0);
      if (received < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Wait::kRead;
        return Fail(
            errors::kReceiveFailed,
            std::string("Cannot receive the answer: ") + strerror(errno));
      }
    }
    ResponseParser::State state =
        received == 0 ? parser_.Finish()
                      : parser_.Feed(buffer, static_cast<size_t>(received));
    switch (state) {
      case ResponseParser::State::kMore:
        continue;
      case ResponseParser::State::kDone:
        return Done();
      case ResponseParser::State::kTooLarge:
        CloseSocket();
        phase_ = Phase::kDone;
        error_domain_ = errors::kDomain;
        error_code_ = errors::kResponseTooLarge;
        error_message_ = "Response body larger than " +
                         std::to_string(max_body_size_) + " bytes";
        return Wait::kDone;
      case ResponseParser::State::kOverBudget:
        CloseSocket();
        phase_ = Phase::kDone;
        error_domain_ = errors::kDomain;
        error_code_ = errors::kResponseBudgetExceeded;
        error_message_ = "Response bodies together larger than their budget";
        return Wait::kDone;
      case ResponseParser::State::kError:
        return Fail(parser_.error_code(), parser_.error());
    }
  }
}

HttpExchange::Wait HttpExchange::Fail(const char* code, std::string message) {
  CloseSocket();
  phase_ = Phase::kDone;
  error_domain_ = errors::kTransferDomain;
  error_code_ = code;
  error_message_ = std::move(message);
  return Wait::kDone;
}

HttpExchange::Wait HttpExchange::Done() {
  CloseSocket();
  phase_ = Phase::kDone;
  response_ = parser_.TakeResponse();
  return Wait::kDone;
}

std::unique_ptr<Response> HttpExchange::TakeResponse() {
  return std::move(response_);
}

}  // namespace http
}  // namespace stavro
