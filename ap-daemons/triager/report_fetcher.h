// Collects the diagnostic reports of the mesh children: asks every DHCP
// client whether it is a node of this group (the local API's system status)
// and downloads each node's own report, all at once, without retries.

#ifndef AP_DAEMONS_TRIAGER_REPORT_FETCHER_H_
#define AP_DAEMONS_TRIAGER_REPORT_FETCHER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"
#include "platform/stavro/error.h"
#include "platform/stavro/http/http_transport.h"

namespace quorvane {
namespace ap {

// The most one child's report body may hold, and all that the daemon
// holds at once: those being fetched and those of the reports being read,
// however many and however slowly. A node's own report is tens of
// kilobytes; LAN hosts that pose as children and answer with large bodies
// cost us no more than this, and leave every other child a floor of the
// total that they cannot take.
constexpr size_t kMaxChildReportSize = 4 * 1024 * 1024;
constexpr size_t kMaxChildReportsTotalSize = 16 * 1024 * 1024;

// A child's report, as every report that sends it shares it: it counts
// against the total once, however many readers hold it, until the last of
// them lets go.
using ChildReport = std::shared_ptr<const std::string>;

// A report asked for while an earlier one still holds a child's report
// sends that one rather than fetching it again, if it is this recent: no
// older than the time a report takes to collect anyway (its deadline and
// the D-Bus caller's wait), so nothing reads as current what the child said
// minutes ago, and a crowd of readers costs one download per child and
// half-minute at most.
constexpr base::TimeDelta kChildReportReuse = base::TimeDelta::Seconds(30);

// Every child has this long from the start of a fetch. Our own report and
// the answer to GetReport follow: together they stay well within the 25 s
// a D-Bus caller waits by default.
constexpr base::TimeDelta kChildReportsDeadline = base::TimeDelta::Seconds(15);

// A transport that sends X-XSRF-Protection: 1 with every request and gives
// up after |timeout_seconds|.
std::shared_ptr<stavro::http::Transport> CreateXsrfAwareTransport(
    int timeout_seconds);

class ReportFetcher {
 public:
  // How the children's total is shared out (report_fetcher.cc).
  class Room;

  using ReportMap = std::map<std::string, ChildReport>;
  // Valid only while the done callback runs.
  using ErrorMap = std::map<std::string, const stavro::Error*>;
  using GenerateCallback = std::function<void()>;
  using DoneCallback =
      std::function<void(const ReportMap& reports, const ErrorMap& errors)>;

  // Status queries time out after 5 s, report downloads after 45 s, and
  // whatever is still pending at the deadline ends there.
  ReportFetcher();
  // |port| 0 is HTTP's own; tests give another port, smaller limits and a
  // shorter deadline.
  ReportFetcher(std::shared_ptr<stavro::http::Transport> status_transport,
                std::shared_ptr<stavro::http::Transport> report_transport,
                uint16_t port = 0, size_t max_report_size = kMaxChildReportSize,
                size_t max_total_size = kMaxChildReportsTotalSize,
                base::TimeDelta deadline = kChildReportsDeadline);
  ReportFetcher(const ReportFetcher&) = delete;
  ReportFetcher& operator=(const ReportFetcher&) = delete;
  // Pending fetches end without their callbacks.
  ~ReportFetcher();

  // Queries every address of |hosts| (dotted IPv4). |generate| runs once,
  // when every status query has concluded and before |done|; |done| runs
  // once, with every address in exactly one of its maps, at the latest at
  // the deadline. A child that an earlier fetch is still asking is not
  // asked twice: this one waits for that answer too, and one whose recent
  // report is still held gets that. With no address left to ask both run
  // before this returns.
  void FetchReports(const std::set<std::string>& hosts,
                    GenerateCallback generate, DoneCallback done);

 private:
  struct FetchState;
  struct Child;

  std::string Url(const std::string& host, const std::string& path) const;
  // Sends |url| for |host|, remembering the request so that the last
  // fetch waiting for it can end it.
  void Send(const std::string& host, const std::string& url, bool report);
  FetchState* Find(uint64_t fetch);
  // The child whose request |attempt| is, while a fetch waits for it.
  Child* FindChild(const std::string& host, uint64_t attempt);
  void OnStatusReceived(const std::string& host,
                        std::unique_ptr<stavro::http::Response> response);
  void OnReportReceived(const std::string& host,
                        std::unique_ptr<stavro::http::Response> response);
  void OnDeadline(uint64_t fetch);
  // Tells every fetch waiting for |host| that its status has concluded.
  void ChildStatusDone(const std::string& host);
  // Ends the child's request with |report|, or with |error| if null.
  void ChildConcluded(const std::string& host, const ChildReport& report,
                      const stavro::Error* error);
  void ChildFailed(const std::string& host, stavro::ErrorPtr error);
  // |fetch| waits no longer; the child's request ends with the last one.
  void LeaveChild(const std::string& host, uint64_t fetch);
  void MarkStatusDone(const std::string& host, FetchState* state);
  void FinishIfComplete(FetchState* state);

  std::shared_ptr<stavro::http::Transport> status_transport_;
  std::shared_ptr<stavro::http::Transport> report_transport_;
  const uint16_t port_;
  const size_t max_report_size_;
  const size_t max_total_size_;
  const base::TimeDelta deadline_;
  // The children's reports of every fetch, in flight and delivered.
  const std::shared_ptr<Room> room_;
  std::map<uint64_t, std::unique_ptr<FetchState>> fetches_;
  uint64_t next_fetch_ = 1;
  // The children being asked, and those whose last report is still held.
  std::map<std::string, Child> children_;
  uint64_t next_attempt_ = 1;

  base::WeakPtrFactory<ReportFetcher> weak_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_TRIAGER_REPORT_FETCHER_H_
