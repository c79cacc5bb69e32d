#ifndef TESTING_FAKES_FAKE_MINISSDPD_H_
#define TESTING_FAKES_FAKE_MINISSDPD_H_

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/message_loop.h"
#include "platform/base/weak_ptr.h"
#include "testing/fakes/fake.h"

namespace aptest {

// The local SSDP daemon's query socket: a Unix stream socket that takes
// requests (type byte, length, text) and answers each with the services it
// knows (a count byte, then three length-prefixed strings per service).
// Usable alone on a message loop (unit tests) and hosted by FakeMinissdpd.
class SsdpDaemonStub {
 public:
  // The three texts of one service: location URL, type, unique name.
  using Service = std::array<std::string, 3>;

  // How one request is answered.
  struct Answer {
    bool reply = true;
    // The bytes sent; by default the encoded services.
    std::string bytes;
    // Sent in pieces of this many bytes, 10 ms apart (0: at once).
    size_t piece_size = 0;
    // Closes the connection after the answer (or at once without one).
    bool close = true;
  };
  // Called for each request with the request's type byte and text, and the
  // default answer; may change it.
  using RequestHook = std::function<void(int type, const std::string& text,
                                         Answer* answer)>;

  explicit SsdpDaemonStub(std::string socket_path);
  SsdpDaemonStub(const SsdpDaemonStub&) = delete;
  SsdpDaemonStub& operator=(const SsdpDaemonStub&) = delete;
  ~SsdpDaemonStub();

  // Listens on the current message loop, making the socket's directory.
  bool Start();

  void SetServices(std::vector<Service> services) {
    services_ = std::move(services);
  }
  void SetRequestHook(RequestHook hook) { hook_ = std::move(hook); }
  // Every request received, as "<type> <text>".
  const std::vector<std::string>& requests() const { return requests_; }
  // The raw bytes of every request received.
  const std::vector<std::string>& raw_requests() const {
    return raw_requests_;
  }

  // |services| in the daemon's reply form.
  static std::string EncodeReply(const std::vector<Service>& services);

 private:
  struct Connection {
    int fd = -1;
    base::MessageLoop::WatchId watch = base::MessageLoop::kNullWatchId;
    std::string input;
  };

  void OnAccept();
  void OnReadable(int fd);
  void SendPieces(int fd, std::string bytes, size_t piece_size, bool close);
  void CloseConnection(int fd);

  const std::string path_;
  int listen_fd_ = -1;
  base::MessageLoop::WatchId listen_watch_ = base::MessageLoop::kNullWatchId;
  std::map<int, Connection> connections_;
  std::vector<Service> services_;
  RequestHook hook_;
  std::vector<std::string> requests_;
  std::vector<std::string> raw_requests_;
  base::WeakPtrFactory<SsdpDaemonStub> weak_factory_{this};
};

// "minissdpd": SsdpDaemonStub on /var/run/minissdpd/minissdpd.sock under
// the filesystem root. Records "Query <type> <text>" per request.
// Value "services": one service per line (\n), its three texts separated
// by blanks. Scripts, by "Query:<text>" or "Query":
//   "noreply"      no answer, connection kept open
//   "close"        the connection closed without an answer
//   "raw:HEX"      these bytes instead of the services
//   "split:N"      the services in pieces of N bytes, 10 ms apart
//   "keepopen"     the answer, connection kept open
//   "once:..."     as for every fake
class FakeMinissdpd : public Fake {
 public:
  static constexpr char kName[] = "minissdpd";
  static constexpr char kSocketPath[] = "/var/run/minissdpd/minissdpd.sock";

  explicit FakeMinissdpd(FakeHost* host);
  ~FakeMinissdpd() override;

  std::string name() const override { return kName; }
  bool Start(dbus::Bus* bus) override;

 private:
  std::unique_ptr<SsdpDaemonStub> stub_;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_MINISSDPD_H_
