// What the router and the handler processes say to each other over D-Bus.
//
// The router owns the HTTP listeners. A handler process calls AddHandler on
// the router; for every request that matches, the router calls
// ProcessRequest on the object kClientPath of that process (by its unique
// name) and the method's reply is the HTTP answer. Bodies travel as byte
// arrays; a streamed answer travels as a descriptor the router reads from.

#ifndef PLATFORM_WEBSERV_WIRE_H_
#define PLATFORM_WEBSERV_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dbus {
class MessageReader;
class MessageWriter;
}  // namespace dbus

namespace webserv {

extern const char kRouterServiceName[];
extern const char kRouterPath[];
extern const char kRouterInterface[];
// AddHandler(s service_name, s protocol_handler, s path, s method,
//            u handler_id) -> (u id)
// |handler_id| is the process's own; requests come back with it.
extern const char kAddHandlerMethod[];
// RemoveHandler(u id)
extern const char kRemoveHandlerMethod[];
// GetProtocolHandlers() -> (a(ssq) name, address, port)
extern const char kGetProtocolHandlersMethod[];

extern const char kClientPath[];
extern const char kClientInterface[];
// ProcessRequest((u handler_id, s protocol_handler, s method, s path,
//                 a(ss) headers, a(ss) query, ay body))
//     -> ((i status, a(ss) headers, v body))
// where the reply's body is "ay" bytes or "h" a descriptor to read to its
// end. The answer's Content-Type is one of its headers. Each side is one
// struct: libdbus rewrites a message's signature for every top-level
// argument, which costs more than the rest of the message on this path.
extern const char kProcessRequestMethod[];

// OpenChannel() -> (h socket)
// A socket to the router for the calling process (by its unique name; a
// second call replaces the first). From then on the router hands that
// process its requests over the socket instead of calling ProcessRequest,
// and takes the answers from it, so a request does not pass through the bus
// daemon. The frames (channel.h):
//   request: t request_id, u handler_id, s protocol_handler, s method,
//            s path, fields headers, fields query, bytes body
//   answer:  t request_id, u status, fields headers, u body_kind, bytes body
// where a body_kind of kBodyDescriptor sends the descriptor beside the frame
// in place of the bytes.
extern const char kOpenChannelMethod[];
constexpr uint32_t kBodyBytes = 0;
constexpr uint32_t kBodyDescriptor = 1;
// Inline answers are at most 1 MiB (larger ones are streamed); requests are
// bounded by the router's own body limit.
constexpr size_t kMaxAnswerFrameSize = 2 * 1024 * 1024;
constexpr size_t kMaxRequestFrameSize = 32 * 1024 * 1024;

// The protocol handlers the router serves.
extern const char kHttp[];
extern const char kHttpGuest[];
extern const char kHttpStationMode[];

using FieldList = std::vector<std::pair<std::string, std::string>>;

// a(ss)
void AppendFieldList(dbus::MessageWriter* writer, const FieldList& fields);
bool PopFieldList(dbus::MessageReader* reader, FieldList* fields);

}  // namespace webserv

#endif  // PLATFORM_WEBSERV_WIRE_H_
