#include "ap-daemons/monitor/parsers/minissdpd_client.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/kestro/io_handler.h"
#include "platform/kestro/sockets.h"

namespace quorvane {
namespace ap {

namespace {

constexpr uint8_t kRequestByType = 1;
constexpr uint8_t kMoreBit = 0x80;
// Five groups of 7 bits hold every length the encoder writes; a longer
// length is no reply of the daemon's.
constexpr int kMaxLengthBytes = 5;

// One length at |*position|; advances past it.
SsdpDecodeResult DecodeLength(const uint8_t* data, size_t size,
                              size_t* position, size_t* length) {
  uint64_t value = 0;
  for (int count = 0; count < kMaxLengthBytes; ++count) {
    if (*position >= size) return SsdpDecodeResult::kIncomplete;
    const uint8_t byte = data[(*position)++];
    value = (value << 7) | (byte & 0x7f);
    if (!(byte & kMoreBit)) {
      if (value > MiniSsdpdClient::kMaxReplySize) {
        return SsdpDecodeResult::kMalformed;
      }
      *length = static_cast<size_t>(value);
      return SsdpDecodeResult::kComplete;
    }
  }
  return SsdpDecodeResult::kMalformed;
}

SsdpDecodeResult DecodeString(const uint8_t* data, size_t size,
                              size_t* position, std::string* text) {
  size_t length = 0;
  SsdpDecodeResult result = DecodeLength(data, size, position, &length);
  if (result != SsdpDecodeResult::kComplete) return result;
  if (length > size - *position) return SsdpDecodeResult::kIncomplete;
  text->assign(reinterpret_cast<const char*>(data + *position), length);
  *position += length;
  return SsdpDecodeResult::kComplete;
}

}  // namespace

SsdpDecodeResult DecodeSsdpServices(const uint8_t* data, size_t size,
                                    std::vector<SsdpService>* services) {
  services->clear();
  if (size == 0) return SsdpDecodeResult::kIncomplete;
  const size_t count = data[0];
  size_t position = 1;
  for (size_t i = 0; i < count; ++i) {
    SsdpService service;
    for (std::string* text : {&service.location, &service.type, &service.usn}) {
      SsdpDecodeResult result = DecodeString(data, size, &position, text);
      if (result != SsdpDecodeResult::kComplete) {
        services->clear();
        return result;
      }
    }
    services->push_back(std::move(service));
  }
  return SsdpDecodeResult::kComplete;
}

void EncodeSsdpLength(size_t n, std::string* buffer) {
  for (int shift : {28, 21, 14, 7, 0}) {
    if ((static_cast<uint64_t>(1) << shift) <= n) {
      uint8_t byte = (n >> shift) & 0x7f;
      if (shift != 0) byte |= kMoreBit;
      buffer->push_back(static_cast<char>(byte));
    }
  }
}

struct MiniSsdpdClient::PendingQuery {
  PendingQuery(kestro::Sockets* sockets, ServicesCallback callback)
      : callback(std::move(callback)), sockets(sockets) {}
  ~PendingQuery() {
    handler.reset();
    if (socket >= 0) sockets->Close(socket);
  }

  ServicesCallback callback;
  kestro::Sockets* sockets;
  int socket = -1;
  std::unique_ptr<kestro::IOHandler> handler;
  // The reply so far.
  std::string reply;
};

MiniSsdpdClient::MiniSsdpdClient()
    : MiniSsdpdClient(std::make_unique<kestro::Sockets>(),
                      std::make_unique<kestro::IOHandlerFactory>(),
                      base::RootedPath(kSocketPath).string()) {}

MiniSsdpdClient::MiniSsdpdClient(
    std::unique_ptr<kestro::Sockets> sockets,
    std::unique_ptr<kestro::IOHandlerFactory> io_handler_factory,
    std::string socket_path)
    : sockets_(std::move(sockets)),
      io_handler_factory_(std::move(io_handler_factory)),
      socket_path_(std::move(socket_path)) {}

MiniSsdpdClient::~MiniSsdpdClient() = default;

void MiniSsdpdClient::QueryRootDevices(ServicesCallback callback) {
  std::string request(1, static_cast<char>(kRequestByType));
  const size_t type_length = std::strlen(kRootDeviceType);
  if (type_length != 0) EncodeSsdpLength(type_length, &request);
  request.append(kRootDeviceType, type_length);

  if (pending_ && !pending_->reply.empty()) {
    LOG_LIMITED(WARNING) << "Failed to decode services";
  }
  pending_ =
      std::make_unique<PendingQuery>(sockets_.get(), std::move(callback));
  if (!SendRequest(request)) {
    LOG(WARNING) << "Failed to query root services";
    pending_.reset();
  }
}

bool MiniSsdpdClient::SendRequest(const std::string& request) {
  const int socket = sockets_->Socket(AF_UNIX, SOCK_STREAM, 0);
  if (socket < 0) {
    LOG(ERROR) << "Unable to open SSDP socket: " << sockets_->ErrorString();
    return false;
  }
  pending_->socket = socket;
  if (sockets_->ReuseAddress(socket) < 0) {
    LOG(ERROR) << "Unable to set reuse on SSDP socket: "
               << sockets_->ErrorString();
    return false;
  }
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof(address.sun_path)) {
    LOG(ERROR) << "Could not connect SSDP socket: path too long";
    return false;
  }
  std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());
  if (sockets_->Connect(socket, reinterpret_cast<struct sockaddr*>(&address),
                        sizeof(address)) < 0) {
    LOG(ERROR) << "Could not connect SSDP socket: " << sockets_->ErrorString();
    return false;
  }
  pending_->handler = io_handler_factory_->CreateIOReadyHandler(
      socket, kestro::IOHandler::kModeInput,
      [this](int /*fd*/) { OnSocketReadable(); });
  const ssize_t sent =
      sockets_->Send(socket, request.data(), request.size(), 0);
  if (sent < 0) {
    LOG(ERROR) << "Failed to send command to SSDP socket: "
               << sockets_->ErrorString();
    return false;
  }
  if (static_cast<size_t>(sent) != request.size()) {
    LOG(ERROR) << "Failed to send complete command to SSDP socket";
    return false;
  }
  return true;
}

void MiniSsdpdClient::OnSocketReadable() {
  if (!pending_) return;
  char buffer[kReadSize];
  const ssize_t length = sockets_->RecvFrom(
      pending_->socket, buffer, sizeof(buffer), MSG_DONTWAIT, nullptr, nullptr);
  if (length < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    Finish(nullptr);
    return;
  }
  const bool end_of_stream = length == 0;
  pending_->reply.append(buffer, static_cast<size_t>(length));
  if (pending_->reply.size() > kMaxReplySize) {
    LOG_LIMITED(WARNING) << "SSDP daemon reply too long";
    Finish(nullptr);
    return;
  }

  std::vector<SsdpService> services;
  const SsdpDecodeResult result = DecodeSsdpServices(
      reinterpret_cast<const uint8_t*>(pending_->reply.data()),
      pending_->reply.size(), &services);
  if (result == SsdpDecodeResult::kComplete) {
    Finish(&services);
    return;
  }
  if (result == SsdpDecodeResult::kIncomplete && !end_of_stream) return;
  // The daemon closed without a reply: nothing to say.
  if (!pending_->reply.empty())
    LOG_LIMITED(WARNING) << "Failed to decode services";
  Finish(nullptr);
}

void MiniSsdpdClient::Finish(const std::vector<SsdpService>* services) {
  std::unique_ptr<PendingQuery> query = std::move(pending_);
  // This runs inside the handler's own call: it is stopped now and deleted
  // later, when nothing of it is on the stack.
  query->handler->Stop();
  retired_handler_ = std::move(query->handler);
  ServicesCallback callback = std::move(query->callback);
  query.reset();
  if (services && callback) callback(*services);
}

}  // namespace ap
}  // namespace quorvane
