// Feeds arbitrary bytes to the web router's request handling as a client
// could send them on one connection: request lines, headers (Host, lengths,
// transfer codings), bodies declared or chunked, pipelined requests, the
// bound on held bodies (another client may hold part of it first). The
// listener runs on a message loop in this process with a handler that
// answers every request it is given; the bytes go in whole and again in
// pieces of a size the input chooses, with the loop run after each.
//
// Oracle: every request the handler got is answered at most once, in
// order, with what the handler said, or the connection closes; every other
// answer is an error; the
// answers are well formed and the same whole and in pieces (but for a head
// the server had no room for, which may end one way or the other); the
// connection ends once the client has sent everything (a request that stalls,
// at its deadline); and once it has ended the listener holds nothing
// (connections, addresses, body bytes, requests waiting for their answer,
// streams).
//
// Input: one byte of options (bit 0: another address first holds a body
// of (byte 1) * 32 bytes; bit 1: that address is the client's own), one
// byte of piece size (0 means one byte), then the bytes of the connection.
// HEAD is taken out of the bytes: its answers carry no body, which this
// client could not tell apart.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/test_message_loop.h"
#include "platform/webserv/http_listener.h"

namespace {

using webserv::HttpListener;

using fuzzing::Check;

constexpr size_t kMaxBody = 2048;
constexpr base::TimeDelta kRequestTimeout = base::TimeDelta::Seconds(30);
constexpr const char kIdHeader[] = "X-Fuzz-Id";
constexpr const char kStreamBody[] = "streamed answer";

// Answers every request on a task of its own: its number, and the size of
// the body it got; a path with "stream" in it from a pipe.
class Handler : public HttpListener::Delegate {
 public:
  bool HasRoute(const std::string& /*protocol_handler*/,
                const std::string& path,
                const std::string& /*method*/) override {
    return path.rfind("/api/v1/", 0) == 0 && path != "/api/v1/none";
  }

  void HandleRequest(const std::string& /*protocol_handler*/,
                     std::unique_ptr<HttpListener::Request> request,
                     HttpListener::ReplyCallback reply) override {
    Check(request->body.size() <= kMaxBody);
    Check(!request->path.empty());
    const int id = ++handled_;
    const bool stream = request->path.find("stream") != std::string::npos;
    const size_t body_size = request->body.size();
    ++unanswered_;
    // Held (with what it counts against the listener) until answered.
    std::shared_ptr<HttpListener::Request> held = std::move(request);
    base::MessageLoop::current()->PostTask([this, id, stream, body_size, reply,
                                            held] {
      --unanswered_;
      HttpListener::Reply answer;
      if (stream) {
        int fds[2];
        Check(pipe2(fds, O_CLOEXEC) == 0);
        Check(write(fds[1], kStreamBody, sizeof(kStreamBody) - 1) ==
              static_cast<ssize_t>(sizeof(kStreamBody) - 1));
        close(fds[1]);
        answer.status = 200;
        answer.stream.reset(fds[0]);
      } else {
        answer =
            HttpListener::TextReply(200, "body:" + std::to_string(body_size));
      }
      answer.headers.emplace_back(kIdHeader, std::to_string(id));
      reply(std::move(answer));
    });
  }

  // Requests handed over since the last call, and what they expect.
  int TakeHandled() {
    int handled = handled_;
    handled_ = 0;
    return handled;
  }
  int unanswered() const { return unanswered_; }

 private:
  int handled_ = 0;
  int unanswered_ = 0;
};

struct Fixture {
  Fixture() {
    fuzzing::QuietLogging();
    webserv::ListenerLimits limits;
    limits.max_body_bytes = kMaxBody;
    limits.max_header_bytes = 4096;
    limits.max_connections = 4;
    limits.max_connections_per_ip = 4;
    // 3,072 bytes per address.
    limits.max_buffered_bytes = 6144;
    limits.request_timeout = kRequestTimeout;
    listener = std::make_unique<HttpListener>("http", "127.0.0.1", 0, limits,
                                              &handler);
    Check(listener->Start());
  }

  // Virtual time: a request that stalls ends at its deadline at once.
  base::TestMessageLoop loop;
  Handler handler;
  std::unique_ptr<HttpListener> listener;
};

Fixture& GetFixture() {
  static Fixture* fixture = new Fixture;
  return *fixture;
}

// One client connection, from 127.0.0.|host|.
class Client {
 public:
  Client(Fixture* fixture, int host) : fixture_(fixture) {
    int fds[2];
    Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0,
                     fds) == 0);
    fd_.reset(fds[0]);
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(40000);
    peer.sin_addr.s_addr = htonl(0x7f000000 | host);
    fixture_->listener->Adopt(base::ScopedFD(fds[1]),
                              reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    Pump();
  }

  // Sends |bytes| in pieces of |piece|, the loop run after each, until all
  // went or the listener ended the connection.
  void Send(const std::string& bytes, size_t piece) {
    size_t offset = 0;
    while (offset < bytes.size() && !closed_) {
      const size_t size = std::min(piece, bytes.size() - offset);
      ssize_t sent = send(fd_.get(), bytes.data() + offset, size, MSG_NOSIGNAL);
      if (sent > 0) {
        offset += static_cast<size_t>(sent);
      } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        break;
      }
      // A full socket empties as the loop runs; one that stays full with
      // nothing to run is a listener that stopped reading.
      if (!Pump() && sent <= 0) break;
    }
  }

  // Ends the client's side and waits for the listener to end its own, at
  // the latest when the request deadline has passed.
  void Finish() {
    shutdown(fd_.get(), SHUT_WR);
    Pump();
    if (closed_) return;
    fixture_->loop.FastForwardBy(kRequestTimeout + base::TimeDelta::Seconds(1));
    Pump();
  }

  void Close() {
    fd_.reset();
    fixture_->loop.RunUntilIdle();
  }

  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }

 private:
  // Runs the loop and reads the answers until neither does anything more;
  // whether anything happened.
  bool Pump() {
    bool any = false;
    while (true) {
      fixture_->loop.RunUntilIdle();
      bool read = false;
      char buffer[4096];
      while (!closed_) {
        ssize_t n = recv(fd_.get(), buffer, sizeof(buffer), 0);
        if (n > 0) {
          received_.append(buffer, static_cast<size_t>(n));
          read = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          closed_ = true;
          read = true;
        } else {
          break;
        }
      }
      if (!read) return any;
      any = true;
    }
  }

  Fixture* fixture_;
  base::ScopedFD fd_;
  std::string received_;
  bool closed_ = false;
};

struct Answer {
  int status = 0;
  std::string id;
  std::string body;

  bool operator==(const Answer& other) const {
    return status == other.status && id == other.id && body == other.body;
  }
};

bool EqualsIgnoreCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// Splits what the listener sent into its final answers; every byte must
// belong to a whole answer.
std::vector<Answer> ParseAnswers(const std::string& bytes) {
  std::vector<Answer> answers;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t head_end = bytes.find("\r\n\r\n", at);
    Check(head_end != std::string::npos);
    const std::string head = bytes.substr(at, head_end - at);
    at = head_end + 4;
    Check(head.compare(0, 7, "HTTP/1.") == 0 && head.size() >= 12 &&
          head[8] == ' ');
    Answer answer;
    answer.status = atoi(head.c_str() + 9);
    Check(answer.status >= 100 && answer.status <= 599);
    bool chunked = false;
    bool has_length = false;
    size_t length = 0;
    size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      const size_t next = head.find("\r\n", line + 2);
      const std::string field =
          head.substr(line + 2, next == std::string::npos ? std::string::npos
                                                          : next - line - 2);
      line = next;
      const size_t colon = field.find(':');
      Check(colon != std::string::npos);
      const std::string name = field.substr(0, colon);
      std::string value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      if (EqualsIgnoreCase(name, "Content-Length")) {
        Check(!has_length);
        has_length = true;
        length = strtoul(value.c_str(), nullptr, 10);
      } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
        Check(EqualsIgnoreCase(value, "chunked"));
        chunked = true;
      } else if (EqualsIgnoreCase(name, kIdHeader)) {
        answer.id = value;
      }
    }
    if (answer.status < 200) {
      // An interim answer (100 Continue) comes only before a body is read,
      // which depends on how the bytes arrived: not compared.
      Check(answer.status == 100 && !has_length && !chunked);
      continue;
    }
    if (chunked) {
      while (true) {
        const size_t size_end = bytes.find("\r\n", at);
        Check(size_end != std::string::npos);
        const size_t size = strtoul(bytes.c_str() + at, nullptr, 16);
        at = size_end + 2;
        if (size == 0) {
          Check(bytes.compare(at, 2, "\r\n") == 0);
          at += 2;
          break;
        }
        Check(size <= bytes.size() - at);
        answer.body.append(bytes, at, size);
        at += size;
        Check(bytes.compare(at, 2, "\r\n") == 0);
        at += 2;
      }
    } else if (has_length) {
      Check(length <= bytes.size() - at);
      answer.body = bytes.substr(at, length);
      at += length;
    } else {
      // To the end of the connection: the last answer.
      answer.body = bytes.substr(at);
      at = bytes.size();
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

struct Outcome {
  std::vector<Answer> answers;
  int handled = 0;
};

Outcome Serve(const std::string& bytes, size_t piece, size_t held,
              bool held_by_client) {
  Fixture& fixture = GetFixture();
  fixture.handler.TakeHandled();
  std::unique_ptr<Client> holder;
  if (held > 0) {
    holder = std::make_unique<Client>(&fixture, held_by_client ? 2 : 3);
    holder->Send("POST /api/v1/held HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                     std::to_string(held) + "\r\n\r\n",
                 1024);
  }
  Client client(&fixture, 2);
  client.Send(bytes, piece);
  client.Finish();
  // The connection ended once everything was sent.
  Check(client.closed());
  client.Close();
  if (holder) holder->Close();

  // Nothing is left behind.
  const HttpListener::Usage usage = fixture.listener->usage();
  Check(usage.connections == 0);
  Check(usage.addresses == 0);
  Check(usage.buffered_bytes == 0);
  Check(usage.waiting_requests == 0);
  Check(usage.resting_streams == 0);
  Check(fixture.handler.unanswered() == 0);

  Outcome outcome;
  outcome.handled = fixture.handler.TakeHandled();
  outcome.answers = ParseAnswers(client.received());
  // The handler's answers, once each and in order; the router's own are
  // errors.
  int next = 1;
  for (const Answer& answer : outcome.answers) {
    if (answer.id.empty()) {
      Check(answer.status >= 400);
      continue;
    }
    Check(answer.id == std::to_string(next));
    ++next;
    Check(answer.status == 200);
    Check(answer.body == kStreamBody || answer.body.rfind("body:", 0) == 0);
  }
  // Every request handed on was answered, but for those the connection
  // ended before (the client half-closed it with more that cannot be a
  // request behind them).
  Check(next - 1 <= outcome.handled);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t held = (data[0] & 1) ? size_t{data[1]} * 32 : 0;
  const bool held_by_client = data[0] & 2;
  const size_t piece = data[1] == 0 ? 1 : data[1];
  std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  for (size_t at = 0; at + 4 <= bytes.size(); ++at) {
    if (strncasecmp(bytes.c_str() + at, "head", 4) == 0) bytes[at] = 'x';
  }

  const Outcome whole = Serve(bytes, bytes.size() + 1, held, held_by_client);
  const Outcome pieces = Serve(bytes, piece, held, held_by_client);
  // Whether a head near the server's room fits depends on how much of it
  // the server holds at once, and so on how the bytes arrived: one way may
  // get 431, or a close where the other got its answer. Otherwise the
  // answers are the same, the one of them cut short by a close a prefix of
  // the other.
  auto out_of_room = [](const Outcome& outcome) {
    for (const Answer& answer : outcome.answers) {
      if (answer.status == 431) return true;
    }
    return false;
  };
  if (out_of_room(whole) || out_of_room(pieces)) return 0;
  const Outcome& shorter =
      whole.answers.size() <= pieces.answers.size() ? whole : pieces;
  const Outcome& longer = &shorter == &whole ? pieces : whole;
  Check(std::equal(shorter.answers.begin(), shorter.answers.end(),
                   longer.answers.begin()));
  return 0;
}
