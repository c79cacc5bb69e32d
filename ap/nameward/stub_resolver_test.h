// A DNS resolver stub for the forwarder's tests.

#ifndef AP_NAMEWARD_STUB_RESOLVER_TEST_H_
#define AP_NAMEWARD_STUB_RESOLVER_TEST_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ap/dns/dns.h"

namespace quorvane {
namespace ap {
namespace nameward {

// A resolver answering every question over UDP with one A record of
// `address`, or never when silent; it listens on `ip`:`port` (a free port
// for 0). Records the names it was asked and the ports they came from.
class StubResolver {
 public:
  explicit StubResolver(std::string address, bool silent = false,
                        const std::string& ip = "127.0.0.1", uint16_t port = 0)
      : address_(std::move(address)), silent_(silent), ip_(ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &bound.sin_addr);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) == 0;
    socklen_t length = sizeof(bound);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StubResolver() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  bool bound() const { return bound_; }
  std::string entry() const { return ip_ + ":" + std::to_string(port_); }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }
  std::vector<uint16_t> ports() {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_;
  }
  // Makes every later answer |bytes| long, padded after the message.
  void set_answer_size(size_t bytes) { answer_size_ = bytes; }
  // Sends every later answer |copies| times.
  void set_copies(int copies) { copies_ = copies; }

 private:
  void Serve() {
    std::string buffer(4096, '\0');
    while (!stop_) {
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) return;
      dns::Packet packet;
      std::string error;
      if (!dns::Decode(std::string_view(buffer.data(), n), &packet, &error)) {
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        asked_.push_back(dns::NameToString(packet.question.name));
        ports_.push_back(ntohs(from.sin_port));
      }
      if (silent_) continue;
      in_addr v4;
      inet_pton(AF_INET, address_.c_str(), &v4);
      std::optional<dns::Packet> answer = dns::NewResponseWithAnswer(
          packet, std::string_view(reinterpret_cast<char*>(&v4), 4));
      std::string raw(answer->raw);
      if (answer_size_ > raw.size()) raw.resize(answer_size_, '\0');
      for (int i = 0; i < copies_; ++i) {
        sendto(fd_, raw.data(), raw.size(), 0,
               reinterpret_cast<sockaddr*>(&from), length);
      }
    }
  }

  std::string address_;
  bool silent_;
  std::string ip_;
  bool bound_ = false;
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answer_size_{0};
  std::atomic<int> copies_{1};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::vector<uint16_t> ports_;
};

// A resolver over TCP answering every question with one A record of
// `address`, each as soon as it is due: names that begin with "slow" wait
// `slow_delay` first, so answers may leave out of order; names that begin
// with "never" are never answered. A connection is closed after
// `close_after` answers (never when negative); a silent stub reads and
// never answers. Counts the connections it accepted.
class TcpStubResolver {
 public:
  struct Options {
    int close_after = -1;
    bool silent = false;
    std::chrono::milliseconds slow_delay{200};
  };

  explicit TcpStubResolver(std::string address)
      : TcpStubResolver(address, {}) {}
  TcpStubResolver(std::string address, Options options)
      : address_(std::move(address)), options_(options) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &bound.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof(bound));
    listen(fd_, 16);
    socklen_t length = sizeof(bound);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TcpStubResolver() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    close(fd_);
  }
  std::string entry() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  void Accept() {
    for (;;) {
      const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    using Clock = std::chrono::steady_clock;
    std::string in;
    std::multimap<Clock::time_point, std::string> due;
    int answered = 0;
    while (!stop_) {
      int wait_ms = 20;
      if (!due.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            due.begin()->first - Clock::now());
        wait_ms = std::clamp<int>(static_cast<int>(left.count()) + 1, 0, 20);
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, wait_ms) == 1) {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        in.append(buffer, static_cast<size_t>(n));
      }
      while (in.size() >= 2) {
        const size_t length =
            (static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]);
        if (in.size() < 2 + length) break;
        const std::string message = in.substr(2, length);
        in.erase(0, 2 + length);
        dns::Packet packet;
        std::string error;
        if (!dns::Decode(message, &packet, &error)) continue;
        const std::string name = dns::NameToString(packet.question.name);
        {
          std::lock_guard<std::mutex> lock(mu_);
          asked_.push_back(name);
        }
        if (options_.silent || name.rfind("never", 0) == 0) continue;
        in_addr v4;
        inet_pton(AF_INET, address_.c_str(), &v4);
        std::string answer(
            dns::NewResponseWithAnswer(
                packet, std::string_view(reinterpret_cast<char*>(&v4), 4))
                ->raw);
        std::string framed{static_cast<char>(answer.size() >> 8),
                           static_cast<char>(answer.size() & 0xff)};
        framed += answer;
        const bool slow = name.rfind("slow", 0) == 0;
        due.emplace(Clock::now() + (slow ? options_.slow_delay
                                         : std::chrono::milliseconds(0)),
                    framed);
      }
      while (!due.empty() && due.begin()->first <= Clock::now()) {
        if (options_.close_after >= 0 && answered >= options_.close_after) {
          break;
        }
        send(fd, due.begin()->second.data(), due.begin()->second.size(),
             MSG_NOSIGNAL);
        due.erase(due.begin());
        ++answered;
      }
      if (options_.close_after >= 0 && answered >= options_.close_after &&
          (!due.empty() || options_.close_after == 0)) {
        break;
      }
    }
    close(fd);
  }

  std::string address_;
  Options options_;
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane

#endif  // AP_NAMEWARD_STUB_RESOLVER_TEST_H_
