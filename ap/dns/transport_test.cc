// UDP and TCP transports against stub clients and resolvers on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ap/dns/dns.h"
#include "ap/dns/tcp.h"
#include "ap/dns/test_messages.h"
#include "ap/dns/udp.h"
#include "ap/vix/context.h"

namespace quorvane {
namespace ap {
namespace dns {
namespace {

using test::Answer;
using test::Query;

// A loopback socket of the test's own, blocking, closed at the end.
class TestSocket {
 public:
  explicit TestSocket(int type)
      : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  ~TestSocket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  void Close() {
    close(fd_);
    fd_ = -1;
  }

  // Binds to 127.0.0.1 on an ephemeral port and returns "127.0.0.1:port".
  std::string Bind() {
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof(address);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&address), length));
    EXPECT_EQ(0,
              getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length));
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  bool Connect(const SocketAddress& to) {
    return connect(fd_, to.get(), to.length) == 0;
  }
  // Waits up to `timeout` for data; "" when none came.
  std::string Receive(int timeout_ms = 2000) {
    pollfd poll_fd{fd_, POLLIN, 0};
    if (poll(&poll_fd, 1, timeout_ms) <= 0) return "";
    std::string buffer(70000, '\0');
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

 private:
  int fd_;
};

std::string Framed(const std::string& message) {
  std::string out;
  test::AppendUint16(&out, static_cast<uint16_t>(message.size()));
  return out + message;
}

Packet DecodeOrDie(const std::string& bytes) {
  Packet packet;
  std::string error;
  EXPECT_TRUE(Decode(bytes, &packet, &error)) << error;
  return packet;
}

vix::Context WithTimeout(std::chrono::milliseconds timeout) {
  // The cancel function is dropped: the context ends at its deadline.
  return vix::WithTimeout(vix::Context::Background(), timeout).first;
}

// An answer of exactly `size` bytes to `query`: the question, then one TXT
// record that fills the rest.
std::string AnswerOfSize(const std::string& query, size_t size) {
  std::string out = query;
  out[2] = static_cast<char>(0x81);
  out[3] = static_cast<char>(0x80);
  out[7] = 1;
  const size_t data_size = size - out.size() - 12;
  out += std::string("\xc0\x0c\x00\x10\x00\x01\x00\x00\x00\x3c", 10);
  test::AppendUint16(&out, static_cast<uint16_t>(data_size));
  out += std::string(data_size, 't');
  return out;
}

TEST(UdpTransportTest, AnswersAreCutToWhatTheClientTakes) {
  UdpProtocol udp;
  std::unique_ptr<Listener> listener = udp.GetListener();
  std::string error;
  ASSERT_TRUE(listener->Listen("127.0.0.1:0", &error)) << error;
  Connection server;
  ASSERT_TRUE(listener->Accept(&server, &error)) << error;
  std::string ip;
  ASSERT_TRUE(listener->GetLocalIp(&ip, &error));
  EXPECT_EQ(ip, "127.0.0.1");

  struct Case {
    const char* what;
    uint16_t edns_size;
    bool whole;
  } cases[] = {
      {"no option: 512", 0, false},
      {"4096 advertised", 4096, true},
      {"less than 512 advertised counts as 512", 100, false},
      {"1232 advertised", 1232, false},
  };
  for (const Case& c : cases) {
    TestSocket client(SOCK_DGRAM);
    ASSERT_TRUE(client.Connect(listener->GetLocalAddr()));
    const std::string query_bytes =
        Query(0x5150, "www.Example.com", 16, c.edns_size);
    client.Send(query_bytes);
    std::string message;
    SocketAddress peer;
    ASSERT_TRUE(udp.Read(WithTimeout(std::chrono::seconds(2)), server, &message,
                         &peer, &error))
        << error;
    EXPECT_EQ(message, query_bytes);
    const Packet query = DecodeOrDie(message);

    const std::string answer =
        AnswerOfSize(Query(0x5150, "www.Example.com", 16), 1500);
    size_t written = 0;
    ASSERT_TRUE(udp.Respond(vix::Context::Background(), server, peer, query,
                            answer, &written, &error))
        << error;
    const std::string received = client.Receive();
    if (c.whole) {
      EXPECT_EQ(received, answer) << c.what;
      continue;
    }
    // Header and question with TC set, no record cut in half.
    const std::string question_end = std::string("\x00\x10\x00\x01", 4);
    EXPECT_EQ(received, test::Header(0x5150, 0x8380, 1, 0, 0, 0) +
                            test::WireName("www.Example.com") + question_end)
        << c.what;
    EXPECT_EQ(written, received.size());
  }

  // An answer within 512 bytes goes whole.
  TestSocket client(SOCK_DGRAM);
  ASSERT_TRUE(client.Connect(listener->GetLocalAddr()));
  client.Send(Query(1, "a.com", 1));
  std::string message;
  SocketAddress peer;
  ASSERT_TRUE(
      udp.Read(vix::Context::Background(), server, &message, &peer, &error));
  const std::string answer = AnswerOfSize(Query(1, "a.com", 1), 512);
  size_t written = 0;
  ASSERT_TRUE(udp.Respond(vix::Context::Background(), server, peer,
                          DecodeOrDie(message), answer, &written, &error));
  EXPECT_EQ(client.Receive(), answer);
}

TEST(UdpTransportTest, TruncatedAnswerWithoutAQuestionOfItsOwn) {
  // An answer whose question cannot be read takes the query's.
  const std::string query_bytes = Query(3, "b.lan", 28);
  const Packet query = DecodeOrDie(query_bytes);
  const std::string garbage = test::Header(3, 0x8180, 1, 1, 0, 0) +
                              std::string("\xc0\x0c", 2) +
                              std::string(600, 'x');
  EXPECT_EQ(TruncatedAnswer(garbage, query),
            test::Header(3, 0x8380, 1, 0, 0, 0) + test::WireName("b.lan") +
                std::string("\x00\x1c\x00\x01", 4));
}

TEST(UdpTransportTest, LongDatagramsAreCutOnRead) {
  UdpProtocol udp;
  UdpListener listener;
  std::string error;
  ASSERT_TRUE(listener.Listen("127.0.0.1:0", &error)) << error;
  Connection server;
  ASSERT_TRUE(listener.Accept(&server, &error));
  TestSocket client(SOCK_DGRAM);
  ASSERT_TRUE(client.Connect(listener.GetLocalAddr()));
  client.Send(std::string(5000, 'q'));
  std::string message;
  SocketAddress peer;
  ASSERT_TRUE(udp.Read(WithTimeout(std::chrono::seconds(2)), server, &message,
                       &peer, &error));
  EXPECT_EQ(message, std::string(4096, 'q'));
  EXPECT_EQ(peer.Ip(), "127.0.0.1");
}

// A resolver on loopback that answers each query with the datagrams the
// test scripts.
class UdpResolver {
 public:
  using Script = std::function<std::vector<std::string>(const std::string&)>;

  explicit UdpResolver(Script script) : socket_(SOCK_DGRAM) {
    address_ = socket_.Bind();
    thread_ = std::thread([this, script] {
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      std::string buffer(4096, '\0');
      const ssize_t n = recvfrom(socket_.fd(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) return;
      buffer.resize(static_cast<size_t>(n));
      received_ = buffer;
      for (const std::string& reply : script(buffer)) {
        sendto(socket_.fd(), reply.data(), reply.size(), 0,
               reinterpret_cast<sockaddr*>(&from), length);
      }
    });
  }
  ~UdpResolver() {
    shutdown(socket_.fd(), SHUT_RDWR);
    thread_.join();
  }
  const std::string& address() const { return address_; }
  std::string received() { return received_; }

 private:
  TestSocket socket_;
  std::string address_;
  std::thread thread_;
  std::string received_;
};

TEST(UdpTransportTest, GetTakesOnlyTheAnswerToItsQuestion) {
  const std::string query_bytes = Query(0x7777, "www.example.com", 1);
  const Packet query = DecodeOrDie(query_bytes);
  const std::string answer = Answer(query_bytes, 2);
  std::string wrong_id = answer;
  wrong_id[1] = 0x78;
  const std::string wrong_name = Answer(Query(0x7777, "www.example.org", 1), 1);
  const std::string wrong_type =
      Answer(Query(0x7777, "www.example.com", 28), 1);
  std::string upper_case = Answer(Query(0x7777, "WWW.example.COM", 1), 1);

  UdpResolver resolver([&](const std::string&) {
    return std::vector<std::string>{"x",        wrong_id,   wrong_name,
                                    wrong_type, upper_case, answer};
  });
  UdpProtocol udp;
  std::string got;
  std::string error;
  ASSERT_TRUE(udp.Get(WithTimeout(std::chrono::seconds(2)), resolver.address(),
                      query, &got, &error))
      << error;
  // The question's letter case may differ, as resolvers that echo a
  // randomised case do.
  EXPECT_EQ(got, upper_case);
}

TEST(UdpTransportTest, GetSendsTheClientsBytesAndTimesOut) {
  const std::string query_bytes = Query(0x0102, "slow.example", 1, 1232);
  const Packet query = DecodeOrDie(query_bytes);
  std::string wrong_id = Answer(Query(0x0103, "slow.example", 1), 1);
  UdpResolver resolver(
      [&](const std::string&) { return std::vector<std::string>{wrong_id}; });
  UdpProtocol udp;
  std::string got;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(udp.Get(WithTimeout(std::chrono::milliseconds(200)),
                       resolver.address(), query, &got, &error));
  EXPECT_EQ(error, kErrorTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(200));
  EXPECT_EQ(resolver.received(), query_bytes);
}

TEST(UdpTransportTest, ClosedResolverPortFails) {
  TestSocket closed(SOCK_DGRAM);
  const std::string address = closed.Bind();
  closed.Close();
  UdpProtocol udp;
  std::string got;
  std::string error;
  EXPECT_FALSE(udp.Get(WithTimeout(std::chrono::seconds(2)), address,
                       DecodeOrDie(Query(1, "a.com", 1)), &got, &error));
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
}

TEST(UdpTransportTest, ListenerErrorsAndStop) {
  UdpListener listener;
  Connection connection;
  std::string ip;
  std::string error;
  EXPECT_FALSE(listener.Accept(&connection, &error));
  EXPECT_EQ(error, "Connection was nil.");
  EXPECT_FALSE(listener.GetLocalIp(&ip, &error));
  EXPECT_EQ(error, "Not listening for UDP.");
  EXPECT_FALSE(listener.Listen("192.168.1.1", &error));
  EXPECT_FALSE(listener.Listen("printer.lan:53", &error));

  ASSERT_TRUE(listener.Listen("127.0.0.1:0", &error)) << error;
  UdpListener second;
  EXPECT_FALSE(second.Listen(listener.GetLocalAddr().ToString(), &error));

  // Stop wakes a task waiting for a datagram.
  ASSERT_TRUE(listener.Accept(&connection, &error));
  UdpProtocol udp;
  std::string read_error;
  std::thread reader([&] {
    std::string message;
    SocketAddress peer;
    EXPECT_FALSE(udp.Read(vix::Context::Background(), connection, &message,
                          &peer, &read_error));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  listener.Stop();
  reader.join();
  EXPECT_EQ(read_error, kErrorClosed);
  EXPECT_FALSE(listener.GetLocalIp(&ip, &error));

  // Every local address when the host is left out.
  ASSERT_TRUE(listener.Listen(":0", &error)) << error;
  ASSERT_TRUE(listener.GetLocalIp(&ip, &error));
  EXPECT_TRUE(ip == "::" || ip == "0.0.0.0") << ip;
}

// A resolver on loopback that reads one framed query per connection and
// writes back what the test gives.
TEST(TcpTransportTest, GetFramesQueryAndAnswer) {
  TestSocket resolver(SOCK_STREAM);
  const std::string address = resolver.Bind();
  ASSERT_EQ(0, listen(resolver.fd(), 4));
  const std::string query_bytes = Query(0x2222, "big.example", 16, 4096);
  const std::string answer = AnswerOfSize(query_bytes, 3000);
  std::string received;
  std::thread server([&] {
    const int fd = accept(resolver.fd(), nullptr, nullptr);
    std::string buffer;
    char chunk[4096];
    while (buffer.size() < query_bytes.size() + 2) {
      const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    received = buffer;
    // The answer in two pieces, split inside the length prefix.
    const std::string framed = Framed(answer);
    send(fd, framed.data(), 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send(fd, framed.data() + 1, framed.size() - 1, MSG_NOSIGNAL);
    close(fd);
  });
  TcpProtocol tcp;
  std::string got;
  std::string error;
  const bool ok = tcp.Get(WithTimeout(std::chrono::seconds(2)), address,
                          DecodeOrDie(query_bytes), &got, &error);
  server.join();
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(received, Framed(query_bytes));
  EXPECT_EQ(got, answer);
}

TEST(TcpTransportTest, ReadsAndWrites) {
  TcpProtocol tcp;
  TcpListener listener;
  std::string error;
  ASSERT_TRUE(listener.Listen("127.0.0.1:0", &error)) << error;

  TestSocket client(SOCK_STREAM);
  ASSERT_TRUE(client.Connect(listener.GetLocalAddr()));
  Connection server;
  ASSERT_TRUE(listener.Accept(&server, &error)) << error;

  // Two messages in one segment, then one arriving byte by byte.
  client.Send(Framed("first") + Framed("second"));
  std::string message;
  SocketAddress peer;
  for (const char* expected : {"first", "second"}) {
    ASSERT_TRUE(
        tcp.Read(vix::Context::Background(), server, &message, &peer, &error))
        << error;
    EXPECT_EQ(message, expected);
  }
  EXPECT_EQ(peer.Ip(), "127.0.0.1");

  // Answers go whole, behind their length, however long.
  const std::string query_bytes = Query(4, "a.com", 1);
  const std::string answer = AnswerOfSize(query_bytes, 9000);
  size_t written = 0;
  ASSERT_TRUE(tcp.Respond(vix::Context::Background(), server, peer,
                          DecodeOrDie(query_bytes), answer, &written, &error));
  EXPECT_EQ(written, answer.size() + 2);
  std::string received;
  while (received.size() < answer.size() + 2) {
    const std::string part = client.Receive();
    if (part.empty()) break;
    received += part;
  }
  EXPECT_EQ(received, Framed(answer));

  EXPECT_FALSE(tcp.Write(vix::Context::Background(), server, peer,
                         std::string(65536, 'x'), &written, &error));
  EXPECT_EQ(error, "invalid length");

  // A read with a deadline and nothing coming.
  EXPECT_FALSE(tcp.Read(WithTimeout(std::chrono::milliseconds(50)), server,
                        &message, &peer, &error));
  EXPECT_EQ(error, kErrorTimeout);

  // A close in the middle of a message, and a clean close between them.
  client.Send(std::string("\x00\x10", 2) + "abc");
  client.Close();
  EXPECT_FALSE(
      tcp.Read(vix::Context::Background(), server, &message, &peer, &error));
  EXPECT_EQ(error, "unexpected EOF");

  TestSocket second(SOCK_STREAM);
  ASSERT_TRUE(second.Connect(listener.GetLocalAddr()));
  Connection server2;
  ASSERT_TRUE(listener.Accept(&server2, &error));
  second.Close();
  EXPECT_FALSE(
      tcp.Read(vix::Context::Background(), server2, &message, &peer, &error));
  EXPECT_EQ(error, kErrorEndOfInput);
}

TEST(TcpTransportTest, AtMostTenConnections) {
  TcpListener listener;
  std::string error;
  ASSERT_TRUE(listener.Listen("127.0.0.1:0", &error)) << error;
  std::vector<std::unique_ptr<TestSocket>> clients;
  std::vector<Connection> accepted;
  for (int i = 0; i < 11; ++i) {
    clients.push_back(std::make_unique<TestSocket>(SOCK_STREAM));
    ASSERT_TRUE(clients.back()->Connect(listener.GetLocalAddr()));
  }
  for (int i = 0; i < 10; ++i) {
    Connection connection;
    ASSERT_TRUE(listener.Accept(&connection, &error)) << i << ": " << error;
    accepted.push_back(connection);
  }
  Connection eleventh;
  EXPECT_FALSE(listener.Accept(&eleventh, &error));
  EXPECT_EQ(error, kErrorTooManyConnections);
  EXPECT_EQ(listener.ConnectionCount(), 10u);

  // Closing one lets the eleventh client in, and it is served.
  listener.CloseConnection(accepted[3]);
  EXPECT_EQ(listener.ConnectionCount(), 9u);
  ASSERT_TRUE(listener.Accept(&eleventh, &error)) << error;
  clients[10]->Send(Framed("hello"));
  TcpProtocol tcp;
  std::string message;
  SocketAddress peer;
  ASSERT_TRUE(tcp.Read(WithTimeout(std::chrono::seconds(2)), eleventh, &message,
                       &peer, &error))
      << error;
  EXPECT_EQ(message, "hello");
  // The closed connection's client sees the end.
  EXPECT_EQ(clients[3]->Receive(), "");
}

TEST(TcpTransportTest, StopEndsAcceptAndEveryConnection) {
  TcpListener listener;
  std::string error;
  std::string ip;
  EXPECT_FALSE(listener.GetLocalIp(&ip, &error));
  EXPECT_EQ(error, "Listener was NIL.");
  ASSERT_TRUE(listener.Listen("127.0.0.1:0", &error)) << error;
  const std::string address = listener.GetLocalAddr().ToString();
  TestSocket client(SOCK_STREAM);
  ASSERT_TRUE(client.Connect(listener.GetLocalAddr()));
  Connection connection;
  ASSERT_TRUE(listener.Accept(&connection, &error));

  TcpProtocol tcp;
  std::string accept_error;
  std::string read_error;
  std::thread acceptor([&] {
    Connection next;
    EXPECT_FALSE(listener.Accept(&next, &accept_error));
  });
  std::thread reader([&] {
    std::string message;
    SocketAddress peer;
    EXPECT_FALSE(tcp.Read(vix::Context::Background(), connection, &message,
                          &peer, &read_error));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  listener.Stop();
  acceptor.join();
  reader.join();
  EXPECT_EQ(accept_error, kErrorClosed);
  EXPECT_EQ(read_error, kErrorClosed);
  EXPECT_EQ(client.Receive(), "");
  EXPECT_EQ(listener.ConnectionCount(), 0u);

  // The port is free again at once.
  EXPECT_TRUE(listener.GetLocalAddr().empty());
  TcpListener again;
  EXPECT_TRUE(again.Listen(address, &error)) << error;
}

TEST(TcpTransportTest, DialFailures) {
  TcpProtocol tcp;
  Connection connection;
  std::string error;
  TestSocket closed(SOCK_STREAM);
  const std::string address = closed.Bind();
  closed.Close();
  EXPECT_FALSE(tcp.Dial(WithTimeout(std::chrono::seconds(2)), address,
                        &connection, &error));
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
  EXPECT_FALSE(
      tcp.Dial(vix::Context::Background(), ":53", &connection, &error));
}

}  // namespace
}  // namespace dns
}  // namespace ap
}  // namespace quorvane
