#include "testing/http_stub/http_stub_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace aptest {

namespace {

std::string ToLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(c));
  return text;
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// One connection's bytes, in the clear or through TLS.
class HttpStubServer::Stream {
 public:
  Stream(int fd, SSL_CTX* tls_context) : fd_(fd) {
    if (tls_context) {
      ssl_ = SSL_new(tls_context);
      SSL_set_fd(ssl_, fd);
    }
  }
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The TLS handshake; false when the client gave up on it (for instance
  // because it does not trust the certificate).
  bool Handshake() { return !ssl_ || SSL_accept(ssl_) == 1; }

  ssize_t Receive(char* buffer, size_t size) {
    if (ssl_) {
      const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      return n > 0 ? n : -1;
    }
    for (;;) {
      const ssize_t n = recv(fd_, buffer, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  bool SendAll(const std::string& data) {
    if (ssl_) {
      return data.empty() ||
             SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
                 static_cast<int>(data.size());
    }
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n =
          send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void Shutdown() {
    if (ssl_) SSL_shutdown(ssl_);
  }

  std::string ServerName() const {
    const char* name =
        ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name ? name : "";
  }

 private:
  const int fd_;
  SSL* ssl_ = nullptr;
};

HttpStubServer::HttpStubServer() {
  default_reply_.status = 404;
  default_reply_.content_type = "text/plain";
}

HttpStubServer::~HttpStubServer() {
  Stop();
  if (tls_context_) SSL_CTX_free(tls_context_);
}

bool HttpStubServer::StartTls(const std::string& certificate_chain_pem,
                              const std::string& private_key_pem) {
  // TLS writes go through write(), which raises SIGPIPE when a client has
  // already hung up; a test process must not die of that.
  signal(SIGPIPE, SIG_IGN);
  tls_context_ = SSL_CTX_new(TLS_server_method());
  if (!tls_context_) return false;
  SSL_CTX_set_min_proto_version(tls_context_, TLS1_2_VERSION);
  BIO* chain = BIO_new_mem_buf(certificate_chain_pem.data(),
                               static_cast<int>(certificate_chain_pem.size()));
  X509* leaf = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
  bool ok = leaf && SSL_CTX_use_certificate(tls_context_, leaf) == 1;
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
    SSL_CTX_add_extra_chain_cert(tls_context_, extra);  // takes ownership
  }
  BIO_free(chain);
  BIO* key_bio = BIO_new_mem_buf(private_key_pem.data(),
                                 static_cast<int>(private_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  ok = ok && key && SSL_CTX_use_PrivateKey(tls_context_, key) == 1;
  EVP_PKEY_free(key);
  ERR_clear_error();
  return ok && Start();
}

bool HttpStubServer::Start() { return StartOn(INADDR_LOOPBACK); }

// static
int HttpStubServer::Listen(uint32_t ipv4_address, uint16_t port,
                           uint16_t* bound_port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ipv4_address);
  address.sin_port = htons(port);
  socklen_t length = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *bound_port = ntohs(address.sin_port);
  return fd;
}

bool HttpStubServer::StartOn(uint32_t ipv4_address, uint16_t port) {
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) return false;
  listen_fd_ = Listen(ipv4_address, port, &port_);
  if (listen_fd_ < 0) return false;
  accept_thread_ = std::thread(&HttpStubServer::AcceptLoop, this);
  return true;
}

void HttpStubServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  if (wake_pipe_[1] >= 0) {
    char byte = 0;
    ssize_t ignored = write(wake_pipe_[1], &byte, 1);
    (void)ignored;
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(connection_threads_);
  }
  for (std::thread& thread : threads) thread.join();
  for (int* fd : {&listen_fd_, &wake_pipe_[0], &wake_pipe_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::string HttpStubServer::GetUrl(const std::string& path) const {
  return std::string(tls_context_ ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpStubServer::SetReply(const std::string& path, const Reply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[path] = reply;
}

void HttpStubServer::SetDefaultReply(const Reply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_reply_ = reply;
}

std::vector<HttpStubServer::Request> HttpStubServer::GetRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool HttpStubServer::WaitForRequests(size_t count,
                                     std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return requests_.size() >= count; });
}

bool HttpStubServer::WaitUnlessStopping(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (delay.count() == 0) return !stopping_;
  changed_.wait_for(lock, delay, [&] { return stopping_; });
  return !stopping_;
}

void HttpStubServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      close(fd);
      return;
    }
    open_fds_.push_back(fd);
    connection_threads_.emplace_back(&HttpStubServer::HandleConnection, this,
                                     fd);
  }
}

bool HttpStubServer::ReadRequest(Stream* stream, Request* request) {
  std::string data;
  char buffer[4096];
  size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = stream->Receive(buffer, sizeof(buffer));
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
  std::string head = data.substr(0, header_end);
  std::string rest = data.substr(header_end + 4);

  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t space1 = request_line.find(' ');
  size_t space2 = request_line.rfind(' ');
  if (space1 == std::string::npos || space2 <= space1) return false;
  request->method = request_line.substr(0, space1);
  std::string target = request_line.substr(space1 + 1, space2 - space1 - 1);
  size_t question = target.find('?');
  request->path = target.substr(0, question);
  if (question != std::string::npos)
    request->query = target.substr(question + 1);

  size_t position = line_end == std::string::npos ? head.size() : line_end + 2;
  while (position < head.size()) {
    size_t end = head.find("\r\n", position);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(position, end - position);
    position = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = Trim(line.substr(colon + 1));
    request->header_list.emplace_back(name, value);
    request->headers[ToLower(name)] = value;
  }

  size_t content_length = 0;
  auto length = request->headers.find("content-length");
  if (length != request->headers.end()) {
    content_length = std::strtoul(length->second.c_str(), nullptr, 10);
  }
  auto expect = request->headers.find("expect");
  if (expect != request->headers.end() &&
      ToLower(expect->second) == "100-continue" &&
      rest.size() < content_length) {
    stream->SendAll("HTTP/1.1 100 Continue\r\n\r\n");
  }
  while (rest.size() < content_length) {
    ssize_t n = stream->Receive(buffer, sizeof(buffer));
    if (n <= 0) return false;
    rest.append(buffer, static_cast<size_t>(n));
  }
  request->body = rest.substr(0, content_length);
  return true;
}

void HttpStubServer::HandleConnection(int fd) {
  Request request;
  Stream stream(fd, tls_context_);
  if (stream.Handshake() && ReadRequest(&stream, &request)) {
    request.server_name = stream.ServerName();
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = replies_.find(request.path);
      reply = it != replies_.end() ? it->second : default_reply_;
      requests_.push_back(request);
    }
    changed_.notify_all();
    if (reply.hang) {
      WaitUnlessStopping(std::chrono::hours(24));
    } else if (!reply.raw.empty()) {
      if (WaitUnlessStopping(reply.delay)) {
        stream.SendAll(reply.raw);
        stream.Shutdown();
      }
    } else if (WaitUnlessStopping(reply.delay) && !reply.drop) {
      std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                             ReasonPhrase(reply.status) + "\r\n";
      if (!reply.content_type.empty()) {
        response += "Content-Type: " + reply.content_type + "\r\n";
      }
      for (const auto& header : reply.headers) {
        response += header.first + ": " + header.second + "\r\n";
      }
      response += "Content-Length: " + std::to_string(reply.body.size()) +
                  "\r\nConnection: close\r\n\r\n" + reply.body;
      stream.SendAll(response);
      stream.Shutdown();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  }
  close(fd);
}

}  // namespace aptest
