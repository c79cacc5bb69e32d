#include "testing/fakes/fake_cloud_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <utility>

#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"

namespace aptest {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(c));
  return text;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The value of |field| in a form body, "" when absent.
std::string FormField(const std::string& body, const std::string& field) {
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    if (pair.rfind(field + "=", 0) == 0) return pair.substr(field.size() + 1);
    start = end + 1;
  }
  return "";
}

const char* StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

FakeCloudHttp::~FakeCloudHttp() {
  base::MessageLoop* loop = base::MessageLoop::current();
  for (auto& [fd, connection] : connections_) {
    if (loop) loop->CancelWatch(connection.watch);
    close(fd);
  }
  if (listen_fd_ >= 0) {
    if (loop) loop->CancelWatch(listen_watch_);
    close(listen_fd_);
  }
}

bool FakeCloudHttp::Start(dbus::Bus* /*bus*/) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) !=
          0) {
    PLOG(ERROR) << "cloud-http: cannot listen";
    return false;
  }
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const base::FilePath url_file = base::RootedPath(kUrlFile);
  if (!base::CreateDirectory(url_file.parent_path()) ||
      !base::WriteFileAtomicallyUnflushed(url_file, url)) {
    LOG(ERROR) << "cloud-http: cannot write " << url_file;
    return false;
  }
  listen_watch_ = base::MessageLoop::current()->WatchFileDescriptor(
      listen_fd_, true, base::MessageLoop::kRead, [this]() { OnAcceptable(); });
  LOG(INFO) << "cloud-http serving " << url;
  return true;
}

void FakeCloudHttp::OnAcceptable() {
  int fd;
  while ((fd = accept4(listen_fd_, nullptr, nullptr,
                       SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
    Connection& connection = connections_[fd];
    connection.serial = ++next_serial_;
    connection.watch = base::MessageLoop::current()->WatchFileDescriptor(
        fd, true, base::MessageLoop::kRead, [this, fd]() { OnReadable(fd); });
  }
}

void FakeCloudHttp::OnReadable(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof(buffer));
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    Close(fd);
    return;
  }
  if (n < 0 || it->second.answered) return;
  std::string& input = it->second.input;
  input.append(buffer, static_cast<size_t>(n));
  const size_t header_end = input.find("\r\n\r\n");
  if (header_end == std::string::npos) return;

  std::map<std::string, std::string> headers;
  size_t line_start = input.find("\r\n") + 2;
  const std::string request_line = input.substr(0, line_start - 2);
  while (line_start < header_end) {
    size_t line_end = input.find("\r\n", line_start);
    std::string line = input.substr(line_start, line_end - line_start);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t value = line.find_first_not_of(' ', colon + 1);
      headers[Lower(line.substr(0, colon))] =
          value == std::string::npos ? "" : line.substr(value);
    }
    line_start = line_end + 2;
  }
  size_t content_length = 0;
  if (headers.count("content-length")) {
    content_length = strtoul(headers["content-length"].c_str(), nullptr, 10);
  }
  if (input.size() < header_end + 4 + content_length) return;

  it->second.answered = true;
  const size_t method_end = request_line.find(' ');
  const size_t path_end = request_line.find(' ', method_end + 1);
  const std::string method = request_line.substr(0, method_end);
  std::string path =
      request_line.substr(method_end + 1, path_end - method_end - 1);
  path = path.substr(0, path.find('?'));
  HandleRequest(fd, method, path, headers,
                input.substr(header_end + 4, content_length));
}

void FakeCloudHttp::HandleRequest(
    int fd, const std::string& method, const std::string& path,
    const std::map<std::string, std::string>& headers,
    const std::string& body) {
  auto authorization = headers.find("authorization");
  Record(method + " " + path + " " +
         (authorization == headers.end() ? "-" : authorization->second) + " " +
         body);

  std::string script_method;
  std::string argument;
  if (method == "POST" && path == kTokenPath) {
    script_method = "token";
    argument = FormField(body, "grant_type");
  } else if (method == "POST" && EndsWith(path, "/metrics:batchCreatePoints")) {
    script_method = "metrics";
  } else if (method == "POST" && EndsWith(path, "/structuredLogs")) {
    script_method = "structuredLogs";
  } else if (method == "POST" && EndsWith(path, "/writeLogs")) {
    script_method = "writeLogs";
  } else {
    SendReply(fd, 404, "");
    return;
  }

  const std::string action =
      host()->TakeScript(name(), script_method, argument);
  if (action == "noreply") return;
  if (action == "drop") {
    Close(fd);
    return;
  }
  if (action.rfind("reply:", 0) == 0) {
    const std::string rest = action.substr(6);
    const size_t colon = rest.find(':');
    SendReply(fd, atoi(rest.c_str()),
              colon == std::string::npos ? "" : rest.substr(colon + 1));
    return;
  }

  std::string reply = "{}";
  if (script_method == "token") {
    const std::string access =
        "fake-access-" + std::to_string(++tokens_issued_);
    reply = "{\"access_token\":\"" + access + "\"";
    if (argument == "authorization_code") {
      reply += ",\"refresh_token\":\"" +
               GetValue("refresh_token", "fake-refresh-token") + "\"";
    }
    reply += ",\"expires_in\":3600}";
  }
  if (action.rfind("delay:", 0) == 0) {
    const uint64_t serial = connections_[fd].serial;
    base::MessageLoop::current()->PostDelayedTask(
        [this, fd, serial, reply]() {
          auto it = connections_.find(fd);
          if (it != connections_.end() && it->second.serial == serial) {
            SendReply(fd, 200, reply);
          }
        },
        base::TimeDelta::Milliseconds(atoi(action.c_str() + 6)));
    return;
  }
  SendReply(fd, 200, reply);
}

void FakeCloudHttp::SendReply(int fd, int status, const std::string& body) {
  const std::string content_type =
      !body.empty() && body[0] == '{' ? "application/json" : "text/html";
  const std::string reply =
      "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
      "\r\nContent-Type: " + content_type +
      "\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  // Small replies fit the socket's buffer.
  if (!base::WriteFileDescriptor(fd, reply)) {
    PLOG(WARNING) << "cloud-http: reply not sent";
  }
  Close(fd);
}

void FakeCloudHttp::Close(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  base::MessageLoop::current()->CancelWatch(it->second.watch);
  connections_.erase(it);
  close(fd);
}

}  // namespace aptest
