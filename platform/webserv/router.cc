#include "platform/webserv/router.h"

#include <dbus/dbus.h>

#include <utility>

#include "platform/base/logging.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/exported_object.h"
#include "platform/dbus/message.h"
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
      handler_timeout_(handler_timeout) {}

Router::~Router() {
  for (const auto& [owner, id] : watched_owners_) {
    bus_->UnlistenForServiceOwnerChange(owner, id);
  }
}

bool Router::Start() {
  for (const ListenerConfig& config : configs_) {
    auto listener = std::make_unique<HttpListener>(
        config.protocol_handler, config.address, config.port, limits_, this);
    if (!listener->Start()) return false;
    LOG(INFO) << "Serving " << config.protocol_handler << " on "
              << config.address << ":" << listener->port();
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
  return object->ExportMethodAndBlock(kRouterInterface, kAddHandlerMethod,
                                      bind(&Router::AddHandler)) &&
         object->ExportMethodAndBlock(kRouterInterface, kRemoveHandlerMethod,
                                      bind(&Router::RemoveHandler)) &&
         object->ExportMethodAndBlock(kRouterInterface,
                                      kGetProtocolHandlersMethod,
                                      bind(&Router::GetProtocolHandlers));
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
    LOG(WARNING) << "Malformed answer from " << owner;
    reply(HttpListener::TextReply(502, "Bad Gateway"));
    return;
  }
  reply(std::move(answer));
}

void Router::OnHandlerError(const std::string& owner,
                            const HttpListener::ReplyCallback& reply,
                            dbus::ErrorResponse* error) {
  LOG(WARNING) << "No answer from " << owner << ": "
               << (error
                       ? error->GetErrorName() + " " + error->GetErrorMessage()
                       : std::string("no reply"));
  // A process that is gone takes its handlers with it, also before the bus
  // tells us it left.
  if (error && error->GetErrorName() == DBUS_ERROR_SERVICE_UNKNOWN) {
    OnOwnerGone(owner);
  }
  reply(HttpListener::TextReply(503, "Service Unavailable"));
}

}  // namespace webserv
