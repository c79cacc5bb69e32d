// One HTTP listener of the router: libmicrohttpd in external-select mode,
// driven by the message loop, with the limits a public-facing server needs.
// The listener accepts connections itself and watches each socket on the
// loop for as long as it is open, telling libmicrohttpd which ones are
// ready; so a request costs its read and its write, and no change of a
// descriptor set. Requests are read whole, then handed to the delegate,
// which answers later; the connection is suspended meanwhile so the loop
// serves everyone else.

#ifndef PLATFORM_WEBSERV_HTTP_LISTENER_H_
#define PLATFORM_WEBSERV_HTTP_LISTENER_H_

#include <sys/select.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"
#include "platform/webserv/body_budget.h"
#include "platform/webserv/client_table.h"
#include "platform/webserv/wire.h"

struct MHD_Connection;
struct MHD_Daemon;

namespace webserv {

struct ListenerLimits {
  // Larger request bodies get 413.
  size_t max_body_bytes = 1024 * 1024;
  // Per-connection buffer for the request line and headers; a request
  // whose head does not fit gets 431, one whose target takes more than a
  // quarter of it 414.
  size_t max_header_bytes = 32 * 1024;
  // A request must arrive whole this long after the connection opened or
  // the previous answer went out; otherwise the connection is closed. This
  // also ends idle keep-alive connections.
  base::TimeDelta request_timeout = base::TimeDelta::Seconds(30);
  // Connections at once, and from one address. Of its connections, an
  // address may have at most a sixteenth of |max_connections| (at least
  // one) waiting for the rest of a request, the longest stalled of them
  // closed to make room for another, and as many waiting for their answer,
  // past which its requests get 503. A full listener closes a stalled
  // connection of another address to make room, or else answers 503 to a
  // request of an address holding more that waits at its handler
  // (ClientTable).
  unsigned max_connections = 128;
  unsigned max_connections_per_ip = 32;
  // A streamed answer whose source stays silent this long is cut off.
  base::TimeDelta stream_stall_timeout = base::TimeDelta::Seconds(60);
  // Request body bytes the listener holds at once, being read or queued
  // for their handlers; one address may hold a quarter of them, or one
  // body of a typical size when that is more. A body that would pass
  // either bound makes stalled ones being read give way; when that does
  // not make room, its request gets 503.
  size_t max_buffered_bytes = 4 * 1024 * 1024;
};

class HttpListener {
 public:
  struct Request {
    std::string method;
    std::string path;
    FieldList headers;
    FieldList query;
    std::string body;
    // What the request counts against the listener's bounds until it is
    // handed on.
    BodyBudget::Hold hold;
  };

  struct Reply {
    int status = 500;
    // Content-Type included.
    FieldList headers;
    // The body: |body_size| bytes at |body_data|, kept alive by
    // |body_owner|; or, when |stream| is valid, everything read from it.
    std::shared_ptr<const void> body_owner;
    const uint8_t* body_data = nullptr;
    size_t body_size = 0;
    base::ScopedFD stream;
  };

  // Called at most once per request.
  using ReplyCallback = std::function<void(Reply reply)>;

  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Whether anybody serves the request; asked once its head arrived, so
    // that an unserved request gets 404 before its body is read.
    virtual bool HasRoute(const std::string& protocol_handler,
                          const std::string& path,
                          const std::string& method) = 0;
    // Must not call |reply| before returning.
    virtual void HandleRequest(const std::string& protocol_handler,
                               std::unique_ptr<Request> request,
                               ReplyCallback reply) = 0;
  };

  // A plain-text answer.
  static Reply TextReply(int status, const std::string& text);

  HttpListener(const std::string& protocol_handler, const std::string& address,
               uint16_t port, const ListenerLimits& limits, Delegate* delegate);
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;
  ~HttpListener();

  // Serves only connections that arrive on one of |interfaces| (by name,
  // looked up for each connection, so a bridge made or made again after the
  // start counts) or on the loopback interface, which only the node's own
  // programs reach; the others are reset as soon as they are accepted.
  // Linux takes a packet for any of the host's addresses on any interface,
  // so an address alone would let a guest that routes through the node
  // reach the LAN's listener. Without this call every interface is served.
  // Before Start().
  void ServeOnlyFrom(std::vector<std::string> interfaces);

  // Binds and starts serving on the current message loop.
  bool Start();

  const std::string& protocol_handler() const { return protocol_handler_; }
  const std::string& address() const { return address_; }
  // The bound port (the chosen one when started with port 0).
  uint16_t port() const { return port_; }

  // Serves |socket|, a connected stream socket, as if accepted from |peer|.
  void Adopt(base::ScopedFD socket, const sockaddr* peer, socklen_t length);

  // What the listener holds now.
  struct Usage {
    unsigned connections = 0;
    size_t addresses = 0;
    size_t buffered_bytes = 0;
    size_t waiting_requests = 0;
    size_t resting_streams = 0;
  };
  Usage usage() const;

 private:
  struct ConnectionState;
  struct RequestState;
  struct StreamSource;
  using Phase = ClientTable::Phase;

  friend struct ListenerThunks;

  bool OnAccess(MHD_Connection* connection, const char* url, const char* method,
                const char* upload_data, size_t* upload_data_size,
                void** request_context);
  // The request of |request_context| ended, its answer sent whole or not.
  void OnRequestCompleted(void** request_context, bool answered);
  void OnConnectionEvent(MHD_Connection* connection, void** socket_context,
                         int event);
  void OnReply(uint64_t request_id, Reply reply);
  // Queues |reply| on |connection|; false when libmicrohttpd refused.
  bool QueueReply(MHD_Connection* connection, Reply* reply);
  long ReadStream(StreamSource* source, char* buffer, size_t max);
  void OnStreamEvent(StreamSource* source, bool stalled);

  void ArmRequestDeadline(ConnectionState* connection);
  void DisarmRequestDeadline(ConnectionState* connection);
  void OnRequestDeadline(ConnectionState* connection);

  // Hands the whole request (or its head, for a method without a body) to
  // the delegate, or answers 503 when its address has too many waiting.
  bool Dispatch(RequestState* state);
  // The largest body |state|'s request may have: the limit, or what its
  // address may hold when that is less.
  size_t BodyLimitFor(const RequestState* state) const;
  // Counts |bytes| more of |state|'s body against the bounds, closing the
  // stalled requests that give way for them; false when they do not fit.
  bool Reserve(RequestState* state, size_t bytes);
  // Queues an error answer to |state|'s request.
  bool Refuse(RequestState* state, int status, const char* text);

  // Addresses with more connections waiting for the rest of a request than
  // they may have lose their longest stalled ones.
  void EnforcePendingCap();
  // Answers |socket|'s request waiting at its handler, no longer counted
  // in |clients_|, with 503 at once and closes the connection, to make
  // room.
  void GiveWay(ConnectionState* socket);
  // Closes |socket|, no longer counted in |clients_|, to make room.
  void Evict(ClientTable::Connection* socket);
  // Closes the connection whose head the server is refusing for a
  // malformed or too large Content-Length, before its answer (which it garbles)
  // goes out.
  void CloseOnBadLength();

  // Takes the connections waiting on the listen socket.
  void OnListenReadable();
  // Whether |socket| came in on an interface the listener serves.
  bool ArrivedOnOwnInterface(int socket, const sockaddr* peer);
  // Serves |socket| unless the listener is full and nobody gives way.
  void Admit(base::ScopedFD socket, const sockaddr* peer, socklen_t length);
  // Out of descriptors: the listen socket rests until a connection closes
  // (or a while has passed), instead of waking the loop for every retry.
  void PauseListener();
  void ResumeListener();
  void OnSocketReadable(ConnectionState* socket);
  void OnSocketWritable(ConnectionState* socket);
  // Reads what libmicrohttpd wants to read and write next.
  void CollectWants();

  // Lets libmicrohttpd do its work, then arms the timer it asks for.
  void Run();
  void PostRun();
  void ScheduleRun();

  std::string protocol_handler_;
  std::string address_;
  uint16_t port_;
  ListenerLimits limits_;
  Delegate* delegate_;
  // The interfaces served (ServeOnlyFrom), when not all are.
  bool own_interfaces_only_ = false;
  std::vector<std::string> interfaces_;
  // What the open connections hold, by address.
  ClientTable clients_;

  MHD_Daemon* daemon_ = nullptr;
  base::ScopedFD listen_socket_;
  base::MessageLoop::WatchId listen_watch_ = base::MessageLoop::kNullWatchId;
  base::MessageLoop::TaskId listen_retry_task_ = base::MessageLoop::kNullTaskId;
  base::MessageLoop::TaskId timer_task_ = base::MessageLoop::kNullTaskId;
  base::TimeTicks timer_due_;
  bool run_posted_ = false;
  bool running_ = false;
  // Whether a connection closed during the current run.
  bool connection_closed_ = false;
  // Open sockets by descriptor.
  std::unordered_map<int, ConnectionState*> sockets_;
  // Sockets the loop found readable since the last run.
  std::vector<int> ready_reads_;
  // Sockets libmicrohttpd wants to write, as of the last run; and those
  // not known to be full (a full one waits for the loop to see room).
  fd_set wants_write_;
  fd_set writable_;

  uint64_t next_request_id_ = 1;
  // Requests waiting for their answer, by id; and the addresses of those
  // that gave way while waiting, until their handlers answer.
  std::unordered_map<uint64_t, RequestState*> waiting_;
  std::unordered_map<uint64_t, std::string> given_way_;
  // Streamed answers resting until their source has more.
  std::unordered_set<StreamSource*> resting_streams_;

  base::WeakPtrFactory<HttpListener> weak_factory_{this};
};

}  // namespace webserv

#endif  // PLATFORM_WEBSERV_HTTP_LISTENER_H_
