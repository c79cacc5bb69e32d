#include "testing/http_stub/http_stub_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/http_stub/test_certificates.h"

namespace aptest {
namespace {

// Sends |request| and reads until the server closes the connection or
// |timeout| passes.
// A TCP connection to |port| on loopback.
int ConnectToLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(
      0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  return fd;
}

std::string Exchange(uint16_t port, const std::string& request,
                     int timeout_ms = 2000) {
  int fd = ConnectToLoopback(port);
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

// A TLS client that trusts only `root_pem` and checks the name `host`: the
// response, or "" when the handshake fails.
std::string TlsExchange(uint16_t port, const std::string& root_pem,
                        const std::string& host, const std::string& request) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  BIO* bio =
      BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size()));
  X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(store, root);
  X509_free(root);
  BIO_free(bio);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);

  int fd = ConnectToLoopback(port);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  std::string response;
  if (SSL_connect(ssl) == 1) {
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buffer[1024];
    int n;
    while ((n = SSL_read(ssl, buffer, sizeof(buffer))) > 0) {
      response.append(buffer, static_cast<size_t>(n));
    }
  }
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(context);
  return response;
}

TEST(HttpStubServerTest, AnswersOverTlsWithItsCertificate) {
  const TestTlsCredentials credentials =
      MakeTestTlsCredentials("resolver.test");
  ASSERT_FALSE(credentials.key_pem.empty());
  HttpStubServer server;
  ASSERT_TRUE(server.StartTls(credentials.chain_pem, credentials.key_pem));
  EXPECT_EQ(0u, server.GetUrl("/x").find("https://127.0.0.1:"));
  HttpStubServer::Reply reply;
  reply.body = "secret";
  server.SetReply("/x", reply);

  const std::string request =
      "GET /x?a=1 HTTP/1.1\r\nHost: resolver.test\r\n\r\n";
  const std::string response = TlsExchange(server.port(), credentials.root_pem,
                                           "resolver.test", request);
  EXPECT_EQ(0u, response.find("HTTP/1.1 200 OK\r\n")) << response;
  EXPECT_EQ("secret", response.substr(response.size() - 6));
  ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(2)));
  EXPECT_EQ("a=1", server.GetRequests()[0].query);

  // Another root, or another name, is refused by the client.
  const TestTlsCredentials other = MakeTestTlsCredentials("resolver.test");
  EXPECT_EQ(
      "", TlsExchange(server.port(), other.root_pem, "resolver.test", request));
  EXPECT_EQ("", TlsExchange(server.port(), credentials.root_pem, "other.test",
                            request));
}

}  // namespace
}  // namespace aptest
