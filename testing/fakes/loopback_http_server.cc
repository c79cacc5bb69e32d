#include "testing/fakes/loopback_http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <utility>

#include "platform/base/logging.h"

namespace aptest {

namespace {

// A request larger than this is no client of ours: the connection is closed.
constexpr size_t kMaxRequestSize = 1 << 20;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(c));
  return text;
}

}  // namespace

void LoopbackHttpServer::Responder::Reply(int status,
                                          const std::string& content_type,
                                          const std::string& body) const {
  if (!server_) return;
  server_->Send(fd_, serial_,
                "HTTP/1.1 " + std::to_string(status) +
                    " Fake\r\nContent-Type: " + content_type +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
}

void LoopbackHttpServer::Responder::Drop() const {
  if (!server_) return;
  auto it = server_->connections_.find(fd_);
  if (it != server_->connections_.end() && it->second.serial == serial_) {
    server_->Close(fd_);
  }
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler)
    : handler_(std::move(handler)) {}

LoopbackHttpServer::~LoopbackHttpServer() {
  while (!connections_.empty()) Close(connections_.begin()->first);
  if (listen_fd_ >= 0) {
    if (base::MessageLoop* loop = base::MessageLoop::current()) {
      loop->CancelWatch(listen_watch_);
    }
    close(listen_fd_);
  }
}

bool LoopbackHttpServer::Start() { return StartOn("127.0.0.1", 0); }

bool LoopbackHttpServer::StartOn(const std::string& ipv4_address,
                                 uint16_t port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, ipv4_address.c_str(), &address.sin_addr) != 1) {
    LOG(ERROR) << "Not an IPv4 address: " << ipv4_address;
    return false;
  }
  address_ = ipv4_address;
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  // A fixed port is free again at once after a restart.
  const int reuse = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  socklen_t length = sizeof(address);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) !=
          0) {
    PLOG(ERROR) << "Cannot listen for HTTP";
    return false;
  }
  port_ = ntohs(address.sin_port);
  listen_watch_ = base::MessageLoop::current()->WatchFileDescriptor(
      listen_fd_, true, base::MessageLoop::kRead, [this]() { OnAcceptable(); });
  return true;
}

std::string LoopbackHttpServer::url() const {
  return "http://" + address_ + ":" + std::to_string(port_);
}

void LoopbackHttpServer::Answer(const std::string& action,
                                const std::string& reply_content_type,
                                const Responder& responder,
                                std::function<void(const Responder&)> reply) {
  if (action == "noreply") return;
  if (action == "drop") {
    responder.Drop();
    return;
  }
  if (action.rfind("reply:", 0) == 0) {
    const std::string rest = action.substr(6);
    const size_t colon = rest.find(':');
    responder.Reply(atoi(rest.c_str()), reply_content_type,
                    colon == std::string::npos ? "" : rest.substr(colon + 1));
    return;
  }
  if (action.rfind("delay:", 0) == 0) {
    base::MessageLoop::current()->PostDelayedTask(
        [responder, reply = std::move(reply)]() { reply(responder); },
        base::TimeDelta::Milliseconds(atoi(action.c_str() + 6)));
    return;
  }
  reply(responder);
}

void LoopbackHttpServer::AnswerScripted(
    const std::string& action, const Responder& responder,
    std::function<void(const Responder&)> reply) {
  const std::string body =
      action.rfind("reply:", 0) == 0 && action.find(':', 6) != std::string::npos
          ? action.substr(action.find(':', 6) + 1)
          : std::string();
  const bool json = !body.empty() && (body[0] == '{' || body[0] == '[');
  Answer(action, json ? "application/json" : "text/html", responder,
         std::move(reply));
}

void LoopbackHttpServer::OnAcceptable() {
  int fd;
  while ((fd = accept4(listen_fd_, nullptr, nullptr,
                       SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
    Connection& connection = connections_[fd];
    connection.serial = ++next_serial_;
    connection.watch = base::MessageLoop::current()->WatchFileDescriptor(
        fd, true, base::MessageLoop::kRead, [this, fd]() { OnReadable(fd); });
  }
}

void LoopbackHttpServer::OnReadable(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  char buffer[4096];
  ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    Close(fd);
    return;
  }
  if (it->second.handled) return;  // One request per connection.
  std::string& input = it->second.input;
  input.append(buffer, static_cast<size_t>(n));
  if (input.size() > kMaxRequestSize) {
    Close(fd);
    return;
  }
  const size_t header_end = input.find("\r\n\r\n");
  if (header_end == std::string::npos) return;

  Request request;
  size_t line_start = input.find("\r\n") + 2;
  const std::string request_line = input.substr(0, line_start - 2);
  while (line_start < header_end) {
    const size_t line_end = input.find("\r\n", line_start);
    const std::string line = input.substr(line_start, line_end - line_start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      const size_t value = line.find_first_not_of(' ', colon + 1);
      request.headers[Lower(line.substr(0, colon))] =
          value == std::string::npos ? "" : line.substr(value);
    }
    line_start = line_end + 2;
  }
  size_t content_length = 0;
  auto length = request.headers.find("content-length");
  if (length != request.headers.end()) {
    content_length = strtoul(length->second.c_str(), nullptr, 10);
  }
  if (input.size() < header_end + 4 + content_length) return;

  const size_t method_end = request_line.find(' ');
  const size_t target_end = request_line.find(' ', method_end + 1);
  request.method = request_line.substr(0, method_end);
  if (method_end != std::string::npos) {
    request.target =
        request_line.substr(method_end + 1, target_end - method_end - 1);
  }
  request.path = request.target.substr(0, request.target.find('?'));
  request.body = input.substr(header_end + 4, content_length);
  it->second.handled = true;
  input.clear();
  handler_(request,
           Responder(weak_factory_.GetWeakPtr(), fd, it->second.serial));
}

void LoopbackHttpServer::Send(int fd, uint64_t serial,
                              const std::string& data) {
  auto it = connections_.find(fd);
  if (it == connections_.end() || it->second.serial != serial) return;
  size_t done = 0;
  while (done < data.size()) {
    // A client that has gone must not end the fakes program with SIGPIPE.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      usleep(1000);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  Close(fd);
}

void LoopbackHttpServer::Close(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  base::MessageLoop::current()->CancelWatch(it->second.watch);
  connections_.erase(it);
  close(fd);
}

}  // namespace aptest
