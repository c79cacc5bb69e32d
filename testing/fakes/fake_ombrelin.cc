#include "testing/fakes/fake_ombrelin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/base/logging.h"
#include "platform/dbus/exported_object.h"

namespace aptest {

namespace {

constexpr char kDefaultBody[] = R"({"blockingUpdateRequired": false})";
// A request line and headers larger than this are not a client of ours.
constexpr size_t kMaxRequestSize = 64 * 1024;

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += n;
    } else if (n < 0 && errno == EAGAIN) {
      usleep(1000);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

}  // namespace

FakeOmbrelin::FakeOmbrelin(FakeHost* host) : Fake(host) {}

FakeOmbrelin::~FakeOmbrelin() {
  base::MessageLoop* loop = base::MessageLoop::current();
  while (!connections_.empty()) Close(connections_.begin()->first);
  if (listen_fd_ >= 0) {
    if (loop) loop->CancelWatch(listen_watch_);
    close(listen_fd_);
  }
}

bool FakeOmbrelin::Start(dbus::Bus* bus) {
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
    PLOG(ERROR) << "Cannot listen for HTTP";
    return false;
  }
  port_ = ntohs(address.sin_port);
  listen_watch_ = base::MessageLoop::current()->WatchFileDescriptor(
      listen_fd_, true, base::MessageLoop::kRead, [this]() { OnAcceptable(); });
  return bus->GetExportedObject(dbus::ObjectPath(kControlPath))
      ->ExportMethodAndBlock(
          kControlInterface, "GetUrl",
          [this](dbus::MethodCall* call,
                 dbus::ExportedObject::ResponseSender sender) {
            HandleGetUrl(call, std::move(sender));
          });
}

void FakeOmbrelin::HandleGetUrl(dbus::MethodCall* call,
                                dbus::ExportedObject::ResponseSender sender) {
  std::unique_ptr<dbus::Response> response =
      dbus::Response::FromMethodCall(call);
  dbus::MessageWriter(response.get())
      .AppendString("http://127.0.0.1:" + std::to_string(port_) + "/v2/");
  sender(std::move(response));
}

void FakeOmbrelin::OnAcceptable() {
  for (;;) {
    int fd =
        accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->watch = base::MessageLoop::current()->WatchFileDescriptor(
        fd, true, base::MessageLoop::kRead, [this, fd]() { OnReadable(fd); });
    connections_[fd] = std::move(connection);
  }
}

void FakeOmbrelin::OnReadable(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  Connection* connection = it->second.get();
  char buffer[4096];
  ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    Close(fd);
    return;
  }
  connection->request.append(buffer, n);
  if (connection->request.size() > kMaxRequestSize) {
    Close(fd);
    return;
  }
  if (connection->request.find("\r\n\r\n") == std::string::npos) return;
  // The request is whole (the clients of this API send no body).
  base::MessageLoop::current()->CancelWatch(connection->watch);
  connection->watch = base::MessageLoop::kNullWatchId;
  if (Answer(connection)) Close(fd);
}

bool FakeOmbrelin::Answer(Connection* connection) {
  const std::string line =
      connection->request.substr(0, connection->request.find("\r\n"));
  const size_t method_end = line.find(' ');
  const size_t target_end = line.find(' ', method_end + 1);
  const std::string method = line.substr(0, method_end);
  const std::string target =
      method_end == std::string::npos
          ? std::string()
          : line.substr(method_end + 1, target_end - method_end - 1);
  const std::string path = target.substr(0, target.find('?'));
  Record(method + " " + target);

  std::string action = host()->TakeScript(name(), method, path);
  if (action == "noreply") return false;
  if (action == "drop") return true;
  int status = atoi(GetValue("status", "200").c_str());
  std::string body = GetValue("body", kDefaultBody);
  if (action.rfind("reply:", 0) == 0) {
    std::string rest = action.substr(6);
    size_t colon = rest.find(':');
    status = atoi(rest.substr(0, colon).c_str());
    body = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
  }
  WriteAll(connection->fd,
           "HTTP/1.1 " + std::to_string(status) +
               " Fake\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
               body);
  return true;
}

void FakeOmbrelin::Close(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  if (it->second->watch != base::MessageLoop::kNullWatchId) {
    base::MessageLoop::current()->CancelWatch(it->second->watch);
  }
  close(fd);
  connections_.erase(it);
}

}  // namespace aptest
