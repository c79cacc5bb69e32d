#ifndef TESTING_FAKES_LOOPBACK_HTTP_SERVER_H_
#define TESTING_FAKES_LOOPBACK_HTTP_SERVER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/base/message_loop.h"
#include "platform/base/weak_ptr.h"

namespace aptest {

// A plain HTTP/1.1 server on a loopback port of the system's choice, served
// from the message loop of the fakes program: the cloud services the fakes
// stand in for. Each connection carries one request (with a body of
// Content-Length bytes); the answer closes it.
class LoopbackHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // With its query.
    std::string path;    // Without it.
    // Names in lower case.
    std::map<std::string, std::string> headers;
    std::string body;
  };

  // Answers one request, at once or later; a request never answered keeps
  // its connection open until the client goes.
  class Responder {
   public:
    // Sends the reply and closes the connection; nothing once the client
    // has gone.
    void Reply(int status, const std::string& content_type,
               const std::string& body) const;
    // Closes the connection without an answer.
    void Drop() const;

   private:
    friend class LoopbackHttpServer;
    Responder(base::WeakPtr<LoopbackHttpServer> server, int fd, uint64_t serial)
        : server_(std::move(server)), fd_(fd), serial_(serial) {}

    base::WeakPtr<LoopbackHttpServer> server_;
    int fd_;
    uint64_t serial_;
  };

  using Handler =
      std::function<void(const Request& request, const Responder& responder)>;

  explicit LoopbackHttpServer(Handler handler);
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer();

  // Listens on 127.0.0.1, on a port of the system's choice; false (logged)
  // when it can't.
  bool Start();
  // Listens on |ipv4_address| and |port| (0: the system's choice).
  bool StartOn(const std::string& ipv4_address, uint16_t port);
  uint16_t port() const { return port_; }
  // "http://ADDRESS:PORT".
  std::string url() const;

  // The answer the fakes give for a script |action| of theirs:
  //   "reply:STATUS:BODY"  that status and body
  //   "drop"               no answer, the connection closed
  //   "noreply"            no answer, the connection left open
  //   "delay:MS"           |reply| MS milliseconds later
  //   anything else        |reply| now
  // |reply| sends the normal answer.
  static void Answer(const std::string& action,
                     const std::string& reply_content_type,
                     const Responder& responder,
                     std::function<void(const Responder&)> reply);
  // Answer with a scripted reply's content type taken from its body: JSON
  // when it starts with "{" or "[", HTML otherwise.
  static void AnswerScripted(const std::string& action,
                             const Responder& responder,
                             std::function<void(const Responder&)> reply);

 private:
  struct Connection {
    base::MessageLoop::WatchId watch = base::MessageLoop::kNullWatchId;
    std::string input;
    bool handled = false;
    // Tells a later connection on the same descriptor from this one.
    uint64_t serial = 0;
  };

  void OnAcceptable();
  void OnReadable(int fd);
  void Send(int fd, uint64_t serial, const std::string& data);
  void Close(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::string address_ = "127.0.0.1";
  uint16_t port_ = 0;
  base::MessageLoop::WatchId listen_watch_ = base::MessageLoop::kNullWatchId;
  std::map<int, Connection> connections_;
  uint64_t next_serial_ = 0;
  base::WeakPtrFactory<LoopbackHttpServer> weak_factory_{this};
};

}  // namespace aptest

#endif  // TESTING_FAKES_LOOPBACK_HTTP_SERVER_H_
