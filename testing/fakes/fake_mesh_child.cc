#include "testing/fakes/fake_mesh_child.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "testing/http_stub/http_stub_server.h"

namespace aptest {

namespace {

constexpr size_t kMaxRequestHead = 16 * 1024;
constexpr char kStatusPath[] = "/api/v1/status";
constexpr char kReportPath[] = "/api/v1/diagnostic-report";
constexpr char kReportHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\n"
    "Content-Encoding: gzip\r\nConnection: close\r\n";
// What a trickling child announces: it never gets there.
constexpr size_t kTrickleLength = 1000 * 1000;

// The request line's path, without the query; empty when unreadable.
std::string ReadRequestPath(int connection) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (request.size() > kMaxRequestHead) return "";
    const ssize_t n = recv(connection, buffer, sizeof(buffer), 0);
    if (n <= 0) return "";
    request.append(buffer, n);
  }
  const size_t start = request.find(' ');
  if (start == std::string::npos) return "";
  const size_t end = request.find_first_of(" ?", start + 1);
  if (end == std::string::npos) return "";
  return request.substr(start + 1, end - start - 1);
}

}  // namespace

FakeMeshChild::FakeMeshChild() = default;

FakeMeshChild::~FakeMeshChild() { Stop(); }

void FakeMeshChild::SetScript(const Script& script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = script;
}

void FakeMeshChild::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

bool FakeMeshChild::Start(uint32_t ipv4_address, uint16_t port) {
  listen_fd_ = aptest::HttpStubServer::Listen(ipv4_address, port, &port_);
  if (listen_fd_ < 0) return false;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void FakeMeshChild::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || listen_fd_ < 0) return;
    stopping_ = true;
    // Wakes accept() and every connection's recv(), send() or poll().
    shutdown(listen_fd_, SHUT_RDWR);
    for (int connection : connections_) shutdown(connection, SHUT_RDWR);
  }
  changed_.notify_all();
  accept_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
  close(listen_fd_);
  listen_fd_ = -1;
}

bool FakeMeshChild::WaitForReportRequests(size_t count,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline,
                             [&] { return report_requests_ >= count; });
}

void FakeMeshChild::AcceptLoop() {
  for (;;) {
    const int connection = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection < 0 || stopping_) {
      if (connection >= 0) close(connection);
      if (stopping_) return;
      continue;
    }
    connections_.push_back(connection);
    threads_.emplace_back([this, connection] { Serve(connection); });
  }
}

void FakeMeshChild::Serve(int connection) {
  const std::string path = ReadRequestPath(connection);
  Script script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script = script_;
  }
  if (path == kStatusPath) {
    const std::string body =
        R"({"system": {"groupRole": ")" + script.role + R"("}})";
    Send(connection,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
         "Connection: close\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body,
         false);
  } else if (path == kReportPath) {
    ++reports_in_progress_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++report_requests_;
    }
    changed_.notify_all();
    bool answer = true;
    if (script.delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, script.delay,
                        [&] { return released_ || stopping_; });
      answer = !stopping_;
    }
    if (answer && AnswerReport(connection, script)) {
      // Done once the root has read it all and hung up (or at Stop()).
      pollfd ready = {connection, POLLRDHUP, 0};
      poll(&ready, 1, -1);
    }
    --reports_in_progress_;
  } else {
    Send(connection,
         "HTTP/1.1 404 Not Found\r\nConnection: close\r\n"
         "Content-Length: 0\r\n\r\n",
         false);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(
      std::find(connections_.begin(), connections_.end(), connection));
  close(connection);
}

bool FakeMeshChild::AnswerReport(int connection, const Script& script) {
  switch (script.report) {
    case Report::kBody:
      return Send(connection,
                  std::string(kReportHead) +
                      "Content-Length: " + std::to_string(script.body.size()) +
                      "\r\n\r\n" + script.body,
                  true);
    case Report::kFlood:
    case Report::kUnannouncedFlood: {
      std::string head = kReportHead;
      if (script.report == Report::kFlood) {
        head +=
            "Content-Length: " + std::to_string(script.flood_bytes) + "\r\n";
      }
      if (!Send(connection, head + "\r\n", true)) return false;
      const std::string chunk(64 * 1024, 'f');
      for (size_t sent = 0; sent < script.flood_bytes;) {
        const size_t size = std::min(chunk.size(), script.flood_bytes - sent);
        if (!Send(connection, chunk.substr(0, size), true)) return false;
        sent += size;
      }
      return true;
    }
    case Report::kTrickle: {
      const std::string answer = std::string(kReportHead) + "Content-Length: " +
                                 std::to_string(kTrickleLength) + "\r\n\r\n" +
                                 std::string(kTrickleLength, 't');
      for (char byte : answer) {
        if (!Send(connection, std::string(1, byte), true)) return false;
        // The root sends nothing more: the socket turns readable when it
        // hangs up.
        pollfd ready = {connection, POLLIN | POLLRDHUP, 0};
        if (poll(&ready, 1, 1000) != 0) return false;
      }
      return true;
    }
  }
  return false;
}

bool FakeMeshChild::Send(int connection, const std::string& data, bool report) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        send(connection, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += n;
    if (report) report_bytes_sent_ += n;
  }
  return true;
}

}  // namespace aptest
