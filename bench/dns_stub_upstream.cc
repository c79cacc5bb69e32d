// A fast upstream resolver for the forwarding benchmarks: answers every
// query with one A record (10.0.0.1) as quickly as the socket allows, on
// two threads sharing the port.
//
//   dns_stub_upstream 127.0.0.1:5399

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void Serve(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address))) {
    perror("bind");
    _exit(1);
  }
  static const unsigned char kRecord[] = {0xc0, 0x0c, 0, 1, 0,  1, 0, 0,
                                          0,    60,   0, 4, 10, 0, 0, 1};
  char buffer[4096];
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    ssize_t n = recvfrom(fd, buffer, sizeof(buffer) - sizeof(kRecord), 0,
                         reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 12) continue;
    // Keep the header and the question only, then one answer.
    size_t end = 12;
    while (end < static_cast<size_t>(n) && buffer[end] != 0) {
      end += 1 + static_cast<unsigned char>(buffer[end]);
    }
    end += 5;
    if (end > static_cast<size_t>(n)) continue;
    buffer[2] = static_cast<char>(buffer[2] | 0x80);
    buffer[3] = static_cast<char>(0x80);
    buffer[6] = 0;
    buffer[7] = 1;
    memset(buffer + 8, 0, 4);
    memcpy(buffer + end, kRecord, sizeof(kRecord));
    sendto(fd, buffer, end + sizeof(kRecord), 0,
           reinterpret_cast<sockaddr*>(&from), length);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s ip:port\n", argv[0]);
    return 2;
  }
  const std::string text = argv[1];
  const size_t colon = text.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port =
      htons(static_cast<uint16_t>(atoi(text.c_str() + colon + 1)));
  inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back(Serve, address);
  for (std::thread& t : threads) t.join();
}
