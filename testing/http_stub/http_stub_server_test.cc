#include "testing/http_stub/http_stub_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace aptest {
namespace {

// Sends |request| and reads until the server closes the connection or
// |timeout| passes.
std::string Exchange(uint16_t port, const std::string& request,
                     int timeout_ms = 2000) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(
      0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  EXPECT_EQ(static_cast<ssize_t>(request.size()),
            send(fd, request.data(), request.size(), 0));
  std::string response;
  char buffer[1024];
  pollfd poll_fd = {fd, POLLIN, 0};
  while (poll(&poll_fd, 1, timeout_ms) > 0) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return response;
}

TEST(HttpStubServerTest, AnswersScriptedReplyAndRecordsRequest) {
  HttpStubServer server;
  ASSERT_TRUE(server.Start());
  HttpStubServer::Reply reply;
  reply.status = 201;
  reply.body = "{\"ok\":true}";
  reply.headers = {{"X-Extra", "1"}};
  server.SetReply("/api/v1/thing", reply);

  std::string response =
      Exchange(server.port(),
               "POST /api/v1/thing?type=system HTTP/1.1\r\nHost: x\r\n"
               "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(0u, response.find("HTTP/1.1 201 Created\r\n"));
  EXPECT_NE(std::string::npos,
            response.find("Content-Type: application/json\r\n"));
  EXPECT_NE(std::string::npos, response.find("X-Extra: 1\r\n"));
  EXPECT_EQ(reply.body, response.substr(response.size() - reply.body.size()));

  auto requests = server.GetRequests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("/api/v1/thing", requests[0].path);
  EXPECT_EQ("type=system", requests[0].query);
  EXPECT_EQ("text/plain", requests[0].headers["content-type"]);
  EXPECT_EQ("hello", requests[0].body);

  // Other paths get the default 404.
  EXPECT_EQ(0u, Exchange(server.port(), "GET /other HTTP/1.1\r\n\r\n")
                    .find("HTTP/1.1 404"));
}

TEST(HttpStubServerTest, DropAndHang) {
  HttpStubServer server;
  ASSERT_TRUE(server.Start());
  HttpStubServer::Reply drop;
  drop.drop = true;
  server.SetReply("/drop", drop);
  HttpStubServer::Reply hang;
  hang.hang = true;
  server.SetReply("/hang", hang);

  EXPECT_EQ("", Exchange(server.port(), "GET /drop HTTP/1.1\r\n\r\n"));
  EXPECT_EQ("", Exchange(server.port(), "GET /hang HTTP/1.1\r\n\r\n", 100));
  EXPECT_TRUE(server.WaitForRequests(2, std::chrono::seconds(2)));
  // Stop doesn't wait for the hanging connection to be answered.
  server.Stop();
}

}  // namespace
}  // namespace aptest
