// A DNS resolver stub for the forwarder's tests.

#ifndef AP_NAMEWARD_STUB_RESOLVER_TEST_H_
#define AP_NAMEWARD_STUB_RESOLVER_TEST_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
// for 0). Records the names it was asked.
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
  // Makes every later answer |bytes| long, padded after the message.
  void set_answer_size(size_t bytes) { answer_size_ = bytes; }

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
      }
      if (silent_) continue;
      in_addr v4;
      inet_pton(AF_INET, address_.c_str(), &v4);
      std::optional<dns::Packet> answer = dns::NewResponseWithAnswer(
          packet, std::string_view(reinterpret_cast<char*>(&v4), 4));
      std::string raw(answer->raw);
      if (answer_size_ > raw.size()) raw.resize(answer_size_, '\0');
      sendto(fd_, raw.data(), raw.size(), 0, reinterpret_cast<sockaddr*>(&from),
             length);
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
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane

#endif  // AP_NAMEWARD_STUB_RESOLVER_TEST_H_
