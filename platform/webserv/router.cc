#include "platform/webserv/router.h"

#include <dbus/dbus.h>

#include <utility>

#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/exported_object.h"
#include "platform/dbus/message.h"
#include "platform/webserv/channel.h"
#include "platform/webserv/wire.h"

namespace webserv {

namespace {

// A method name is an HTTP token; the empty text stands for every method.
bool IsValidMethod(const std::string& method) {
  for (char c : method) {
    if (c <= ' ' || c >= 127) return false;
  }
  return method.size() <= 32;
}

// Longer paths and service names than any client of ours uses are refused,
// so that a registration cannot bloat the router's table and logs.
constexpr size_t kMaxPathLength = 1024;
constexpr size_t kMaxServiceNameLength = 255;  // A bus name's own limit.

bool IsValidPath(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.size() > kMaxPathLength) {
    return false;
  }
  for (char c : path) {
    if (static_cast<unsigned char>(c) < ' ') return false;
  }
  return true;
}

}  // namespace

Router::Router(std::shared_ptr<dbus::Bus> bus,
               std::vector<ListenerConfig> listeners,
               const ListenerLimits& limits, base::TimeDelta handler_timeout)
    : bus_(std::move(bus)),
      configs_(std::move(listeners)),
      limits_(limits),
      handler_timeout_(handler_timeout) {
  // Each listener has its share of the bound on request bytes, so that the
  // clients of one (the guest network's) cannot take the room of
  // another's (the LAN's set-up and configuration requests).
  if (!configs_.empty()) limits_.max_buffered_bytes /= configs_.size();
}

Router::~Router() {
  for (auto& [id, pending] : pending_) {
    base::MessageLoop::current()->CancelTask(pending.timeout);
  }
  for (const auto& [owner, id] : watched_owners_) {
    bus_->UnlistenForServiceOwnerChange(owner, id);
  }
}

bool Router::Start() {
  for (const ListenerConfig& config : configs_) {
    auto listener = std::make_unique<HttpListener>(
        config.protocol_handler, config.address, config.port, limits_, this);
    listener->ServeOnlyFrom(config.interfaces);
    if (!listener->Start()) return false;
    LOG(INFO) << "Serving " << config.protocol_handler << " on "
              << config.address << ":" << listener->port();
    LOG(INFO) << config.protocol_handler << " serves the node itself"
              << (config.interfaces.empty() ? "" : " and ")
              << base::JoinString(config.interfaces, ", ");
    listeners_.push_back(std::move(listener));
  }
  dbus::ExportedObject* object =
      bus_->GetExportedObject(dbus::ObjectPath(kRouterPath));
  auto bind =
      [this](void (Router::*method)(dbus::MethodCall*, ResponseSender)) {
        return [weak = weak_factory_.GetWeakPtr(), method](
                   dbus::MethodCall* call, ResponseSender sender) {
          if (weak) ((*weak).*method)(call, std::move(sender));
        };
      };
  // Introspection shows the arguments: (service, protocol handler, path,
  // method, the client's handler id) -> the router's handler id.
  object->DescribeMethod(kRouterInterface, kAddHandlerMethod,
                         {"s", "s", "s", "s", "u"}, {"u"});
  object->DescribeMethod(kRouterInterface, kRemoveHandlerMethod, {"u"}, {});
  object->DescribeMethod(kRouterInterface, kGetProtocolHandlersMethod, {},
                         {"a(ssq)"});
  return object->ExportMethodAndBlock(kRouterInterface, kAddHandlerMethod,
                                      bind(&Router::AddHandler)) &&
         object->ExportMethodAndBlock(kRouterInterface, kRemoveHandlerMethod,
                                      bind(&Router::RemoveHandler)) &&
         object->ExportMethodAndBlock(kRouterInterface,
                                      kGetProtocolHandlersMethod,
                                      bind(&Router::GetProtocolHandlers)) &&
         object->ExportMethodAndBlock(kRouterInterface, kOpenChannelMethod,
                                      bind(&Router::OpenChannel));
}

void Router::AddHandler(dbus::MethodCall* call, ResponseSender sender) {
  dbus::MessageReader reader(call);
  std::string service_name, protocol_handler, path, method;
  uint32_t client_handler_id = 0;
  if (!reader.PopString(&service_name) ||
      !reader.PopString(&protocol_handler) || !reader.PopString(&path) ||
      !reader.PopString(&method) || !reader.PopUint32(&client_handler_id) ||
      reader.HasMoreData()) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "Expected (ssssu)"));
    return;
  }
  bool known = false;
  for (const auto& listener : listeners_) {
    known = known || listener->protocol_handler() == protocol_handler;
  }
  if (!known) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, DBUS_ERROR_INVALID_ARGS,
        "Unknown protocol handler \"" + protocol_handler + "\""));
    return;
  }
  if (!IsValidPath(path) || !IsValidMethod(method) ||
      service_name.size() > kMaxServiceNameLength) {
    sender(dbus::ErrorResponse::FromMethodCall(
        call, DBUS_ERROR_INVALID_ARGS, "Invalid path, method or service name"));
    return;
  }
  std::string owner = call->GetSender();
  uint32_t id = table_.Add(protocol_handler, path, method, owner, service_name,
                           client_handler_id);
  WatchOwner(owner);
  LOG(INFO) << service_name << " (" << owner << ") serves "
            << (method.empty() ? "every method" : method) << " " << path
            << " on " << protocol_handler;
  std::unique_ptr<dbus::Response> response =
      dbus::Response::FromMethodCall(call);
  dbus::MessageWriter writer(response.get());
  writer.AppendUint32(id);
  sender(std::move(response));
}

void Router::RemoveHandler(dbus::MethodCall* call, ResponseSender sender) {
  dbus::MessageReader reader(call);
  uint32_t id = 0;
  if (!reader.PopUint32(&id) || !table_.Remove(id, call->GetSender())) {
    // Only the process that added a handler may remove it.
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_INVALID_ARGS,
                                               "No such handler of yours"));
    return;
  }
  sender(dbus::Response::FromMethodCall(call));
}

void Router::GetProtocolHandlers(dbus::MethodCall* call,
                                 ResponseSender sender) {
  std::unique_ptr<dbus::Response> response =
      dbus::Response::FromMethodCall(call);
  dbus::MessageWriter writer(response.get());
  dbus::MessageWriter array(nullptr);
  writer.OpenArray("(ssq)", &array);
  for (const auto& listener : listeners_) {
    dbus::MessageWriter entry(nullptr);
    array.OpenStruct(&entry);
    entry.AppendString(listener->protocol_handler());
    entry.AppendString(listener->address());
    entry.AppendUint16(listener->port());
    array.CloseContainer(&entry);
  }
  writer.CloseContainer(&array);
  sender(std::move(response));
}

void Router::OpenChannel(dbus::MethodCall* call, ResponseSender sender) {
  base::ScopedFD ours, theirs;
  if (!Channel::MakeSocketPair(&ours, &theirs)) {
    sender(dbus::ErrorResponse::FromMethodCall(call, DBUS_ERROR_FAILED,
                                               "No channel to be had"));
    return;
  }
  std::string owner = call->GetSender();
  CloseChannel(owner, nullptr);
  base::WeakPtr<Router> weak = weak_factory_.GetWeakPtr();
  auto channel = std::make_unique<Channel>(
      std::move(ours), kMaxAnswerFrameSize,
      [weak, owner](FrameReader* frame, base::ScopedFD fd) {
        if (weak) weak->OnChannelFrame(owner, frame, std::move(fd));
      },
      nullptr);
  Channel* raw = channel.get();
  // Not from inside the channel's own call.
  channel->SetClosedCallback([weak, owner, raw] {
    base::MessageLoop::current()->PostTask([weak, owner, raw] {
      if (weak) weak->CloseChannel(owner, raw);
    });
  });
  channels_[owner] = std::move(channel);
  WatchOwner(owner);
  std::unique_ptr<dbus::Response> response =
      dbus::Response::FromMethodCall(call);
  dbus::MessageWriter(response.get()).AppendFileDescriptor(theirs.get());
  sender(std::move(response));
}

void Router::CloseChannel(const std::string& owner, const Channel* channel) {
  auto it = channels_.find(owner);
  if (it == channels_.end() || (channel && it->second.get() != channel)) {
    return;
  }
  channels_.erase(it);
  // Their answers cannot come any more.
  std::vector<HttpListener::ReplyCallback> failed;
  for (auto pending = pending_.begin(); pending != pending_.end();) {
    if (pending->second.owner != owner) {
      ++pending;
      continue;
    }
    base::MessageLoop::current()->CancelTask(pending->second.timeout);
    failed.push_back(std::move(pending->second.reply));
    pending = pending_.erase(pending);
  }
  if (!failed.empty()) {
    LOG(WARNING) << "The channel of " << owner << " closed with "
                 << failed.size() << " request(s) unanswered";
  }
  for (const auto& reply : failed) {
    reply(HttpListener::TextReply(503, "Service Unavailable"));
  }
}

void Router::WatchOwner(const std::string& owner) {
  if (watched_owners_.count(owner)) return;
  base::WeakPtr<Router> weak = weak_factory_.GetWeakPtr();
  // Handled from a task of its own: the bus is still walking its listeners.
  auto gone = [weak, owner] {
    base::MessageLoop::current()->PostTask([weak, owner] {
      if (weak) weak->OnOwnerGone(owner);
    });
  };
  watched_owners_[owner] = bus_->ListenForServiceOwnerChange(
      owner, [gone](const std::string& new_owner) {
        if (new_owner.empty()) gone();
      });
  // It may have gone before the bus was asked to tell us.
  bus_->GetServiceOwner(owner, [gone](const std::string& current) {
    if (current.empty()) gone();
  });
}

void Router::OnOwnerGone(const std::string& owner) {
  auto it = watched_owners_.find(owner);
  if (it == watched_owners_.end()) return;
  bus_->UnlistenForServiceOwnerChange(owner, it->second);
  watched_owners_.erase(it);
  CloseChannel(owner, nullptr);
  size_t removed = table_.RemoveOwner(owner);
  LOG(INFO) << owner << " left the bus; " << removed << " handler(s) removed";
}

bool Router::HasRoute(const std::string& protocol_handler,
                      const std::string& path, const std::string& method) {
  return table_.Find(protocol_handler, path, method) != nullptr;
}

void Router::HandleRequest(const std::string& protocol_handler,
                           std::unique_ptr<HttpListener::Request> request,
                           HttpListener::ReplyCallback reply) {
  const HandlerEntry* entry =
      table_.Find(protocol_handler, request->path, request->method);
  if (!entry) {
    // Its handler went while the body arrived.
    base::MessageLoop::current()->PostTask(
        [reply] { reply(HttpListener::TextReply(404, "Not Found")); });
    return;
  }
  auto channel = channels_.find(entry->owner);
  if (channel != channels_.end() && channel->second->is_open()) {
    SendOverChannel(channel->second.get(), *entry, protocol_handler,
                    request.get(), std::move(reply));
    return;
  }
  // Made with every header field at once: setting them one by one makes
  // libdbus rewrite the header each time.
  DBusMessage* raw_call =
      dbus_message_new_method_call(entry->owner.c_str(), kClientPath,
                                   kClientInterface, kProcessRequestMethod);
  if (!raw_call) {
    base::MessageLoop::current()->PostTask([reply] {
      reply(HttpListener::TextReply(503, "Service Unavailable"));
    });
    return;
  }
  std::unique_ptr<dbus::MethodCall> call =
      dbus::MethodCall::FromRawMessage(raw_call);
  dbus_message_unref(raw_call);
  {
    dbus::MessageWriter writer(call.get());
    dbus::MessageWriter fields(nullptr);
    writer.OpenStruct(&fields);
    fields.AppendUint32(entry->client_handler_id);
    fields.AppendString(protocol_handler);
    fields.AppendString(request->method);
    fields.AppendString(request->path);
    AppendFieldList(&fields, request->headers);
    AppendFieldList(&fields, request->query);
    fields.AppendArrayOfBytes(
        reinterpret_cast<const uint8_t*>(request->body.data()),
        request->body.size());
    writer.CloseContainer(&fields);
  }
  std::string owner = entry->owner;
  bus_->SendWithReply(
      call.get(), static_cast<int>(handler_timeout_.InMilliseconds()),
      [weak = weak_factory_.GetWeakPtr(), owner, reply](DBusMessage* raw) {
        if (!weak) {
          reply(HttpListener::TextReply(503, "Service Unavailable"));
          return;
        }
        if (!raw || dbus_message_get_type(raw) == DBUS_MESSAGE_TYPE_ERROR) {
          std::unique_ptr<dbus::ErrorResponse> error;
          if (raw) error = dbus::ErrorResponse::FromRawMessage(raw);
          weak->OnHandlerError(owner, reply, error.get());
          return;
        }
        std::unique_ptr<dbus::Response> response =
            dbus::Response::FromRawMessage(raw);
        weak->OnHandlerResponse(owner, reply, response.get());
      });
}

void Router::SendOverChannel(Channel* channel, const HandlerEntry& entry,
                             const std::string& protocol_handler,
                             HttpListener::Request* request,
                             HttpListener::ReplyCallback reply) {
  uint64_t id = next_request_id_++;
  FrameWriter frame;
  frame.PutU64(id);
  frame.PutU32(entry.client_handler_id);
  frame.PutString(protocol_handler);
  frame.PutString(request->method);
  frame.PutString(request->path);
  frame.PutFields(request->headers);
  frame.PutFields(request->query);
  frame.PutString(request->body);
  // Until the handler has it, the request counts against its listener's
  // and its client's bound.
  channel->Send(&frame, -1, std::move(request->hold));
  Pending& pending = pending_[id];
  pending.owner = entry.owner;
  pending.reply = std::move(reply);
  pending.timeout = base::MessageLoop::current()->PostDelayedTask(
      [weak = weak_factory_.GetWeakPtr(), id] {
        if (weak) weak->OnChannelTimeout(id);
      },
      handler_timeout_);
}

void Router::OnChannelTimeout(uint64_t request_id) {
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return;
  HttpListener::ReplyCallback reply = std::move(it->second.reply);
  OnHandlerError(it->second.owner, reply, nullptr);
  pending_.erase(request_id);
}

void Router::OnChannelFrame(const std::string& owner, FrameReader* frame,
                            base::ScopedFD fd) {
  uint64_t id = 0;
  if (!frame->GetU64(&id)) return;
  auto it = pending_.find(id);
  // Late (after its deadline), or not this process's request to answer.
  if (it == pending_.end() || it->second.owner != owner) return;
  HttpListener::ReplyCallback reply = std::move(it->second.reply);
  base::MessageLoop::current()->CancelTask(it->second.timeout);
  pending_.erase(it);

  HttpListener::Reply answer;
  uint32_t status = 0, body_kind = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool ok = frame->GetU32(&status) && status >= 200 && status <= 599 &&
            frame->GetFields(&answer.headers) && frame->GetU32(&body_kind) &&
            frame->GetBytes(&data, &size) && frame->AtEnd();
  if (ok && body_kind == kBodyDescriptor) {
    ok = fd.is_valid() && size == 0;
    answer.stream = std::move(fd);
  } else if (ok) {
    ok = body_kind == kBodyBytes && !fd.is_valid();
    auto body = std::make_shared<std::string>(
        reinterpret_cast<const char*>(data), size);
    answer.body_data = reinterpret_cast<const uint8_t*>(body->data());
    answer.body_size = body->size();
    answer.body_owner = std::move(body);
  }
  if (!ok) {
    LOG_LIMITED(WARNING) << "Malformed answer from " << owner;
    reply(HttpListener::TextReply(502, "Bad Gateway"));
    return;
  }
  answer.status = static_cast<int>(status);
  reply(std::move(answer));
}

void Router::OnHandlerResponse(const std::string& owner,
                               const HttpListener::ReplyCallback& reply,
                               dbus::Response* response) {
  dbus::MessageReader message(response);
  dbus::MessageReader reader(nullptr);
  dbus::MessageReader body(nullptr);
  HttpListener::Reply answer;
  int32_t status = 0;
  bool ok = message.PopStruct(&reader) && reader.PopInt32(&status) &&
            status >= 200 && status <= 599 &&
            PopFieldList(&reader, &answer.headers) && reader.PopVariant(&body);
  if (ok) {
    answer.status = status;
    if (body.GetDataSignature() == "h") {
      dbus::FileDescriptor fd;
      ok = body.PopFileDescriptor(&fd);
      answer.stream.reset(fd.release());
    } else {
      const uint8_t* data = nullptr;
      size_t size = 0;
      ok = body.PopArrayOfBytes(&data, &size);
      // The bytes stay in the reply message until they are sent.
      answer.body_owner = std::shared_ptr<const void>(
          dbus::Response::FromRawMessage(response->raw_message()));
      answer.body_data = data;
      answer.body_size = size;
    }
  }
  if (!ok) {
    LOG_LIMITED(WARNING) << "Malformed answer from " << owner;
    reply(HttpListener::TextReply(502, "Bad Gateway"));
    return;
  }
  reply(std::move(answer));
}

void Router::OnHandlerError(const std::string& owner,
                            const HttpListener::ReplyCallback& reply,
                            dbus::ErrorResponse* error) {
  LOG_LIMITED(WARNING) << "No answer from " << owner << ": "
                       << (error ? error->GetErrorName() + " " +
                                       error->GetErrorMessage()
                                 : std::string("no reply"));
  // A process that is gone takes its handlers with it, also before the bus
  // tells us it left.
  if (error && error->GetErrorName() == DBUS_ERROR_SERVICE_UNKNOWN) {
    OnOwnerGone(owner);
  }
  reply(HttpListener::TextReply(503, "Service Unavailable"));
}

}  // namespace webserv
