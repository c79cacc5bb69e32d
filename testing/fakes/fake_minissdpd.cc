#include "testing/fakes/fake_minissdpd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"

namespace aptest {

namespace {

void AppendLength(size_t n, std::string* out) {
  // Big-endian groups of 7 bits, the continuation bit on all but the last.
  std::string groups;
  do {
    groups.insert(groups.begin(), static_cast<char>(n & 0x7f));
    n >>= 7;
  } while (n != 0);
  for (size_t i = 0; i + 1 < groups.size(); ++i) groups[i] |= 0x80;
  out->append(groups);
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

SsdpDaemonStub::SsdpDaemonStub(std::string socket_path)
    : path_(std::move(socket_path)) {}

SsdpDaemonStub::~SsdpDaemonStub() {
  base::MessageLoop* loop = base::MessageLoop::current();
  for (auto& [fd, connection] : connections_) {
    if (loop) loop->CancelWatch(connection.watch);
    close(fd);
  }
  if (listen_fd_ >= 0) {
    if (loop) loop->CancelWatch(listen_watch_);
    close(listen_fd_);
    unlink(path_.c_str());
  }
}

bool SsdpDaemonStub::Start() {
  const base::FilePath path(path_);
  if (!base::CreateDirectory(path.parent_path())) return false;
  unlink(path_.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address),
           sizeof(address)) != 0 ||
      listen(listen_fd_, 8) != 0) {
    return false;
  }
  listen_watch_ = base::MessageLoop::current()->WatchFileDescriptor(
      listen_fd_, true, base::MessageLoop::kRead, [this]() { OnAccept(); });
  return true;
}

// static
std::string SsdpDaemonStub::EncodeReply(const std::vector<Service>& services) {
  std::string reply(1, static_cast<char>(services.size()));
  for (const Service& service : services) {
    for (const std::string& text : service) {
      AppendLength(text.size(), &reply);
      reply += text;
    }
  }
  return reply;
}

void SsdpDaemonStub::OnAccept() {
  const int fd = accept4(listen_fd_, nullptr, nullptr,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  Connection& connection = connections_[fd];
  connection.fd = fd;
  connection.watch = base::MessageLoop::current()->WatchFileDescriptor(
      fd, true, base::MessageLoop::kRead, [this, fd]() { OnReadable(fd); });
}

void SsdpDaemonStub::OnReadable(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  char buffer[1024];
  const ssize_t length = read(fd, buffer, sizeof(buffer));
  if (length <= 0) {
    CloseConnection(fd);
    return;
  }
  std::string& input = it->second.input;
  input.append(buffer, static_cast<size_t>(length));
  // Requests of this daemon are short: a type byte, a one- or two-byte
  // length and the text.
  while (input.size() >= 2) {
    size_t position = 1;
    size_t text_length = 0;
    unsigned char byte;
    do {
      if (position >= input.size()) return;
      byte = static_cast<unsigned char>(input[position++]);
      text_length = (text_length << 7) | (byte & 0x7f);
    } while (byte & 0x80);
    if (input.size() - position < text_length) return;
    const int type = static_cast<unsigned char>(input[0]);
    const std::string text = input.substr(position, text_length);
    raw_requests_.push_back(input.substr(0, position + text_length));
    input.erase(0, position + text_length);
    requests_.push_back(std::to_string(type) + " " + text);

    Answer answer;
    answer.bytes = EncodeReply(services_);
    if (hook_) hook_(type, text, &answer);
    if (!answer.reply) {
      if (answer.close) CloseConnection(fd);
      return;
    }
    SendPieces(fd, std::move(answer.bytes), answer.piece_size, answer.close);
    if (connections_.find(fd) == connections_.end()) return;
  }
}

void SsdpDaemonStub::SendPieces(int fd, std::string bytes, size_t piece_size,
                                bool close_after) {
  if (connections_.find(fd) == connections_.end()) return;
  const size_t size =
      piece_size == 0 ? bytes.size() : std::min(piece_size, bytes.size());
  ssize_t sent = size == 0 ? 0 : send(fd, bytes.data(), size, MSG_NOSIGNAL);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) sent = 0;
  if (sent < 0) {
    CloseConnection(fd);
    return;
  }
  bytes.erase(0, static_cast<size_t>(sent));
  if (bytes.empty()) {
    if (close_after) CloseConnection(fd);
    return;
  }
  // The next piece, or the rest of one the socket could not take yet.
  const base::TimeDelta delay = static_cast<size_t>(sent) == size
                                    ? base::TimeDelta::Milliseconds(10)
                                    : base::TimeDelta::Milliseconds(1);
  base::WeakPtr<SsdpDaemonStub> self = weak_factory_.GetWeakPtr();
  base::MessageLoop::current()->PostDelayedTask(
      [self, fd, bytes = std::move(bytes), piece_size, close_after]() mutable {
        if (self) self->SendPieces(fd, std::move(bytes), piece_size,
                                   close_after);
      },
      delay);
}

void SsdpDaemonStub::CloseConnection(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  base::MessageLoop::current()->CancelWatch(it->second.watch);
  close(fd);
  connections_.erase(it);
}

FakeMinissdpd::FakeMinissdpd(FakeHost* host) : Fake(host) {}

FakeMinissdpd::~FakeMinissdpd() = default;

bool FakeMinissdpd::Start(dbus::Bus* /*bus*/) {
  stub_ = std::make_unique<SsdpDaemonStub>(
      base::RootedPath(kSocketPath).string());
  stub_->SetRequestHook([this](int type, const std::string& text,
                               SsdpDaemonStub::Answer* answer) {
    Record("Query " + std::to_string(type) + " " + text);
    std::vector<SsdpDaemonStub::Service> services;
    std::istringstream lines(GetValue("services", ""));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      SsdpDaemonStub::Service service;
      words >> service[0] >> service[1] >> service[2];
      if (!service[0].empty()) services.push_back(service);
    }
    answer->bytes = SsdpDaemonStub::EncodeReply(services);
    const std::string script = host()->TakeScript(kName, "Query", text);
    if (script == "noreply") {
      answer->reply = false;
      answer->close = false;
    } else if (script == "close") {
      answer->reply = false;
    } else if (script.rfind("raw:", 0) == 0) {
      answer->bytes = FromHex(script.substr(4));
    } else if (script.rfind("split:", 0) == 0) {
      answer->piece_size = std::strtoul(script.c_str() + 6, nullptr, 10);
    } else if (script == "keepopen") {
      answer->close = false;
    }
  });
  return stub_->Start();
}

}  // namespace aptest
