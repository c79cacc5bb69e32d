// A fast upstream resolver for the forwarding benchmarks: answers every
// query with one A record (10.0.0.1) as quickly as it can, over UDP on two
// threads sharing the port and over TCP with a thread per connection.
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

constexpr unsigned char kRecord[] = {0xc0, 0x0c, 0, 1, 0,  1, 0, 0,
                                     0,    60,   0, 4, 10, 0, 0, 1};

// Turns the query of `n` bytes in `buffer` into its answer in place: the
// header and question, then one record. 0 for anything that is not a query.
size_t MakeAnswer(char* buffer, size_t n) {
  if (n < 12) return 0;
  size_t end = 12;
  while (end < n && buffer[end] != 0) {
    end += 1 + static_cast<unsigned char>(buffer[end]);
  }
  end += 5;
  if (end > n) return 0;
  buffer[2] = static_cast<char>(buffer[2] | 0x80);
  buffer[3] = static_cast<char>(0x80);
  buffer[6] = 0;
  buffer[7] = 1;
  memset(buffer + 8, 0, 4);
  memcpy(buffer + end, kRecord, sizeof(kRecord));
  return end + sizeof(kRecord);
}

void ServeUdp(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address))) {
    perror("bind udp");
    _exit(1);
  }
  char buffer[4096];
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t n = recvfrom(fd, buffer, sizeof(buffer) - sizeof(kRecord), 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) continue;
    const size_t size = MakeAnswer(buffer, static_cast<size_t>(n));
    if (size) {
      sendto(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
}

bool ReadFull(int fd, char* out, size_t n) {
  while (n) {
    const ssize_t got = read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void ServeConnection(int fd) {
  char buffer[2 + 65535 + sizeof(kRecord)];
  for (;;) {
    unsigned char prefix[2];
    if (!ReadFull(fd, reinterpret_cast<char*>(prefix), 2)) break;
    const size_t n = (prefix[0] << 8) | prefix[1];
    if (!ReadFull(fd, buffer + 2, n)) break;
    const size_t size = MakeAnswer(buffer + 2, n);
    if (!size) break;
    buffer[0] = static_cast<char>(size >> 8);
    buffer[1] = static_cast<char>(size & 0xff);
    if (write(fd, buffer, size + 2) != static_cast<ssize_t>(size + 2)) break;
  }
  close(fd);
}

void ServeTcp(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ||
      listen(fd, 1024)) {
    perror("bind tcp");
    _exit(1);
  }
  for (;;) {
    const int connection = accept(fd, nullptr, nullptr);
    if (connection >= 0) std::thread(ServeConnection, connection).detach();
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
  for (int i = 0; i < 2; ++i) threads.emplace_back(ServeUdp, address);
  threads.emplace_back(ServeTcp, address);
  for (std::thread& t : threads) t.join();
}
