#include "testing/fakes/fake_upstream_dns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "platform/base/logging.h"

namespace aptest {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;
constexpr int kFormErr = 1;
constexpr int kNxDomain = 3;
constexpr size_t kHeaderSize = 12;
// The largest TCP message kept while it arrives.
constexpr size_t kMaxStreamInput = 64 * 1024;

struct ZoneRecord {
  const char* name;
  uint16_t type;
  const char* address;
};

constexpr ZoneRecord kZone[] = {
    {"example.com", kTypeA, "203.0.113.10"},
    {"example.com", kTypeAaaa, "2001:db8::10"},
    {"www.example.com", kTypeA, "203.0.113.10"},
    {"www.example.com", kTypeAaaa, "2001:db8::10"},
    {"example.net", kTypeA, "203.0.113.20"},
};

std::string TypeName(uint16_t type) {
  static const std::map<uint16_t, const char*> kNames = {
      {1, "A"},   {2, "NS"},   {5, "CNAME"}, {6, "SOA"},   {12, "PTR"},
      {15, "MX"}, {16, "TXT"}, {28, "AAAA"}, {255, "ANY"}};
  auto it = kNames.find(type);
  return it == kNames.end() ? std::to_string(type) : it->second;
}

uint16_t Get16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) << 8 |
                               static_cast<uint8_t>(bytes[at + 1]));
}

void Put16(std::string* bytes, uint16_t value) {
  bytes->push_back(static_cast<char>(value >> 8));
  bytes->push_back(static_cast<char>(value & 0xff));
}

// The question's name in lower case, its type and class, and where it
// ends; false when |query| holds no plain question (no compression is
// allowed in a question of one).
bool ParseQuestion(const std::string& query, std::string* name,
                   uint16_t* type, size_t* end) {
  size_t at = kHeaderSize;
  name->clear();
  for (;;) {
    if (at >= query.size()) return false;
    const uint8_t length = static_cast<uint8_t>(query[at++]);
    if (length == 0) break;
    if (length > 63 || at + length > query.size()) return false;
    if (!name->empty()) name->push_back('.');
    for (size_t i = 0; i < length; ++i) {
      name->push_back(static_cast<char>(
          tolower(static_cast<unsigned char>(query[at + i]))));
    }
    at += length;
  }
  if (at + 4 > query.size()) return false;
  *type = Get16(query, at);
  if (Get16(query, at + 2) != kClassIn) return false;
  *end = at + 4;
  return true;
}

// A response to |query| (at least a header long) with |rcode|, the
// question up to |question_end| (none when 0) and |answers| records.
std::string Response(const std::string& query, int rcode, size_t question_end,
                     const std::vector<const ZoneRecord*>& answers) {
  std::string out = query.substr(0, 2);
  const uint8_t flags = static_cast<uint8_t>(query[2]);
  // QR, the opcode and RD as asked; RA: this is a recursive resolver.
  out.push_back(static_cast<char>(0x80 | (flags & 0x79)));
  out.push_back(static_cast<char>(0x80 | (rcode & 0x0f)));
  Put16(&out, question_end ? 1 : 0);
  Put16(&out, static_cast<uint16_t>(answers.size()));
  Put16(&out, 0);
  Put16(&out, 0);
  if (question_end) out += query.substr(kHeaderSize, question_end - kHeaderSize);
  for (const ZoneRecord* record : answers) {
    Put16(&out, 0xc00c);  // The question's name.
    Put16(&out, record->type);
    Put16(&out, kClassIn);
    Put16(&out, 0);
    Put16(&out, 300);  // TTL.
    unsigned char address[16];
    const bool v6 = record->type == kTypeAaaa;
    inet_pton(v6 ? AF_INET6 : AF_INET, record->address, address);
    Put16(&out, v6 ? 16 : 4);
    out.append(reinterpret_cast<const char*>(address), v6 ? 16 : 4);
  }
  return out;
}

std::vector<std::string> Addresses() {
  const char* list = getenv(FakeUpstreamDns::kAddressesVariable);
  std::stringstream in(list && *list ? list : "127.0.0.2,127.0.0.3");
  std::vector<std::string> addresses;
  std::string address;
  while (std::getline(in, address, ',')) {
    if (!address.empty()) addresses.push_back(address);
  }
  return addresses;
}

}  // namespace

FakeUpstreamDns::FakeUpstreamDns(FakeHost* host) : Fake(host) {}

FakeUpstreamDns::~FakeUpstreamDns() {
  while (!streams_.empty()) CloseStream(streams_.begin()->first);
  for (base::MessageLoop::WatchId watch : watches_) {
    base::MessageLoop::current()->CancelWatch(watch);
  }
  for (int fd : sockets_) close(fd);
}

bool FakeUpstreamDns::Start(dbus::Bus* /*bus*/) {
  const char* port_text = getenv(kPortVariable);
  const int port = port_text && *port_text ? atoi(port_text) : 53;
  for (const std::string& address : Addresses()) {
    if (!Listen(address, port, SOCK_DGRAM) ||
        !Listen(address, port, SOCK_STREAM)) {
      return false;
    }
  }
  return true;
}

bool FakeUpstreamDns::Listen(const std::string& address, int port, int type) {
  sockaddr_in where = {};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    LOG(ERROR) << "upstream-dns: not an IPv4 address: " << address;
    return false;
  }
  const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockets_.push_back(fd);
  const int reuse = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 ||
      (type == SOCK_STREAM && listen(fd, 16) != 0)) {
    PLOG(ERROR) << "upstream-dns: cannot listen on " << address << ":"
                << port;
    return false;
  }
  watches_.push_back(base::MessageLoop::current()->WatchFileDescriptor(
      fd, true, base::MessageLoop::kRead, [this, fd, type]() {
        if (type == SOCK_DGRAM) {
          OnDatagram(fd);
        } else {
          OnAcceptable(fd);
        }
      }));
  return true;
}

std::string FakeUpstreamDns::Answer(const std::string& query) {
  // Too short to carry an id: nothing to answer to.
  if (query.size() < kHeaderSize) return "";
  std::string name;
  uint16_t type = 0;
  size_t end = 0;
  if ((static_cast<uint8_t>(query[2]) & 0x80) != 0) return "";  // A response.
  if (Get16(query, 4) != 1 || !ParseQuestion(query, &name, &type, &end)) {
    Record("malformed");
    return Response(query, kFormErr, 0, {});
  }
  Record(TypeName(type) + " " + name);
  const std::string action = host()->TakeScript(kName, "Query", name);
  if (action == "drop") return "";
  if (action.rfind("rcode:", 0) == 0) {
    return Response(query, atoi(action.c_str() + 6), end, {});
  }
  std::vector<const ZoneRecord*> answers;
  bool known = false;
  for (const ZoneRecord& record : kZone) {
    if (name != record.name) continue;
    known = true;
    if (type == record.type || type == 255) answers.push_back(&record);
  }
  return Response(query, known ? 0 : kNxDomain, end, answers);
}

void FakeUpstreamDns::OnDatagram(int fd) {
  char buffer[4096];
  for (;;) {
    sockaddr_storage from;
    socklen_t length = sizeof(from);
    const ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return;
    const std::string answer = Answer(std::string(buffer, n));
    if (answer.empty()) continue;
    sendto(fd, answer.data(), answer.size(), MSG_NOSIGNAL,
           reinterpret_cast<sockaddr*>(&from), length);
  }
}

void FakeUpstreamDns::OnAcceptable(int fd) {
  for (;;) {
    const int stream = accept4(fd, nullptr, nullptr,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (stream < 0) return;
    streams_[stream].watch = base::MessageLoop::current()->WatchFileDescriptor(
        stream, true, base::MessageLoop::kRead,
        [this, stream]() { OnStreamReadable(stream); });
  }
}

// Messages over TCP come with a two-byte length each; the answers go back
// the same way, on the same connection, until the asker closes it.
void FakeUpstreamDns::OnStreamReadable(int fd) {
  Stream& stream = streams_[fd];
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || stream.input.size() + n > kMaxStreamInput) {
      return CloseStream(fd);
    }
    stream.input.append(buffer, n);
  }
  while (stream.input.size() >= 2) {
    const size_t length = Get16(stream.input, 0);
    if (stream.input.size() < 2 + length) break;
    const std::string answer = Answer(stream.input.substr(2, length));
    stream.input.erase(0, 2 + length);
    if (answer.empty()) continue;
    std::string framed;
    Put16(&framed, static_cast<uint16_t>(answer.size()));
    framed += answer;
    // Small answers to a local asker: the socket's buffer takes them whole.
    if (send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(framed.size())) {
      return CloseStream(fd);
    }
  }
}

void FakeUpstreamDns::CloseStream(int fd) {
  auto it = streams_.find(fd);
  if (it == streams_.end()) return;
  base::MessageLoop::current()->CancelWatch(it->second.watch);
  close(fd);
  streams_.erase(it);
}

}  // namespace aptest
