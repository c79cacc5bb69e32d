#ifndef TESTING_FAKES_FAKE_MESH_CHILD_H_
#define TESTING_FAKES_FAKE_MESH_CHILD_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace aptest {

// A node of the mesh as its root's diagnostics daemon asks it, on the local
// API: GET /api/v1/status answers the group role, GET
// /api/v1/diagnostic-report the report as scripted, including the hostile
// answers of a LAN host that only poses as a child. It serves from threads
// of its own on one IPv4 address and port (the root asks port 80 of every
// lease holder: tests give each child a loopback address of its own in a
// network namespace of theirs, or one port for all). Each answer closes
// its connection.
class FakeMeshChild {
 public:
  enum class Report {
    // |body| with its length.
    kBody,
    // |flood_bytes| bytes, announced with their length and never held.
    kFlood,
    // The same without a length: the body ends with the connection.
    kUnannouncedFlood,
    // The whole answer, one byte a second, for as long as the root reads.
    kTrickle,
  };

  struct Script {
    std::string role = "leaf";
    Report report = Report::kBody;
    std::string body;
    size_t flood_bytes = 0;
    // The report is answered this long after it was asked for, as a node
    // builds its own first, or as soon as Release() is called.
    std::chrono::milliseconds delay{0};
  };

  FakeMeshChild();
  ~FakeMeshChild();
  FakeMeshChild(const FakeMeshChild&) = delete;
  FakeMeshChild& operator=(const FakeMeshChild&) = delete;

  // Applies to the requests that arrive afterwards.
  void SetScript(const Script& script);
  // Ends the delay of every report answer, now and later.
  void Release();
  // Listens on |ipv4_address| (host order) and |port| (0: one of the
  // system's choice). False when that fails.
  bool Start(uint32_t ipv4_address, uint16_t port = 0);
  // Closes every connection and joins the threads.
  void Stop();

  uint16_t port() const { return port_; }
  // Report requests received so far.
  size_t report_requests() const { return report_requests_; }
  // Report answers that are still being sent or waiting for their delay,
  // or whose last byte the root has not yet taken: it has not hung up.
  size_t reports_in_progress() const { return reports_in_progress_; }
  // Bytes of report answers sent, heads included.
  size_t report_bytes_sent() const { return report_bytes_sent_; }
  // Waits (really) until |count| report requests have arrived.
  bool WaitForReportRequests(size_t count, std::chrono::milliseconds timeout);

 private:
  void AcceptLoop();
  void Serve(int connection);
  // False when the root hung up first.
  bool AnswerReport(int connection, const Script& script);
  bool Send(int connection, const std::string& data, bool report);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool released_ = false;
  Script script_;
  std::vector<std::thread> threads_;
  std::vector<int> connections_;
  std::atomic<size_t> report_requests_{0};
  std::atomic<size_t> reports_in_progress_{0};
  std::atomic<size_t> report_bytes_sent_{0};
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_MESH_CHILD_H_
