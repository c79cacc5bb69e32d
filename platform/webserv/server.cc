#include "platform/webserv/server.h"

#include <dbus/dbus.h>

#include <utility>

#include "platform/base/free_memory.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/exported_object.h"
#include "platform/dbus/file_descriptor.h"
#include "platform/dbus/message.h"
#include "platform/webserv/channel.h"
#include "platform/webserv/wire.h"

namespace webserv {

namespace {

// A request body at least this large leaves heap behind once handled.
constexpr size_t kLargeBodySize = 64 * 1024;
// Time for a handler to finish with such a request (answer, drop what it
// parsed) before the free memory goes back.
constexpr base::TimeDelta kReleaseDelay = base::TimeDelta::Seconds(1);

}  // namespace

ProtocolHandler::ProtocolHandler(const std::string& name, Server* server)
    : name_(name), server_(server) {}

int ProtocolHandler::AddHandler(
    const std::string& url, const std::string& method,
    std::unique_ptr<RequestHandlerInterface> handler) {
  return server_->Add(name_, url, method, std::move(handler));
}

int ProtocolHandler::AddHandlerCallback(
    const std::string& url, const std::string& method,
    RequestHandlerCallback::Callback callback) {
  return AddHandler(
      url, method,
      std::make_unique<RequestHandlerCallback>(std::move(callback)));
}

bool ProtocolHandler::RemoveHandler(int handler_id) {
  return server_->Remove(handler_id);
}

Server::Server() = default;

Server::~Server() {
  channel_.reset();
  if (!bus_) return;
  if (owner_listener_) {
    bus_->UnlistenForServiceOwnerChange(kRouterServiceName, owner_listener_);
  }
  if (bus_->IsConnected()) {
    bus_->UnregisterExportedObject(dbus::ObjectPath(kClientPath));
  }
  // The router also drops them when this process leaves the bus; a Server
  // that goes while the process stays says so itself.
  for (const auto& [id, registration] : registrations_) {
    if (registration.remote_id == 0 || router_owner_.empty()) continue;
    dbus::MethodCall call(kRouterServiceName, dbus::ObjectPath(kRouterPath),
                          kRouterInterface, kRemoveHandlerMethod);
    dbus::MessageWriter writer(&call);
    writer.AppendUint32(registration.remote_id);
    bus_->Send(&call);
  }
}

void Server::Connect(std::shared_ptr<dbus::Bus> bus,
                     const std::string& service_name,
                     ConnectCallback on_connected, StatusCallback on_online,
                     StatusCallback on_offline) {
  CHECK(!bus_) << "Server::Connect called twice";
  bus_ = std::move(bus);
  service_name_ = service_name;
  on_online_ = std::move(on_online);
  on_offline_ = std::move(on_offline);
  base::WeakPtr<Server> weak = weak_factory_.GetWeakPtr();
  dbus::ExportedObject* object =
      bus_->GetExportedObject(dbus::ObjectPath(kClientPath));
  // (handler id, protocol handler, method, path, headers, query, body) ->
  // (status, headers, body as bytes or a descriptor).
  object->DescribeMethod(kClientInterface, kProcessRequestMethod,
                         {"(ussa(ss)a(ss)ay)"}, {"(ia(ss)v)"});
  object->ExportMethod(
      kClientInterface, kProcessRequestMethod,
      [weak](dbus::MethodCall* call, Sender sender) {
        if (weak) weak->ProcessRequest(call, std::move(sender));
      },
      [on_connected](const std::string&, const std::string&, bool success) {
        if (!success) LOG(ERROR) << "Cannot export the request entry point";
        if (on_connected) on_connected(success);
      });
  owner_listener_ = bus_->ListenForServiceOwnerChange(
      kRouterServiceName, [weak](const std::string& owner) {
        if (weak) weak->OnRouterOwner(owner);
      });
  bus_->GetServiceOwner(kRouterServiceName, [weak](const std::string& owner) {
    if (weak && !owner.empty()) weak->OnRouterOwner(owner);
  });
}

ProtocolHandler* Server::GetDefaultProtocolHandler() {
  return GetProtocolHandler(kHttp);
}

ProtocolHandler* Server::GetProtocolHandler(const std::string& name) {
  auto& handler = protocol_handlers_[name];
  if (!handler) handler = std::make_unique<ProtocolHandler>(name, this);
  return handler.get();
}

int Server::Add(const std::string& protocol_handler, const std::string& url,
                const std::string& method,
                std::unique_ptr<RequestHandlerInterface> handler) {
  int id = next_handler_id_++;
  Registration& registration = registrations_[id];
  registration.protocol_handler = protocol_handler;
  registration.url = url;
  registration.method = method;
  registration.handler = std::move(handler);
  if (IsOnline()) Register(id);
  return id;
}

bool Server::Remove(int handler_id) {
  auto it = registrations_.find(handler_id);
  if (it == registrations_.end()) return false;
  uint32_t remote_id = it->second.remote_id;
  registrations_.erase(it);
  if (remote_id == 0) return true;
  if (IsOnline()) {
    dbus::MethodCall call(router_owner_, dbus::ObjectPath(kRouterPath),
                          kRouterInterface, kRemoveHandlerMethod);
    dbus::MessageWriter writer(&call);
    writer.AppendUint32(remote_id);
    bus_->SendWithReply(&call, -1, [](DBusMessage*) {});
  }
  return true;
}

void Server::Register(int handler_id) {
  const Registration& registration = registrations_.at(handler_id);
  dbus::MethodCall call(router_owner_, dbus::ObjectPath(kRouterPath),
                        kRouterInterface, kAddHandlerMethod);
  dbus::MessageWriter writer(&call);
  writer.AppendString(service_name_);
  writer.AppendString(registration.protocol_handler);
  writer.AppendString(registration.url);
  writer.AppendString(registration.method);
  writer.AppendUint32(static_cast<uint32_t>(handler_id));
  uint64_t generation = router_generation_;
  bus_->SendWithReply(
      &call, -1,
      [weak = weak_factory_.GetWeakPtr(), handler_id,
       generation](DBusMessage* raw) {
        if (!weak) return;
        std::unique_ptr<dbus::Response> reply;
        if (raw) reply = dbus::Response::FromRawMessage(raw);
        uint32_t remote_id = 0;
        if (reply &&
            reply->GetMessageType() == dbus::Message::MESSAGE_METHOD_RETURN) {
          dbus::MessageReader reader(reply.get());
          reader.PopUint32(&remote_id);
        }
        auto it = weak->registrations_.find(handler_id);
        if (remote_id == 0) {
          if (it != weak->registrations_.end()) {
            LOG(ERROR) << "The web router refused "
                       << it->second.protocol_handler << " " << it->second.url;
          }
          return;
        }
        if (generation != weak->router_generation_) return;
        if (it == weak->registrations_.end()) {
          // Removed while the router was adding it.
          dbus::MethodCall remove(weak->router_owner_,
                                  dbus::ObjectPath(kRouterPath),
                                  kRouterInterface, kRemoveHandlerMethod);
          dbus::MessageWriter writer(&remove);
          writer.AppendUint32(remote_id);
          weak->bus_->SendWithReply(&remove, -1, [](DBusMessage*) {});
          return;
        }
        it->second.remote_id = remote_id;
      });
}

void Server::OnRouterOwner(const std::string& owner) {
  if (owner == router_owner_) return;
  if (!router_owner_.empty()) {
    // The router we knew is gone, and our handlers with it.
    router_owner_.clear();
    ++router_generation_;
    channel_.reset();
    for (auto& [id, registration] : registrations_) registration.remote_id = 0;
    LOG(INFO) << "The web router went away";
    if (on_offline_) on_offline_(this);
  }
  if (owner.empty()) return;
  router_owner_ = owner;
  ++router_generation_;
  OpenChannel();
  for (const auto& [id, registration] : registrations_) Register(id);
  if (on_online_) on_online_(this);
}

void Server::ProcessRequest(dbus::MethodCall* call, Sender sender) {
  // Only the router may hand us requests.
  if (router_owner_.empty() || call->GetSender() != router_owner_) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_ACCESS_DENIED,
                                               "Not the web router"));
    return;
  }
  dbus::MessageReader message(call);
  dbus::MessageReader reader(nullptr);
  uint32_t handler_id = 0;
  std::string protocol_handler, method, path;
  FieldList headers, query;
  const uint8_t* body = nullptr;
  size_t body_size = 0;
  if (!message.PopStruct(&reader) || !reader.PopUint32(&handler_id) ||
      !reader.PopString(&protocol_handler) || !reader.PopString(&method) ||
      !reader.PopString(&path) || !PopFieldList(&reader, &headers) ||
      !PopFieldList(&reader, &query) ||
      !reader.PopArrayOfBytes(&body, &body_size)) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Malformed request"));
    return;
  }
  Dispatch(handler_id,
           std::make_unique<Request>(
               std::move(protocol_handler), std::move(method), std::move(path),
               std::move(headers), std::move(query),
               std::vector<uint8_t>(body, body + body_size)),
           std::make_unique<Response>(call, std::move(sender)));
  if (body_size >= kLargeBodySize) ReleaseMemoryLater();
}

void Server::Dispatch(uint32_t handler_id, std::unique_ptr<Request> request,
                      std::unique_ptr<Response> response) {
  auto registration = registrations_.find(static_cast<int>(handler_id));
  if (registration == registrations_.end()) {
    // Removed here while the request was on its way.
    response->ReplyWithError(404, "Not Found");
    return;
  }
  registration->second.handler->HandleRequest(std::move(request),
                                              std::move(response));
}

void Server::ReleaseMemoryLater() {
  if (release_posted_) return;
  release_posted_ = true;
  base::MessageLoop::current()->PostDelayedTask(
      [weak = weak_factory_.GetWeakPtr()] {
        if (!weak) return;
        weak->release_posted_ = false;
        base::ReleaseFreeMemory();
      },
      kReleaseDelay);
}

void Server::OpenChannel() {
  dbus::MethodCall call(router_owner_, dbus::ObjectPath(kRouterPath),
                        kRouterInterface, kOpenChannelMethod);
  uint64_t generation = router_generation_;
  bus_->SendWithReply(
      &call, -1,
      [weak = weak_factory_.GetWeakPtr(), generation](DBusMessage* raw) {
        if (!weak || generation != weak->router_generation_ || !raw) return;
        std::unique_ptr<dbus::Response> reply =
            dbus::Response::FromRawMessage(raw);
        dbus::FileDescriptor fd;
        if (reply->GetMessageType() != dbus::Message::MESSAGE_METHOD_RETURN ||
            !dbus::MessageReader(reply.get()).PopFileDescriptor(&fd)) {
          LOG(WARNING) << "No direct channel to the web router";
          return;
        }
        Server* server = weak.get();
        server->channel_ = std::make_unique<Channel>(
            base::ScopedFD(fd.release()), kMaxRequestFrameSize,
            [weak](FrameReader* frame, base::ScopedFD) {
              if (weak) weak->OnChannelFrame(frame);
            },
            nullptr);
        Channel* channel = server->channel_.get();
        server->channel_->SetClosedCallback([weak, channel] {
          // Requests come by ProcessRequest from now on.
          base::MessageLoop::current()->PostTask([weak, channel] {
            if (weak && weak->channel_.get() == channel) weak->channel_.reset();
          });
        });
      });
}

void Server::OnChannelFrame(FrameReader* frame) {
  uint64_t request_id = 0;
  uint32_t handler_id = 0;
  std::string protocol_handler, method, path;
  FieldList headers, query;
  const uint8_t* body = nullptr;
  size_t body_size = 0;
  if (!frame->GetU64(&request_id)) return;
  bool ok = frame->GetU32(&handler_id) && frame->GetString(&protocol_handler) &&
            frame->GetString(&method) && frame->GetString(&path) &&
            frame->GetFields(&headers) && frame->GetFields(&query) &&
            frame->GetBytes(&body, &body_size) && frame->AtEnd();
  // The answer goes back over the channel it came by, and nowhere once that
  // is gone: a new router would take it for one of its own requests.
  base::WeakPtr<Channel> channel = channel_->GetWeakPtr();
  auto response = std::make_unique<Response>(
      [channel, request_id](int status_code, const FieldList& fields,
                            const void* data, size_t size, int fd) {
        if (!channel) return;
        FrameWriter answer;
        answer.PutU64(request_id);
        answer.PutU32(static_cast<uint32_t>(status_code));
        answer.PutFields(fields);
        answer.PutU32(fd >= 0 ? kBodyDescriptor : kBodyBytes);
        answer.PutBytes(data, fd >= 0 ? 0 : size);
        channel->Send(&answer, fd);
      });
  if (!ok) {
    LOG_LIMITED(WARNING) << "Malformed request from the web router";
    response->ReplyWithError(400, "Bad Request");
    return;
  }
  Dispatch(handler_id,
           std::make_unique<Request>(
               std::move(protocol_handler), std::move(method), std::move(path),
               std::move(headers), std::move(query),
               std::vector<uint8_t>(body, body + body_size)),
           std::move(response));
  if (body_size >= kLargeBodySize) ReleaseMemoryLater();
}

}  // namespace webserv
