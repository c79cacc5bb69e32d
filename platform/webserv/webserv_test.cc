// The router, real handler processes and real HTTP clients on loopback.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/base64.h"
#include "platform/base/message_loop.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/webserv/listen_address.h"
#include "platform/webserv/wire.h"
#include "testing/child_process.h"
#include "testing/private_bus.h"
#include "testing/privileged.h"
#include "testing/temp_dir.h"
#include "testing/webserv/stream_pattern.h"

namespace webserv {
namespace {

using Clock = std::chrono::steady_clock;

struct HttpResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpOptions {
  std::string method = "GET";
  std::vector<std::string> headers;
  std::string body;
  bool has_body = false;
  // Local address to connect from.
  std::string from;
  long timeout_seconds = 30;
};

size_t CollectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(tolower(c));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
      value.pop_back();
    }
    static_cast<std::multimap<std::string, std::string>*>(out)->emplace(name,
                                                                        value);
  }
  return size * count;
}

HttpResult Fetch(const std::string& url, const HttpOptions& options = {}) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  if (!options.from.empty()) {
    std::string interface = "host!" + options.from;
    curl_easy_setopt(curl, CURLOPT_INTERFACE, interface.c_str());
  }
  if (options.has_body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(options.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const std::string& header : options.headers) {
    headers = curl_slist_append(headers, header.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

// A raw loopback connection.
base::ScopedFD Connect(uint16_t port, const char* from = nullptr) {
  base::ScopedFD fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (from) {
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local));
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address),
              sizeof(address)) != 0) {
    fd.reset();
  }
  return fd;
}

// The status of the answer to |request| sent raw on a new connection; 0
// when the connection ends without one.
int RawStatus(uint16_t port, const std::string& request) {
  base::ScopedFD fd = Connect(port);
  if (!fd.is_valid()) return 0;
  if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return 0;
  }
  std::string answer;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (answer.find("\r\n") == std::string::npos && Clock::now() < deadline) {
    pollfd p = {fd.get(), POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buffer[4096];
    ssize_t n = recv(fd.get(), buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return atoi(answer.c_str() + 9);
}

// Whether the peer closed |fd| within |timeout_ms| (data before the end is
// skipped).
bool ClosedWithin(int fd, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - Clock::now())
                             .count());
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, std::max(left, 0)) <= 0) return false;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return true;
  }
}

// Reads one answer from |fd| into |status| and |body| (Content-Length or
// chunked), keeping what follows it in |buffer|; false on a close or
// |timeout_ms| without progress.
bool ReadAnswer(int fd, std::string* buffer, int* status, std::string* body,
                int timeout_ms = 5000) {
  auto fill = [&] {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char data[65536];
    ssize_t n = recv(fd, data, sizeof(data), 0);
    if (n <= 0) return false;
    buffer->append(data, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  while ((head_end = buffer->find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  std::string head = base::ToLowerASCII(buffer->substr(0, head_end));
  buffer->erase(0, head_end + 4);
  if (head.compare(0, 9, "http/1.1 ") != 0) return false;
  *status = atoi(head.c_str() + 9);
  body->clear();
  size_t length_at = head.find("\r\ncontent-length:");
  if (length_at != std::string::npos) {
    size_t length = strtoul(head.c_str() + length_at + 17, nullptr, 10);
    while (buffer->size() < length) {
      if (!fill()) return false;
    }
    body->assign(*buffer, 0, length);
    buffer->erase(0, length);
    return true;
  }
  if (head.find("\r\ntransfer-encoding: chunked") == std::string::npos) {
    return false;
  }
  while (true) {
    size_t line_end;
    while ((line_end = buffer->find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    size_t size = strtoul(buffer->c_str(), nullptr, 16);
    while (buffer->size() < line_end + 2 + size + 2) {
      if (!fill()) return false;
    }
    body->append(*buffer, line_end + 2, size);
    buffer->erase(0, line_end + 2 + size + 2);
    if (size == 0) return true;
  }
}

std::string Decode(const std::string& base64) {
  std::string out;
  EXPECT_TRUE(base::Base64Decode(base64, &out));
  return out;
}

class WebRouterTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
  }

  void TearDown() override {
    // Nothing that arrived may have stopped the router.
    if (router_.pid() > 0) {
      EXPECT_TRUE(router_.IsRunning());
    }
    router_.Terminate();
    bus_->ShutdownAndBlock();
    aptest::PrivateBusTest::TearDown();
  }

  // |wrapper| runs the router (e.g. prlimit with its options).
  void StartRouter(std::vector<std::string> flags = {},
                   std::vector<std::string> wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    for (const char* arg :
         {AP_WEBROUTER_PATH, "--http=127.0.0.1:0", "--http_guest=127.0.0.1:0",
          "--http_station_mode=127.0.0.1:0"}) {
      argv.push_back(arg);
    }
    argv.insert(argv.end(), flags.begin(), flags.end());
    ASSERT_TRUE(router_.Start(argv));
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (bus_->GetServiceOwnerAndBlock(kRouterServiceName).empty()) {
      ASSERT_LT(Clock::now(), deadline) << "the router did not appear";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    dbus::ObjectProxy* proxy =
        bus_->GetObjectProxy(kRouterServiceName, dbus::ObjectPath(kRouterPath));
    dbus::MethodCall call(*proxy, kRouterInterface, kGetProtocolHandlersMethod);
    std::unique_ptr<dbus::Response> response = proxy->CallMethodAndBlock(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
    ASSERT_TRUE(response);
    dbus::MessageReader reader(response.get());
    dbus::MessageReader array(nullptr);
    ASSERT_TRUE(reader.PopArray(&array));
    ports_.clear();
    addresses_.clear();
    while (array.HasMoreData()) {
      dbus::MessageReader entry(nullptr);
      std::string name, address;
      uint16_t port = 0;
      ASSERT_TRUE(array.PopStruct(&entry) && entry.PopString(&name) &&
                  entry.PopString(&address) && entry.PopUint16(&port));
      ports_[name] = port;
      addresses_[name] = address;
    }
    ASSERT_EQ(3u, ports_.size());
  }

  // At |address| in place of the listener's own; one bound to every
  // address is reached at the loopback address.
  std::string Url(const std::string& path,
                  const std::string& protocol_handler = kHttp,
                  std::string address = "") {
    if (address.empty()) address = addresses_[protocol_handler];
    if (address == "0.0.0.0") address = "127.0.0.1";
    if (address.find(':') != std::string::npos) address = "[" + address + "]";
    return "http://" + address + ":" +
           std::to_string(ports_[protocol_handler]) + path;
  }

  // Waits until |url| is served by somebody.
  void WaitServed(const std::string& url) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Fetch(url).status == 404) {
      ASSERT_LT(Clock::now(), deadline) << url << " is not served";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void WaitNotServed(const std::string& url) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Fetch(url).status != 404) {
      ASSERT_LT(Clock::now(), deadline) << url << " is still served";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void StartEcho(aptest::ChildProcess* process, const std::string& name,
                 const std::string& paths,
                 const std::string& protocol_handler = kHttp,
                 std::vector<std::string> flags = {}) {
    std::vector<std::string> argv = {AP_ECHO_HANDLER_PATH, "--name=" + name,
                                     "--paths=" + paths,
                                     "--protocol_handler=" + protocol_handler};
    argv.insert(argv.end(), flags.begin(), flags.end());
    ASSERT_TRUE(process->Start(argv));
  }

  base::MessageLoop loop_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess router_;
  std::map<std::string, uint16_t> ports_;
  std::map<std::string, std::string> addresses_;
};

// busctl introspect shows what each method takes and answers.
TEST_F(WebRouterTest, IntrospectionShowsTheSignatures) {
  StartRouter();
  dbus::ObjectProxy* proxy =
      bus_->GetObjectProxy(kRouterServiceName, dbus::ObjectPath(kRouterPath));
  dbus::MethodCall call(*proxy, "org.freedesktop.DBus.Introspectable",
                        "Introspect");
  std::unique_ptr<dbus::Response> response =
      proxy->CallMethodAndBlock(&call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
  ASSERT_TRUE(response);
  std::string xml;
  ASSERT_TRUE(dbus::MessageReader(response.get()).PopString(&xml));
  for (const std::string& part :
       {std::string("<method name=\"") + kAddHandlerMethod +
            "\">\n"
            "      <arg type=\"s\" direction=\"in\"/>\n"
            "      <arg type=\"s\" direction=\"in\"/>\n"
            "      <arg type=\"s\" direction=\"in\"/>\n"
            "      <arg type=\"s\" direction=\"in\"/>\n"
            "      <arg type=\"u\" direction=\"in\"/>\n"
            "      <arg type=\"u\" direction=\"out\"/>\n",
        std::string("<method name=\"") + kGetProtocolHandlersMethod +
            "\">\n      <arg type=\"a(ssq)\" direction=\"out\"/>\n"}) {
    EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
  }
}

TEST_F(WebRouterTest, EachRequestReachesItsHandlerIntact) {
  StartRouter();
  aptest::ChildProcess a, b, guest;
  StartEcho(&a, "a", "/api/v1/a");
  StartEcho(&b, "b", "/api/v1/b,/api/v1/c/");
  StartEcho(&guest, "g", "/api/v1/g", kHttpGuest);
  WaitServed(Url("/api/v1/a"));
  WaitServed(Url("/api/v1/c/"));
  WaitServed(Url("/api/v1/g", kHttpGuest));

  struct Case {
    const char* protocol_handler;
    const char* method;
    const char* path;
    long status;
    const char* handler;
  } cases[] = {
      {kHttp, "GET", "/api/v1/a", 200, "a"},
      {kHttp, "DELETE", "/api/v1/a", 200, "a"},
      {kHttp, "GET", "/api/v1/b", 200, "b"},
      {kHttp, "GET", "/api/v1/c/x/y", 200, "b"},
      {kHttp, "GET", "/api/v1/c", 404, nullptr},
      {kHttp, "GET", "/api/v1/nobody", 404, nullptr},
      {kHttp, "GET", "/api/v1/g", 404, nullptr},
      {kHttpGuest, "GET", "/api/v1/g", 200, "g"},
      {kHttpGuest, "GET", "/api/v1/a", 404, nullptr},
      {kHttpStationMode, "GET", "/api/v1/a", 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol_handler) + " " + c.method + " " +
                 c.path);
    HttpOptions options;
    options.method = c.method;
    HttpResult result = Fetch(Url(c.path, c.protocol_handler), options);
    ASSERT_EQ(CURLE_OK, result.code);
    EXPECT_EQ(c.status, result.status);
    if (!c.handler) continue;
    nlohmann::json echo = nlohmann::json::parse(result.body, nullptr, false);
    ASSERT_TRUE(echo.is_object()) << result.body;
    EXPECT_EQ(c.handler, echo["name"]);
    EXPECT_EQ(c.method, echo["method"]);
    EXPECT_EQ(c.path, echo["path"]);
    EXPECT_EQ(c.protocol_handler, echo["protocol_handler"]);
  }

  // Method, headers and query fields in order, and a binary body.
  HttpOptions options;
  options.method = "POST";
  options.headers = {"X-XSRF-Protection: 1", "X-One: first", "X-Two: 2",
                     "X-One: second"};
  options.body =
      std::string("{\"k\":\"\0\xff\x80\"}", 12) + aptest::StreamPattern(100000);
  options.has_body = true;
  HttpResult result =
      Fetch(Url("/api/v1/c/deep?x=1&y=two%20words&x=3&flag"), options);
  ASSERT_EQ(200, result.status);
  EXPECT_EQ("application/json", result.Header("content-type"));
  nlohmann::json echo = nlohmann::json::parse(result.body);
  EXPECT_EQ("POST", echo["method"]);
  EXPECT_EQ("/api/v1/c/deep", echo["path"]);
  EXPECT_EQ(nlohmann::json::parse(
                R"([["x","1"],["y","two words"],["x","3"],["flag",""]])"),
            echo["query"]);
  std::vector<std::string> ours;
  for (const auto& header : echo["headers"]) {
    std::string name = header[0];
    if (name.rfind("X-", 0) == 0)
      ours.push_back(name + ": " + std::string(header[1]));
  }
  EXPECT_EQ(options.headers, ours);
  EXPECT_EQ(options.body, Decode(echo["body"]));
}

TEST_F(WebRouterTest, EveryKindOfAnswerArrivesByteExact) {
  StartRouter();
  aptest::ChildProcess replies;
  ASSERT_TRUE(replies.Start({AP_REPLY_HANDLER_PATH}));
  WaitServed(Url("/api/v1/reply/json"));

  HttpResult json = Fetch(Url("/api/v1/reply/json"));
  EXPECT_EQ(200, json.status);
  EXPECT_EQ("application/json", json.Header("content-type"));
  EXPECT_EQ(nlohmann::json::parse(R"({"status":"ok","list":[1,2,3]})"),
            nlohmann::json::parse(json.body, nullptr, false));

  HttpResult error = Fetch(Url("/api/v1/reply/error"));
  EXPECT_EQ(403, error.status);
  EXPECT_EQ(0u, error.Header("content-type").rfind("text/plain", 0));
  EXPECT_EQ("Missing XSRF protection header", error.body);

  HttpOptions with_origin;
  with_origin.headers = {"Origin: http://setup.lan"};
  HttpResult proto = Fetch(Url("/api/v1/reply/proto"), with_origin);
  EXPECT_EQ(200, proto.status);
  EXPECT_EQ("application/x-protobuf", proto.Header("content-type"));
  EXPECT_EQ("gzip", proto.Header("content-encoding"));
  EXPECT_EQ("http://setup.lan", proto.Header("access-control-allow-origin"));
  EXPECT_EQ(std::string("\x08\x96\x01\x12\x00\xff\xfe\x1a\x03"
                        "abc",
                        12),
            proto.body);

  // Without an Origin the header goes out with an empty value, beside the
  // answer's other headers.
  {
    base::ScopedFD fd = Connect(ports_[kHttp]);
    ASSERT_TRUE(fd.is_valid());
    const std::string request =
        "GET /api/v1/reply/proto HTTP/1.1\r\nHost: a\r\n"
        "Connection: close\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(request.size()),
              send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL));
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd.get(), buffer, sizeof(buffer), 0)) > 0;) {
      answer.append(buffer, static_cast<size_t>(n));
    }
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    const size_t at = head.find("\r\nAccess-Control-Allow-Origin:");
    ASSERT_NE(std::string::npos, at) << head;
    const size_t value = at + strlen("\r\nAccess-Control-Allow-Origin:");
    const size_t end = head.find("\r\n", value);
    EXPECT_EQ(std::string::npos,
              head.substr(value, end - value).find_first_not_of(" \t"))
        << head;
    EXPECT_NE(std::string::npos, head.find("\r\nContent-Encoding: gzip\r\n"))
        << head;
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 200 ", 0)) << head;
  }

  // From a stream in the handler's memory, from a pipe it fills, and as
  // bytes too large for one D-Bus message.
  for (const char* kind : {"stream", "pipe", "bytes"}) {
    SCOPED_TRACE(kind);
    const size_t size = 5 * 1024 * 1024 + 7;
    HttpResult stream = Fetch(Url(std::string("/api/v1/reply/") + kind +
                                  "?size=" + std::to_string(size)));
    EXPECT_EQ(CURLE_OK, stream.code);
    EXPECT_EQ(200, stream.status);
    ASSERT_EQ(size, stream.body.size());
    EXPECT_TRUE(stream.body == aptest::StreamPattern(size));
  }

  // A handler that drops its response unanswered.
  EXPECT_EQ(500, Fetch(Url("/api/v1/reply/drop")).status);
}

// A client that reads a large answer slowly, and sends its next request on
// the same connection while the answer is still being written, gets both
// answers in order; everybody else is served meanwhile.
TEST_F(WebRouterTest, ASlowReaderHoldsOnlyItsOwnConnection) {
  StartRouter();
  aptest::ChildProcess replies, echo;
  ASSERT_TRUE(replies.Start({AP_REPLY_HANDLER_PATH}));
  StartEcho(&echo, "a", "/api/v1/a");
  WaitServed(Url("/api/v1/reply/json"));
  WaitServed(Url("/api/v1/a"));

  for (const char* kind : {"bytes", "stream"}) {
    SCOPED_TRACE(kind);
    const size_t size = 8 * 1024 * 1024 + 3;
    base::ScopedFD fd = Connect(ports_[kHttp]);
    ASSERT_TRUE(fd.is_valid());
    // A small window, so that the answer cannot all be on its way.
    int window = 64 * 1024;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
    std::string first = std::string("GET /api/v1/reply/") + kind +
                        "?size=" + std::to_string(size) +
                        " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(first.size()),
              send(fd.get(), first.data(), first.size(), MSG_NOSIGNAL));
    // The router fills the socket and waits for room.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string second = "GET /api/v1/a?n=2 HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(second.size()),
              send(fd.get(), second.data(), second.size(), MSG_NOSIGNAL));
    HttpOptions quick;
    quick.timeout_seconds = 2;
    EXPECT_EQ(200, Fetch(Url("/api/v1/a"), quick).status);

    std::string buffer, body;
    int status = 0;
    ASSERT_TRUE(ReadAnswer(fd.get(), &buffer, &status, &body));
    EXPECT_EQ(200, status);
    ASSERT_EQ(size, body.size());
    EXPECT_TRUE(body == aptest::StreamPattern(size));
    ASSERT_TRUE(ReadAnswer(fd.get(), &buffer, &status, &body));
    EXPECT_EQ(200, status);
    nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    EXPECT_EQ(R"([["n","2"]])", answer["query"].dump()) << body;
    EXPECT_TRUE(buffer.empty());
  }
}

TEST_F(WebRouterTest, HandlerKilledMidRequest) {
  StartRouter();
  aptest::ScopedTempDir temp;
  std::string marker = temp.path() + "/hanging";
  aptest::ChildProcess echo;
  StartEcho(&echo, "k", "/api/v1/k", kHttp, {"--hang_marker=" + marker});
  WaitServed(Url("/api/v1/k"));

  HttpResult pending;
  std::thread client([&] { pending = Fetch(Url("/api/v1/k?hang=1")); });
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (access(marker.c_str(), F_OK) != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(0, access(marker.c_str(), F_OK));
  auto killed = Clock::now();
  echo.Terminate(SIGKILL);
  client.join();
  EXPECT_EQ(CURLE_OK, pending.code);
  EXPECT_EQ(503, pending.status);
  EXPECT_LT(Clock::now() - killed, std::chrono::seconds(2));

  // Its paths went with it; it is served again once it is back.
  WaitNotServed(Url("/api/v1/k"));
  StartEcho(&echo, "k2", "/api/v1/k");
  WaitServed(Url("/api/v1/k"));
  HttpResult again = Fetch(Url("/api/v1/k"));
  EXPECT_EQ(200, again.status);
  EXPECT_EQ("k2", nlohmann::json::parse(again.body)["name"]);
}

// Registrations and requests come only from those entitled to them.
TEST_F(WebRouterTest, OnlyTheRouterHandsRequestsAndOnlyOwnersRemove) {
  StartRouter();
  aptest::ChildProcess echo;
  StartEcho(&echo, "a", "/api/v1/a");
  WaitServed(Url("/api/v1/a"));
  dbus::ObjectProxy* router =
      bus_->GetObjectProxy(kRouterServiceName, dbus::ObjectPath(kRouterPath));

  struct Case {
    const char* protocol_handler;
    const char* path;
    const char* method;
  } refused[] = {
      {"ftp", "/api/v1/x", "GET"},
      {kHttp, "api/v1/x", "GET"},
      {kHttp, "/api/v1/x", "GET POST"},
  };
  for (const Case& c : refused) {
    dbus::MethodCall call(*router, kRouterInterface, kAddHandlerMethod);
    dbus::MessageWriter writer(&call);
    writer.AppendString("org.salvetto.ap.Test");
    writer.AppendString(c.protocol_handler);
    writer.AppendString(c.path);
    writer.AppendString(c.method);
    writer.AppendUint32(1);
    EXPECT_FALSE(router->CallMethodAndBlock(&call, -1))
        << c.protocol_handler << " " << c.path << " " << c.method;
  }

  // Nobody else removes the echo's handler (router ids start at 1).
  for (uint32_t id = 1; id <= 4; ++id) {
    dbus::MethodCall call(*router, kRouterInterface, kRemoveHandlerMethod);
    dbus::MessageWriter writer(&call);
    writer.AppendUint32(id);
    EXPECT_FALSE(router->CallMethodAndBlock(&call, -1));
  }
  EXPECT_EQ(200, Fetch(Url("/api/v1/a")).status);

  // A request from anybody but the router is refused by the handler.
  dbus::ObjectProxy* bus_object = bus_->GetObjectProxy(
      "org.freedesktop.DBus", dbus::ObjectPath("/org/freedesktop/DBus"));
  dbus::MethodCall list(*bus_object, "org.freedesktop.DBus", "ListNames");
  std::unique_ptr<dbus::Response> names =
      bus_object->CallMethodAndBlock(&list, -1);
  ASSERT_TRUE(names);
  std::vector<std::string> all;
  dbus::MessageReader reader(names.get());
  ASSERT_TRUE(reader.PopArrayOfStrings(&all));
  std::string router_owner = bus_->GetServiceOwnerAndBlock(kRouterServiceName);
  int refusals = 0;
  for (const std::string& name : all) {
    if (name[0] != ':' || name == bus_->GetUniqueName() ||
        name == router_owner) {
      continue;
    }
    dbus::ObjectProxy* client =
        bus_->GetObjectProxy(name, dbus::ObjectPath(kClientPath));
    dbus::MethodCall call(*client, kClientInterface, kProcessRequestMethod);
    dbus::MessageWriter writer(&call);
    dbus::MessageWriter fields(nullptr);
    writer.OpenStruct(&fields);
    fields.AppendUint32(1);
    fields.AppendString(kHttp);
    fields.AppendString("GET");
    fields.AppendString("/api/v1/a");
    AppendFieldList(&fields, {});
    AppendFieldList(&fields, {});
    fields.AppendArrayOfBytes(nullptr, 0);
    writer.CloseContainer(&fields);
    dbus::ScopedDBusError error;
    EXPECT_FALSE(client->CallMethodAndBlockWithErrorDetails(&call, -1, &error));
    if (error.is_set() &&
        error.name() == "org.freedesktop.DBus.Error.AccessDenied") {
      ++refusals;
      // The entry point introspects with its signature.
      dbus::MethodCall introspect(
          *client, "org.freedesktop.DBus.Introspectable", "Introspect");
      std::unique_ptr<dbus::Response> xml_reply =
          client->CallMethodAndBlock(&introspect, -1);
      std::string xml;
      ASSERT_TRUE(xml_reply &&
                  dbus::MessageReader(xml_reply.get()).PopString(&xml));
      EXPECT_NE(xml.find("<arg type=\"(ussa(ss)a(ss)ay)\" direction=\"in\"/>\n"
                         "      <arg type=\"(ia(ss)v)\" direction=\"out\"/>"),
                std::string::npos)
          << xml;
    }
  }
  EXPECT_EQ(1, refusals);
  EXPECT_TRUE(echo.IsRunning());
}

// Requests that could mislead a handler, or that the server cannot hold,
// get an error status of their own, at once.
TEST_F(WebRouterTest, AmbiguousOrOversizedRequestsGetAnErrorStatus) {
  StartRouter();
  aptest::ChildProcess echo;
  StartEcho(&echo, "a", "/api/v1/a");
  WaitServed(Url("/api/v1/a"));
  const uint16_t port = ports_[kHttp];
  const std::string head = " HTTP/1.1\r\n";

  EXPECT_EQ(200, RawStatus(port, "GET /api/v1/a" + head + "Host: a\r\n\r\n"));
  EXPECT_EQ(400, RawStatus(port, "GET /api/v1/a" + head +
                                     "Host: localhost\r\nHost: evil\r\n\r\n"));
  EXPECT_EQ(400, RawStatus(port, "GET /api/v1/a" + head +
                                     "Host: evil\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(
      400, RawStatus(port, "GET /api/v1/a%00.html" + head + "Host: a\r\n\r\n"));
  // A NUL in the target as sent, which would cut it short.
  EXPECT_EQ(400, RawStatus(port, "GET /api/v1/a?x=1" + std::string(1, '\0') +
                                     "&evil=1" + head + "Host: a\r\n\r\n"));
  EXPECT_EQ(400, RawStatus(port, "GET /api/v1/a" + head + "Host: localhost" +
                                     std::string(1, '\0') + "evil\r\n\r\n"));
  EXPECT_EQ(400, RawStatus(port, "GET /api/v1/a" + head + "Host: localhost" +
                                     std::string(1, '\0') +
                                     "evil\r\nAccept: */*\r\n\r\n"));
  EXPECT_EQ(400, RawStatus(port, "POST /api/v1/a" + head +
                                     "Host: a\r\nContent-Length: 5\r\n"
                                     "Content-Length: 6\r\n\r\nhello!"));
  EXPECT_EQ(400, RawStatus(port, "POST /api/v1/a" + head +
                                     "Host: a\r\nContent-Length: 3\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n"
                                     "1\r\nx\r\n0\r\n\r\n"));
  EXPECT_EQ(200, RawStatus(port, "POST /api/v1/a" + head +
                                     "Host: a\r\nContent-Length: 5\r\n"
                                     "Content-Length: 5\r\n\r\nhello"));
  std::string many = "GET /api/v1/a?";
  for (int i = 0; i < 800; ++i) many += "f" + std::to_string(i) + "=1&";
  int status = RawStatus(port, many + head + "Host: a\r\n\r\n");
  EXPECT_GE(status, 400) << "no answer to a request with 800 query fields";
  EXPECT_EQ(200, Fetch(Url("/api/v1/a")).status);

  // Registrations with names no listener could ever be asked for.
  dbus::ObjectProxy* router =
      bus_->GetObjectProxy(kRouterServiceName, dbus::ObjectPath(kRouterPath));
  struct Case {
    std::string service, path, method;
  } refused[] = {
      {std::string(300, 's'), "/api/v1/x", "GET"},
      {"org.salvetto.ap.Test", "/api/v1/" + std::string(5000, 'x'), "GET"},
      {"org.salvetto.ap.Test", "/api/v1/x", std::string(100, 'G')},
  };
  for (const Case& c : refused) {
    dbus::MethodCall call(*router, kRouterInterface, kAddHandlerMethod);
    dbus::MessageWriter writer(&call);
    writer.AppendString(c.service);
    writer.AppendString(kHttp);
    writer.AppendString(c.path);
    writer.AppendString(c.method);
    writer.AppendUint32(1);
    EXPECT_FALSE(router->CallMethodAndBlock(&call, -1))
        << c.service.size() << " " << c.path.size() << " " << c.method.size();
  }
}

// What is too long, and a transfer coding the router does not take, are
// answered at once with their status instead of a close or the request
// deadline: a target past a quarter of the head's room (414), a head past
// its room (431), a coding other than chunked (501), or chunked framing
// that is not one coding (400).
TEST_F(WebRouterTest, OverlongHeadsAndUnknownCodingsAreAnsweredAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartRouter());
  aptest::ChildProcess echo;
  StartEcho(&echo, "a", "/api/v1/a");
  ASSERT_NO_FATAL_FAILURE(WaitServed(Url("/api/v1/a")));
  const uint16_t port = ports_[kHttp];
  // A query of |fields| fields in |bytes| bytes.
  auto query = [](size_t fields, size_t bytes) {
    std::string text = "GET /api/v1/a?";
    const size_t value = bytes / fields > 4 ? bytes / fields - 4 : 1;
    for (size_t i = 0; i < fields; ++i) {
      if (i > 0) text += '&';
      text += "f" + std::to_string(i % 10) + "=" + std::string(value, 'v');
    }
    return text + " HTTP/1.1\r\nHost: a\r\n\r\n";
  };
  auto post = [](const std::string& coding, const std::string& body) {
    return "POST /api/v1/a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " +
           coding + "\r\n\r\n" + body;
  };
  const std::string chunked_body = "1\r\nx\r\n0\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } kCases[] = {
      {"256 short fields", query(256, 1500), 200},
      {"175 fields in 22 KB", query(175, 22000), 414},
      {"200 fields in 26 KB", query(200, 26000), 414},
      {"255 fields in 31 KB", query(255, 31000), 414},
      {"one field of 12 KB", query(1, 12000), 414},
      // The fields take room of the head's too.
      {"256 fields in 8 KB beside 20 KB of headers",
       query(256, 7900).insert(query(256, 7900).size() - 2,
                               "X-Pad: " + std::string(20000, 'h') + "\r\n"),
       431},
      {"a path of 20 KB",
       "GET /api/v1/a/" + std::string(20000, 'p') +
           " HTTP/1.1\r\nHost: a\r\n\r\n",
       414},
      {"a head of 40 KB",
       "GET /api/v1/a HTTP/1.1\r\nHost: a\r\nX-Big: " +
           std::string(40000, 'h') + "\r\n\r\n",
       431},
      {"chunked", post("chunked", chunked_body), 200},
      {"Chunked", post("Chunked", chunked_body), 200},
      {"xchunked", post("xchunked", chunked_body), 501},
      {"gzip, chunked", post("gzip, chunked", chunked_body), 501},
      {"identity", post("identity", chunked_body), 501},
      {"chunked, chunked", post("chunked, chunked", chunked_body), 400},
      {"chunked, gzip", post("chunked, gzip", chunked_body), 501},
      {"empty", post("", chunked_body), 400},
      {"two fields",
       "POST /api/v1/a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           chunked_body,
       400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status, RawStatus(port, c.request));
  }
  EXPECT_EQ(200, Fetch(Url("/api/v1/a")).status);
}

TEST_F(WebRouterTest, HandlersReturnWhenTheRouterRestarts) {
  StartRouter();
  aptest::ChildProcess echo;
  StartEcho(&echo, "r", "/api/v1/r");
  WaitServed(Url("/api/v1/r"));
  router_.Terminate();
  StartRouter();
  WaitServed(Url("/api/v1/r"));
  EXPECT_EQ(200, Fetch(Url("/api/v1/r")).status);
}

TEST_F(WebRouterTest, LimitsHoldWhileNormalRequestsAreServed) {
  StartRouter({"--request_timeout_ms=1000", "--handler_timeout_ms=1000",
               "--max_connections=64", "--max_connections_per_ip=16"});
  aptest::ChildProcess echo;
  StartEcho(&echo, "a", "/api/v1/a");
  WaitServed(Url("/api/v1/a"));
  const std::string url = Url("/api/v1/a");

  // A 2 MiB body, declared or chunked.
  HttpOptions big;
  big.method = "POST";
  big.body = aptest::StreamPattern(2 * 1024 * 1024);
  big.has_body = true;
  EXPECT_EQ(413, Fetch(url, big).status);
  big.headers = {"Transfer-Encoding: chunked"};
  EXPECT_EQ(413, Fetch(url, big).status);

  // 10,000 headers: 431, the status for a request head that is too large.
  HttpOptions many;
  for (int i = 0; i < 10000; ++i) {
    many.headers.push_back("X-H" + std::to_string(i) + ": v");
  }
  EXPECT_EQ(431, Fetch(url, many).status);

  // Nonsense on the wire closes that connection only.
  for (const char* garbage :
       {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
        "GET /api/v1/a HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
        "GET /api/v1/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        "\r\nzz\r\n\r\n"}) {
    base::ScopedFD fd = Connect(ports_[kHttp]);
    ASSERT_TRUE(fd.is_valid());
    ASSERT_GT(send(fd.get(), garbage, strlen(garbage), MSG_NOSIGNAL), 0);
    EXPECT_TRUE(ClosedWithin(fd.get(), 3000));
  }

  // A handler that never answers: 503 once the handler timeout passed.
  auto start = Clock::now();
  EXPECT_EQ(503, Fetch(url + "?hang=1").status);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

  // A client sending a byte a second is cut off by the request timeout.
  {
    base::ScopedFD slow = Connect(ports_[kHttp]);
    ASSERT_TRUE(slow.is_valid());
    const std::string request = "GET /api/v1/a HTTP/1.1\r\nHost: x\r\n\r\n";
    auto opened = Clock::now();
    bool closed = false;
    for (char c : request) {
      send(slow.get(), &c, 1, MSG_NOSIGNAL);
      EXPECT_EQ(200, Fetch(url).status);
      if (ClosedWithin(slow.get(), 1000)) {
        closed = true;
        break;
      }
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - opened, std::chrono::seconds(4));
  }

  // 1,000 idle connections from one address: beyond the cap they are
  // refused, the rest time out, and another client is served meanwhile.
  std::vector<base::ScopedFD> idle;
  for (int i = 0; i < 1000; ++i) {
    base::ScopedFD fd = Connect(ports_[kHttp]);
    if (fd.is_valid()) idle.push_back(std::move(fd));
  }
  HttpOptions other;
  other.from = "127.0.0.2";
  EXPECT_EQ(200, Fetch(url, other).status);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  for (const base::ScopedFD& fd : idle) {
    int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - Clock::now())
                             .count());
    ASSERT_TRUE(ClosedWithin(fd.get(), std::max(left, 0)));
  }
  EXPECT_EQ(200, Fetch(url).status);
}

// Opens a connection without waiting for the server to take it.
base::ScopedFD ConnectNonBlocking(uint16_t port, const std::string& from) {
  base::ScopedFD fd(
      socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    return base::ScopedFD();
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address),
              sizeof(address)) != 0 &&
      errno != EINPROGRESS) {
    return base::ScopedFD();
  }
  return fd;
}

// The descriptors |pid| has open.
rlim_t OpenDescriptors(pid_t pid) {
  rlim_t count = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// The status of an answer that arrives on |fd| within |timeout_ms|; 0
// otherwise.
int StatusWithin(int fd, int timeout_ms) {
  std::string answer;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (answer.find("\r\n") == std::string::npos) {
    int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - Clock::now())
                             .count());
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return 0;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return 0;
    answer.append(buffer, static_cast<size_t>(n));
  }
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return atoi(answer.c_str() + 9);
}

// A connection (from |from| when given) that sent |request|.
base::ScopedFD SendOn(uint16_t port, const std::string& request,
                      const char* from = nullptr) {
  base::ScopedFD fd = Connect(port, from);
  if (fd.is_valid() &&
      send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    fd.reset();
  }
  return fd;
}

std::string Post(const std::string& path, size_t length, size_t sent,
                 const char* method = "POST") {
  return std::string(method) + " " + path +
         " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n" + std::string(sent, 'x');
}

// Whether the process serving |port| has read everything its clients sent:
// the kernel's receive queues of the accepted sockets are empty.
bool AllReadOn(uint16_t port) {
  std::ifstream table("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(table, line);  // The column names.
  char local[64], remote[64];
  unsigned state = 0;
  unsigned long tx = 0, rx = 0;
  while (std::getline(table, line)) {
    if (sscanf(line.c_str(), " %*d: %63s %63s %x %lx:%lx", local, remote,
               &state, &tx, &rx) != 5) {
      return false;
    }
    const char* colon = strchr(local, ':');
    // 1 is an established connection.
    if (colon && strtoul(colon + 1, nullptr, 16) == port && state == 1 &&
        rx > 0) {
      return false;
    }
  }
  return true;
}

void WaitAllReadOn(uint16_t port) {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!AllReadOn(port)) {
    ASSERT_LT(Clock::now(), deadline) << "requests on " << port << " unread";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Each listener has its share of the bound on bodies, and each address its
// share of its listener's: guests that hold everything they may leave the
// LAN's room whole, and a body of another guest that does not fit makes the
// longest stalled of the address holding the most give way. A GET reserves
// nothing, whatever length it declares, and gets its answer at once. The
// room comes back as the holders go.
TEST_F(WebRouterTest, EachListenerAndAddressHasItsShareOfTheBound) {
  // 100,000 bytes per listener, 40,000 (a body) per address.
  ASSERT_NO_FATAL_FAILURE(
      StartRouter({"--max_buffered_bytes=300000", "--max_body_bytes=40000"}));
  aptest::ChildProcess lan, guest;
  StartEcho(&lan, "a", "/api/v1/a");
  StartEcho(&guest, "g", "/api/v1/g", kHttpGuest);
  ASSERT_NO_FATAL_FAILURE(WaitServed(Url("/api/v1/a")));
  ASSERT_NO_FATAL_FAILURE(WaitServed(Url("/api/v1/g", kHttpGuest)));
  const uint16_t lan_port = ports_[kHttp];
  const uint16_t guest_port = ports_[kHttpGuest];
  const char* kGuests[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};

  // Nearly complete bodies of the largest size, two from each guest: all
  // that would fit into the old shared bound. The second of each address
  // is refused at once (its share is full, and the first is under way);
  // the third address's and the fourth's first make those of the first
  // two give way.
  std::vector<base::ScopedFD> holders;
  for (const char* from : kGuests) {
    for (int i = 0; i < 2; ++i) {
      holders.push_back(
          SendOn(guest_port, Post("/api/v1/g", 40000, 39999), from));
      ASSERT_TRUE(holders.back().is_valid());
      // In this order.
      ASSERT_NO_FATAL_FAILURE(WaitAllReadOn(guest_port));
    }
  }
  int refused = 0;
  std::vector<bool> answered(holders.size(), false);
  for (size_t i = 0; i < holders.size(); ++i) {
    if (i % 2 == 0) continue;
    answered[i] = true;
    refused += StatusWithin(holders[i].get(), 5000) == 503;
  }
  EXPECT_EQ(4, refused);
  for (size_t i : {0, 2}) {
    answered[i] = true;
    EXPECT_TRUE(ClosedWithin(holders[i].get(), 5000)) << i;
  }

  struct Case {
    const char* name;
    uint16_t port;
    const char* from;
    std::string request;
    int status;
  };
  const Case kCases[] = {
      // The LAN's share is untouched, for its largest bodies too.
      {"LAN, largest", lan_port, "127.0.0.1", Post("/api/v1/a", 40000, 40000),
       200},
      {"LAN from a guest's address", lan_port, kGuests[0],
       Post("/api/v1/a", 40000, 40000), 200},
      // The guest listener has 20,000 bytes left.
      {"a guest whose holder gave way, small", guest_port, kGuests[0],
       Post("/api/v1/g", 15000, 15000), 200},
      {"a holding guest", guest_port, kGuests[2],
       Post("/api/v1/g", 15000, 15000), 503},
      // No body is held for a GET: it is answered, and its connection
      // closed, without waiting for the body it declared.
      {"guest GET", guest_port, kGuests[0], Post("/api/v1/g", 40000, 0, "GET"),
       200},
      {"LAN GET", lan_port, "127.0.0.1", Post("/api/v1/a", 1048576, 0, "GET"),
       200},
      {"unknown path", guest_port, kGuests[1], Post("/api/v1/nobody", 40000, 0),
       404},
      // Two addresses hold 80,000 bytes: a third's body of 40,000 makes the
      // longest stalled of them give way.
      {"a third address while two hold their shares", guest_port, "127.0.0.6",
       Post("/api/v1/g", 40000, 40000), 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::ScopedFD fd = SendOn(c.port, c.request, c.from);
    ASSERT_TRUE(fd.is_valid());
    auto start = Clock::now();
    EXPECT_EQ(c.status, StatusWithin(fd.get(), 10000));
    // What was not read closes the connection after the answer.
    if (c.status != 200 || c.request[0] == 'G') {
      EXPECT_TRUE(ClosedWithin(fd.get(), 10000));
    }
    RecordProperty(
        c.name,
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                           Clock::now() - start)
                           .count()) +
            " ms");
  }

  // The third address's holder gave way, the fourth's stays; its body
  // that completes is served.
  EXPECT_TRUE(ClosedWithin(holders[4].get(), 5000));
  ASSERT_EQ(1, send(holders[6].get(), "x", 1, MSG_NOSIGNAL));
  EXPECT_EQ(200, StatusWithin(holders[6].get(), 5000));
  HttpOptions large;
  large.method = "POST";
  large.body = std::string(40000, 'y');
  large.has_body = true;
  large.from = kGuests[3];
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Fetch(Url("/api/v1/g", kHttpGuest), large).status != 200) {
    ASSERT_LT(Clock::now(), deadline) << "the room did not come back";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  large.headers = {"Transfer-Encoding: chunked"};
  EXPECT_EQ(200, Fetch(Url("/api/v1/g", kHttpGuest), large).status);
}

// A body larger than what one address may hold could never be taken, even
// on an idle listener: it is too large (413), not a refusal to try again.
TEST_F(WebRouterTest, ABodyPastAnAddressShareIsTooLarge) {
  // 200,000 bytes per listener; an address holds 65,536 of them.
  ASSERT_NO_FATAL_FAILURE(
      StartRouter({"--max_buffered_bytes=600000", "--max_body_bytes=150000"}));
  aptest::ChildProcess lan;
  StartEcho(&lan, "a", "/api/v1/a");
  ASSERT_NO_FATAL_FAILURE(WaitServed(Url("/api/v1/a")));
  const struct {
    size_t declared;
    int status;
  } kCases[] = {{65536, 200}, {65537, 413}, {150000, 413}, {150001, 413}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.declared);
    base::ScopedFD fd =
        SendOn(ports_[kHttp], Post("/api/v1/a", c.declared, c.declared));
    ASSERT_TRUE(fd.is_valid());
    EXPECT_EQ(c.status, StatusWithin(fd.get(), 10000));
  }
}

// Requests written to a handler that does not read them count too: once
// its channel is full they stay in the router, and new bodies get 503
// until the handler takes them. (Each comes from an address of its own, so
// that no address has more requests waiting than it may.)
TEST_F(WebRouterTest, RequestsQueuedForAHandlerCountAgainstTheBound) {
  // 100,000 bytes for the LAN's listener.
  ASSERT_NO_FATAL_FAILURE(StartRouter({"--max_buffered_bytes=300000"}));
  aptest::ChildProcess echo;
  StartEcho(&echo, "a", "/api/v1/a");
  WaitServed(Url("/api/v1/a"));
  ASSERT_EQ(0, kill(echo.pid(), SIGSTOP));
  std::vector<base::ScopedFD> sent;
  bool refused = false;
  // Far more than the channel's socket buffers hold. While the handler is
  // stopped nothing but a refusal can answer any of them.
  for (int i = 0; i < 60 && !refused; ++i) {
    const std::string from = "127.0.1." + std::to_string(i + 1);
    base::ScopedFD fd =
        SendOn(ports_[kHttp], Post("/api/v1/a", 50000, 50000), from.c_str());
    ASSERT_TRUE(fd.is_valid());
    sent.push_back(std::move(fd));
    std::vector<pollfd> polls;
    for (const base::ScopedFD& s : sent) polls.push_back({s.get(), POLLIN, 0});
    if (poll(polls.data(), polls.size(), 300) <= 0) continue;
    for (const pollfd& p : polls) {
      if (p.revents) refused |= StatusWithin(p.fd, 1000) == 503;
    }
  }
  kill(echo.pid(), SIGCONT);
  EXPECT_TRUE(refused) << sent.size()
                       << " requests queued for a stopped handler";
  // What was queued reaches the handler and is answered.
  EXPECT_EQ(200, StatusWithin(sent.front().get(), 10000));
  HttpOptions large;
  large.method = "POST";
  large.body = std::string(50000, 'y');
  large.has_body = true;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Fetch(Url("/api/v1/a"), large).status != 200) {
    ASSERT_LT(Clock::now(), deadline) << "the room did not come back";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Four addresses holding their share each fill a listener with idle
// connections: a client from a fifth is served at once, in place of the
// longest idle connection of the address holding the most.
TEST_F(WebRouterTest, AFullListenerMakesRoomForANewAddress) {
  aptest::ScopedNetworkNamespace ns;
  if (!ns.entered()) AP_SKIP_WITHOUT_PRIVILEGE(ns.error());
  ASSERT_NO_FATAL_FAILURE(StartRouter());
  aptest::ChildProcess echo;
  StartEcho(&echo, "a", "/api/v1/a");
  ASSERT_NO_FATAL_FAILURE(WaitServed(Url("/api/v1/a")));
  const rlim_t before = OpenDescriptors(router_.pid());
  std::vector<base::ScopedFD> idle;
  for (int i = 0; i < 128; ++i) {
    const std::string from = "127.0.0." + std::to_string(10 + i % 4);
    base::ScopedFD fd = Connect(ports_[kHttp], from.c_str());
    ASSERT_TRUE(fd.is_valid());
    idle.push_back(std::move(fd));
  }
  // Until the router holds them all (|before| may have counted the closing
  // socket of the last request).
  for (int i = 0; i < 500 && OpenDescriptors(router_.pid()) < before + 127;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(OpenDescriptors(router_.pid()), before + 127);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  HttpOptions other;
  other.from = "127.0.0.200";
  other.timeout_seconds = 1;
  auto start = Clock::now();
  EXPECT_EQ(200, Fetch(Url("/api/v1/a"), other).status);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  // One idle connection gave way, the oldest of its address.
  int closed = 0;
  for (size_t i = 0; i < idle.size(); ++i) {
    if (ClosedWithin(idle[i].get(), 0)) {
      ++closed;
      EXPECT_LT(i, 4u) << "not the oldest of its address";
    }
  }
  EXPECT_EQ(1, closed);
}

// Sixteen addresses fill a listener with requests waiting at a handler
// that does not answer: a client from a seventeenth is served in place of
// one of them, which is answered 503 at once and closed; the handler's
// answer to it, when it comes, is dropped, and every address is served as
// before.
TEST_F(WebRouterTest, RequestsWaitingAtAHandlerGiveWayToANewAddress) {
  aptest::ScopedNetworkNamespace ns;
  if (!ns.entered()) AP_SKIP_WITHOUT_PRIVILEGE(ns.error());
  ASSERT_NO_FATAL_FAILURE(StartRouter());
  aptest::ChildProcess held_handler, other_handler;
  StartEcho(&held_handler, "a", "/api/v1/a");
  StartEcho(&other_handler, "b", "/api/v1/b");
  ASSERT_NO_FATAL_FAILURE(WaitServed(Url("/api/v1/a")));
  ASSERT_NO_FATAL_FAILURE(WaitServed(Url("/api/v1/b")));
  const rlim_t before = OpenDescriptors(router_.pid());
  ASSERT_EQ(0, kill(held_handler.pid(), SIGSTOP));
  const std::string request = "GET /api/v1/a HTTP/1.1\r\nHost: a\r\n\r\n";
  auto holder = [](int i) {
    return "127.0.3." + std::to_string(1 + i / 8);
  };
  std::vector<base::ScopedFD> held;
  for (int i = 0; i < 128; ++i) {
    base::ScopedFD fd = SendOn(ports_[kHttp], request, holder(i).c_str());
    ASSERT_TRUE(fd.is_valid());
    held.push_back(std::move(fd));
  }
  // Until the router holds them all, every request read.
  for (int i = 0; i < 500 && (OpenDescriptors(router_.pid()) < before + 127 ||
                              !AllReadOn(ports_[kHttp]));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(OpenDescriptors(router_.pid()), before + 127);
  ASSERT_TRUE(AllReadOn(ports_[kHttp]));
  {
    std::vector<pollfd> polls;
    for (const base::ScopedFD& fd : held) polls.push_back({fd.get(), POLLIN, 0});
    ASSERT_EQ(0, poll(polls.data(), polls.size(), 0)) << "a request answered";
  }

  // Closed after its answer, so that the listener has room again once the
  // one that gave way is closed too.
  base::ScopedFD other = SendOn(
      ports_[kHttp],
      "GET /api/v1/b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
      "127.0.0.200");
  ASSERT_TRUE(other.is_valid());
  EXPECT_EQ(200, StatusWithin(other.get(), 5000));
  EXPECT_TRUE(ClosedWithin(other.get(), 5000));
  // One held request gave way: answered 503, its connection closed.
  std::vector<size_t> gave_way;
  for (size_t i = 0; i < held.size(); ++i) {
    pollfd p = {held[i].get(), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) continue;
    gave_way.push_back(i);
    EXPECT_EQ(503, StatusWithin(held[i].get(), 5000));
    EXPECT_TRUE(ClosedWithin(held[i].get(), 5000));
  }
  ASSERT_EQ(1u, gave_way.size());
  // It still counts against what its address may have waiting, until the
  // handler answers it: another request of that address (which finds
  // room, nobody giving way to it) is refused.
  {
    base::ScopedFD again =
        SendOn(ports_[kHttp], request, holder(gave_way[0]).c_str());
    ASSERT_TRUE(again.is_valid());
    EXPECT_EQ(503, StatusWithin(again.get(), 5000));
  }

  // The handler answers the others; its answer to the one that gave way
  // goes nowhere.
  ASSERT_EQ(0, kill(held_handler.pid(), SIGCONT));
  for (size_t i = 0; i < held.size(); ++i) {
    if (i == gave_way[0]) continue;
    EXPECT_EQ(200, StatusWithin(held[i].get(), 10000)) << holder(i);
  }
  held.clear();
  // The next ordinary request of every holding address is served, that
  // of the address that gave way among them.
  for (int i = 0; i < 128; i += 8) {
    HttpOptions again;
    again.from = holder(i);
    EXPECT_EQ(200, Fetch(Url("/api/v1/a"), again).status) << again.from;
  }
  EXPECT_TRUE(held_handler.IsRunning());
}

// Whether the peer closed |fd| (or it is not open).
bool Closed(const base::ScopedFD& fd) {
  return !fd.is_valid() || ClosedWithin(fd.get(), 0);
}

// Four addresses keep a listener's worth of requests stalled, each
// reconnecting when closed: a POST whose body never comes, or on the guest
// listener a GET that declares a body. Each address keeps at most a
// sixteenth of the listener's connections waiting (the POSTs; the GETs are
// answered without their bodies), so a fifth address is served all along.
TEST_F(WebRouterTest, StalledRequestsCannotLockAListenerOut) {
  aptest::ScopedNetworkNamespace ns;
  if (!ns.entered()) AP_SKIP_WITHOUT_PRIVILEGE(ns.error());
  ASSERT_NO_FATAL_FAILURE(StartRouter());
  aptest::ChildProcess lan, guest;
  StartEcho(&lan, "a", "/api/v1/a");
  StartEcho(&guest, "g", "/api/v1/g", kHttpGuest);
  ASSERT_NO_FATAL_FAILURE(WaitServed(Url("/api/v1/a")));
  ASSERT_NO_FATAL_FAILURE(WaitServed(Url("/api/v1/g", kHttpGuest)));
  const char* kAttackers[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4",
                              "127.0.0.5"};
  constexpr int kPerAddress = 32;
  // 128 connections by default, 8 of them waiting per address.
  constexpr int kWaitingPerAddress = 8;
  constexpr int kRounds = 5;
  const struct {
    const char* listener;
    const char* path;
    const char* method;
    int left_open;
  } kCases[] = {
      {kHttp, "/api/v1/a", "POST", kWaitingPerAddress},
      {kHttpGuest, "/api/v1/g", "GET", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.listener);
    const uint16_t port = ports_[c.listener];
    const std::string stalled = Post(c.path, 1, 0, c.method);
    std::vector<base::ScopedFD> attack(4 * kPerAddress);
    auto from = [&](size_t i) { return kAttackers[i / kPerAddress]; };
    // Reconnects what was closed; waits until the router read it all.
    auto renew = [&] {
      for (size_t i = 0; i < attack.size(); ++i) {
        if (Closed(attack[i])) attack[i] = SendOn(port, stalled, from(i));
      }
      return AllReadOn(port);
    };
    auto open_per_address = [&] {
      std::map<std::string, int> open;
      for (size_t i = 0; i < attack.size(); ++i) {
        open[from(i)] += !Closed(attack[i]);
      }
      return open;
    };
    // Until each address is down to what it may keep waiting.
    for (size_t i = 0; i < attack.size(); ++i) {
      attack[i] = SendOn(port, stalled, from(i));
    }
    ASSERT_NO_FATAL_FAILURE(WaitAllReadOn(port));
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (true) {
      std::map<std::string, int> open = open_per_address();
      bool within = true;
      for (const auto& [address, count] : open) {
        within &= count <= c.left_open;
      }
      if (within) break;
      ASSERT_LT(Clock::now(), deadline)
          << open[kAttackers[0]] << " requests of one address still wait";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& [address, count] : open_per_address()) {
      EXPECT_EQ(c.left_open, count) << address;
    }

    int served = 0;
    std::chrono::milliseconds slowest(0);
    HttpOptions probe;
    probe.from = "127.0.0.6";
    probe.method = c.method;
    if (probe.method == "POST") {
      probe.body = "{}";
      probe.has_body = true;
    }
    for (int round = 0; round < kRounds; ++round) {
      while (!renew())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto start = Clock::now();
      served += Fetch(Url(c.path, c.listener), probe).status == 200;
      slowest = std::max(slowest,
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             Clock::now() - start));
    }
    EXPECT_EQ(kRounds, served);
    RecordProperty(std::string(c.listener) + " slowest probe",
                   std::to_string(slowest.count()) + " ms");
  }
}

// A listener full of stalled requests, each address within its caps, makes
// room for a new address as for idle connections: of the requests that sent
// no body byte, the one that made no progress for longest, of an address
// holding the most, gives way.
TEST_F(WebRouterTest, AStalledRequestGivesWayToANewAddress) {
  aptest::ScopedNetworkNamespace ns;
  if (!ns.entered()) AP_SKIP_WITHOUT_PRIVILEGE(ns.error());
  ASSERT_NO_FATAL_FAILURE(StartRouter());
  aptest::ChildProcess echo;
  StartEcho(&echo, "a", "/api/v1/a");
  ASSERT_NO_FATAL_FAILURE(WaitServed(Url("/api/v1/a")));
  const uint16_t port = ports_[kHttp];
  // 32 addresses with 4 requests each, half waiting for the rest of their
  // body and half for the rest of their head; the first is the oldest.
  const std::string pieces[] = {Post("/api/v1/a", 10, 5),
                                "GET /api/v1/a HTTP/1.1\r\nHost: a\r\n"};
  std::vector<base::ScopedFD> stalled;
  for (int i = 0; i < 128; ++i) {
    const std::string from = "127.0.2." + std::to_string(1 + i % 32);
    stalled.push_back(SendOn(port, pieces[i % 2], from.c_str()));
    ASSERT_TRUE(stalled.back().is_valid());
    if (i == 0) ASSERT_NO_FATAL_FAILURE(WaitAllReadOn(port));
  }
  ASSERT_NO_FATAL_FAILURE(WaitAllReadOn(port));
  for (const base::ScopedFD& fd : stalled) ASSERT_FALSE(Closed(fd));

  HttpOptions other;
  other.from = "127.0.0.200";
  EXPECT_EQ(200, Fetch(Url("/api/v1/a"), other).status);
  int closed = 0;
  for (size_t i = 0; i < stalled.size(); ++i) {
    if (Closed(stalled[i])) {
      ++closed;
      EXPECT_EQ(1u, i) << "not the longest stalled head";
    }
  }
  EXPECT_EQ(1, closed);
}

// 150 addresses, each holding one stalled head and reconnecting when it is
// closed, keep a listener full and every connection's last move recent: a
// client that keeps sending its body is not the one that gives way, and is
// answered.
TEST_F(WebRouterTest, ASteadyUploadOutlastsReconnectingStalledHeads) {
  aptest::ScopedNetworkNamespace ns;
  if (!ns.entered()) AP_SKIP_WITHOUT_PRIVILEGE(ns.error());
  ASSERT_NO_FATAL_FAILURE(StartRouter());
  aptest::ChildProcess echo;
  StartEcho(&echo, "a", "/api/v1/a");
  ASSERT_NO_FATAL_FAILURE(WaitServed(Url("/api/v1/a")));
  const uint16_t port = ports_[kHttp];
  const std::string stalled = "POST /api/v1/a HTTP/1.1\r\nHost: a\r\n";
  std::vector<base::ScopedFD> attack(150);
  auto from = [](size_t i) {
    return "127.0." + std::to_string(5 + i / 200) + "." +
           std::to_string(1 + i % 200);
  };
  // Reconnects what was closed, until the router read it all.
  auto renew = [&] {
    do {
      for (size_t i = 0; i < attack.size(); ++i) {
        if (Closed(attack[i])) {
          attack[i] = SendOn(port, stalled, from(i).c_str());
        }
      }
    } while (!AllReadOn(port));
  };
  renew();
  const std::string body(400, 'b');
  // Its head and first piece together, as a client sends them.
  base::ScopedFD upload =
      SendOn(port, Post("/api/v1/a", body.size(), 100), "127.0.9.1");
  ASSERT_TRUE(upload.is_valid());
  for (size_t sent = 100; sent < body.size(); sent += 100) {
    // The listener stays full, and the stalled heads churn past the upload
    // many times over between two of its pieces.
    for (int round = 0; round < 20; ++round) renew();
    ASSERT_FALSE(Closed(upload)) << "cut after " << sent << " bytes";
    ASSERT_EQ(100, send(upload.get(), body.data() + sent, 100, MSG_NOSIGNAL));
  }
  EXPECT_EQ(200, StatusWithin(upload.get(), 10000));
}

// A flood of connections from many addresses, past the total cap or the
// descriptor limit: idle ones, half-sent requests and requests whose
// handler never answers. While the flood stays, another client is served
// once the flood's connections timed out; after it ends, at once; and the
// same again for a second flood. Then descriptors that run out under a
// running router.
TEST_F(WebRouterTest, ServesAgainAfterAFloodPastTheCap) {
  aptest::ScopedNetworkNamespace ns;
  if (!ns.entered()) AP_SKIP_WITHOUT_PRIVILEGE(ns.error());
  rlimit files = {};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
  // Room for the flood (root may raise the hard limit too).
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 8192);
  files.rlim_max = std::max(files.rlim_max, files.rlim_cur);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &files));

  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> wrapper;
  } cases[] = {
      {"total cap",
       {"--max_connections=64", "--max_connections_per_ip=16"},
       {}},
      {"descriptor limit",
       {"--max_connections=2000", "--max_connections_per_ip=500"},
       {"/usr/bin/prlimit", "--nofile=160", "--"}},
  };
  HttpOptions other;
  other.from = "127.0.0.200";
  other.timeout_seconds = 2;
  // Whether another client is served within |limit|, retrying while it is
  // refused.
  auto served_within = [&](std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (Fetch(Url("/api/v1/a"), other).status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags = {"--request_timeout_ms=2000",
                                      "--handler_timeout_ms=2000"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    ASSERT_NO_FATAL_FAILURE(StartRouter(flags, c.wrapper));
    aptest::ChildProcess echo;
    StartEcho(&echo, "a", "/api/v1/a");
    ASSERT_NO_FATAL_FAILURE(WaitServed(Url("/api/v1/a")));
    const std::string pieces[] = {
        "",
        "GET /api/v1/a HTTP/1.1\r\nHost: x\r\n",
        "GET /api/v1/a?hang=1 HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      std::vector<base::ScopedFD> flood;
      for (int i = 0; i < 2000; ++i) {
        std::string from = "127.0.0." + std::to_string(10 + i % 8);
        base::ScopedFD fd = ConnectNonBlocking(ports_[kHttp], from);
        if (!fd.is_valid()) continue;
        const std::string& piece = pieces[i % 3];
        if (!piece.empty()) {
          pollfd p = {fd.get(), POLLOUT, 0};
          if (poll(&p, 1, 0) == 1) {
            send(fd.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
          }
        }
        flood.push_back(std::move(fd));
      }
      EXPECT_TRUE(served_within(std::chrono::seconds(15)));
      flood.clear();
      EXPECT_TRUE(served_within(std::chrono::seconds(5)));
    }
    echo.Terminate();
    router_.Terminate();
  }

  // Descriptors that run out after the start (the limit lowered under the
  // router): the listener rests, and works again once a connection closes,
  // even when none is left to time out.
  ASSERT_NO_FATAL_FAILURE(StartRouter({"--request_timeout_ms=60000"}));
  aptest::ChildProcess echo;
  StartEcho(&echo, "a", "/api/v1/a");
  ASSERT_NO_FATAL_FAILURE(WaitServed(Url("/api/v1/a")));
  const rlimit lowered = {OpenDescriptors(router_.pid()) + 4, files.rlim_max};
  ASSERT_EQ(0, prlimit(router_.pid(), RLIMIT_NOFILE, &lowered, nullptr));
  {
    std::vector<base::ScopedFD> idle;
    for (int i = 0; i < 8; ++i) {
      idle.push_back(ConnectNonBlocking(ports_[kHttp],
                                        i % 2 ? "127.0.0.10" : "127.0.0.11"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(served_within(std::chrono::seconds(5)));
}

// The node's LAN and guest bridges with a host behind each, every one in a
// network namespace of its own; the guest routes the LAN's subnet through
// the node's guest address, as any guest may. Leaves the thread in the
// node's namespace.
struct BridgedHosts {
  bool Create() {
    node = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!node->entered()) {
      error = node->error();
      return false;
    }
    guest = std::make_unique<aptest::ScopedNetworkNamespace>();
    lan = std::make_unique<aptest::ScopedNetworkNamespace>();
    if (!guest->entered() || !lan->entered() || !node->Enter()) {
      error = "no host namespaces";
      return false;
    }
    const std::vector<std::pair<aptest::ScopedNetworkNamespace*, std::string>>
        lines = {
            {node.get(), "link set lo up"},
            {node.get(), "link add l-port type veth peer name l-host"},
            {node.get(), "link set l-host netns " + lan->path()},
            {node.get(), "link add g-port type veth peer name g-host"},
            {node.get(), "link set g-host netns " + guest->path()},
            {lan.get(), "link set lo up"},
            {lan.get(), "addr add 192.168.86.23/24 dev l-host"},
            {lan.get(), "addr add fd00:86::23/64 dev l-host nodad"},
            {lan.get(), "link set l-host up"},
            {lan.get(), "route add default via 192.168.86.1"},
            {guest.get(), "link set lo up"},
            {guest.get(), "addr add 192.168.87.50/24 dev g-host"},
            {guest.get(), "addr add fd00:87::50/64 dev g-host nodad"},
            {guest.get(), "link set g-host up"},
            {guest.get(), "route add 192.168.86.0/24 via 192.168.87.1"},
            {guest.get(), "-6 route add fd00:86::/64 via fd00:87::1"},
        };
    for (const auto& [where, line] : lines) {
      if (!where->IpLine(line)) {
        error = "ip " + line + " failed";
        return false;
      }
    }
    return AddBridge("br-lan", "192.168.86.1", "fd00:86::1", "l-port") &&
           AddBridge("br-guest", "192.168.87.1", "fd00:87::1", "g-port");
  }

  bool AddBridge(const std::string& name, const std::string& address,
                 const std::string& address6, const std::string& port) {
    for (const std::string& line :
         {"link add " + name + " type bridge",
          "addr add " + address + "/24 dev " + name,
          "addr add " + address6 + "/64 dev " + name + " nodad",
          "link set " + name + " up", "link set " + port + " master " + name,
          "link set " + port + " up"}) {
      if (!node->IpLine(line)) {
        error = "ip " + line + " failed";
        return false;
      }
    }
    return true;
  }

  // Fetches |url| from |host| (nullptr: the node itself).
  HttpResult FetchFrom(aptest::ScopedNetworkNamespace* host,
                       const std::string& url) {
    HttpOptions options;
    options.timeout_seconds = 10;
    HttpResult result;
    if (!(host ? host : node.get())->Enter()) return result;
    result = Fetch(url, options);
    node->Enter();
    return result;
  }

  std::unique_ptr<aptest::ScopedNetworkNamespace> node;
  std::unique_ptr<aptest::ScopedNetworkNamespace> guest;
  std::unique_ptr<aptest::ScopedNetworkNamespace> lan;
  std::string error;
};

// A listener serves the bridge it belongs to and the node itself; a guest
// that routes to the LAN's address through the node, and a LAN host at the
// guest listener, have their connections reset at once, whether the
// listener is bound to its bridge's address or to every address. A bridge
// made again after the start (a new interface index) is still its own.
TEST_F(WebRouterTest, EachListenerServesOnlyItsOwnBridgeAndTheNode) {
  BridgedHosts hosts;
  if (!hosts.Create()) AP_SKIP_WITHOUT_PRIVILEGE(hosts.error);
  aptest::ScopedNetworkNamespace* const kNode = nullptr;
  aptest::ScopedNetworkNamespace* const lan = hosts.lan.get();
  aptest::ScopedNetworkNamespace* const guest = hosts.guest.get();
  struct Case {
    aptest::ScopedNetworkNamespace* from;
    const char* protocol_handler;
    // Empty: the listener's own address.
    std::string address;
    bool served;
  };
  const struct {
    const char* http;
    std::vector<Case> cases;
  } setups[] = {
      {"--http=192.168.86.1:0",
       {
           {lan, kHttp, "", true},
           {guest, kHttp, "", false},
           {guest, kHttpGuest, "", true},
           {lan, kHttpGuest, "", false},
           {kNode, kHttp, "", true},
           {kNode, kHttpGuest, "", true},
           {kNode, kHttpStationMode, "", true},
       }},
      {"--http=0.0.0.0:0",
       {
           {lan, kHttp, "192.168.86.1", true},
           {lan, kHttp, "192.168.87.1", true},
           {guest, kHttp, "192.168.86.1", false},
           {guest, kHttp, "192.168.87.1", false},
           {guest, kHttpGuest, "", true},
           {kNode, kHttp, "127.0.0.1", true},
           {kNode, kHttp, "192.168.86.1", true},
       }},
      {"--http=[fd00:86::1]:0",
       {
           {lan, kHttp, "", true},
           {guest, kHttp, "", false},
           {kNode, kHttp, "", true},
       }},
  };
  for (const auto& setup : setups) {
    SCOPED_TRACE(setup.http);
    ASSERT_NO_FATAL_FAILURE(
        StartRouter({setup.http, "--http_guest=192.168.87.1:0",
                     "--http_station_mode=127.0.0.1:0"}));
    aptest::ChildProcess echo[3];
    StartEcho(&echo[0], "a", "/api/v1/a");
    StartEcho(&echo[1], "g", "/api/v1/a", kHttpGuest);
    StartEcho(&echo[2], "s", "/api/v1/a", kHttpStationMode);
    for (const char* handler : {kHttp, kHttpGuest, kHttpStationMode}) {
      ASSERT_NO_FATAL_FAILURE(WaitServed(Url("/api/v1/a", handler)));
    }
    for (const Case& c : setup.cases) {
      const std::string url = Url("/api/v1/a", c.protocol_handler, c.address);
      SCOPED_TRACE(url + (c.from == lan     ? " from the LAN"
                          : c.from == guest ? " from a guest"
                                            : " from the node"));
      HttpResult result = hosts.FetchFrom(c.from, url);
      if (c.served) {
        EXPECT_EQ(200, result.status);
      } else {
        EXPECT_EQ(0, result.status);
        // Reset, not left to time out.
        EXPECT_NE(CURLE_OPERATION_TIMEDOUT, result.code);
        EXPECT_NE(CURLE_OK, result.code);
      }
    }
    router_.Terminate();
  }

  // br-guest again, under a new interface index.
  ASSERT_NO_FATAL_FAILURE(
      StartRouter({"--http=192.168.86.1:0", "--http_guest=192.168.87.1:0"}));
  aptest::ChildProcess echo[2];
  StartEcho(&echo[0], "a", "/api/v1/a");
  StartEcho(&echo[1], "g", "/api/v1/a", kHttpGuest);
  ASSERT_NO_FATAL_FAILURE(WaitServed(Url("/api/v1/a", kHttpGuest)));
  ASSERT_TRUE(hosts.node->IpLine("link del br-guest"));
  ASSERT_TRUE(
      hosts.AddBridge("br-guest", "192.168.87.1", "fd00:87::1", "g-port"));
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (hosts.FetchFrom(guest, Url("/api/v1/a", kHttpGuest)).status != 200) {
    ASSERT_LT(Clock::now(), deadline) << "the new br-guest is not served";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(0, hosts.FetchFrom(guest, Url("/api/v1/a")).status);
  EXPECT_EQ(200, hosts.FetchFrom(lan, Url("/api/v1/a")).status);
}

TEST(ListenAddressTest, ParsesAddressAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"[::1]:80", true, "::1", 80},
      {"::1:80", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"localhost:80", false, "", 0},
      {"127.0.0.1:", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string address;
    uint16_t port = 1;
    EXPECT_EQ(c.ok, ParseListenAddress(c.text, &address, &port));
    if (!c.ok) continue;
    EXPECT_EQ(c.address, address);
    EXPECT_EQ(c.port, port);
  }
}

}  // namespace
}  // namespace webserv
