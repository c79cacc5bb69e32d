#include "ap-daemons/triager/report_fetcher.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "ap-daemons/common/xsrf_aware_http_transport.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/base/timer.h"
#include "platform/stavro/http/http_request.h"
#include "platform/stavro/json_reader.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kErrorDomain[] = "ap";
constexpr char kServiceUnavailable[] = "service_unavailable";
constexpr char kGenericError[] = "generic_error";
constexpr char kStatusPath[] = "/api/v1/status?type=system";
constexpr char kReportPath[] = "/api/v1/diagnostic-report";
constexpr int kStatusTimeoutSeconds = 5;
constexpr int kReportTimeoutSeconds = 45;
// A status answer is a few hundred bytes; a child may not make us hold more.
constexpr size_t kMaxStatusSize = 16 * 1024;
// A child is promised a quarter of the largest report it may send (1 MiB),
// many times the size of a real node's report, or less when a fetch asks
// so many that their floors would take more than half the total: the rest
// stays free for reports larger than their floor.
constexpr size_t kFloorsPerReport = 4;

stavro::ErrorPtr TotalExceeded(size_t max_total_size) {
  return stavro::Error::Create(
      kErrorDomain, kGenericError,
      base::StringPrintf("Child reports exceed %zu bytes in total",
                         max_total_size));
}

stavro::ErrorPtr UnexpectedResponseCode(int code) {
  return stavro::Error::Create(
      kErrorDomain, kServiceUnavailable,
      base::StringPrintf("Unexpected response code: %d", code));
}

}  // namespace

// The children's total, shared out so that those who answer first with
// large reports cannot crowd out the others: every child a fetch asks is
// promised a floor of its own from the start, and the rest goes to those
// that need more, as their bytes arrive. What is taken and what is
// promised together never pass the total.
class ReportFetcher::Room {
 public:
  explicit Room(size_t total) : total_(total) {}

  // Up to |bytes| for one child, of what is neither taken nor promised.
  size_t Promise(size_t bytes) {
    const size_t promised = std::min(bytes, total_ - taken_ - promised_);
    promised_ += promised;
    return promised;
  }
  void Unpromise(size_t bytes) { promised_ -= std::min(bytes, promised_); }
  // |bytes| more, the first |from_promise| of them out of the taker's own
  // promise.
  bool Fits(size_t bytes, size_t from_promise) const {
    return bytes - from_promise <= total_ - taken_ - promised_;
  }
  bool Take(size_t bytes, size_t from_promise) {
    if (!Fits(bytes, from_promise)) return false;
    promised_ -= from_promise;
    taken_ += bytes;
    return true;
  }
  void GiveBack(size_t bytes) { taken_ -= std::min(bytes, taken_); }

 private:
  const size_t total_;
  size_t taken_ = 0;
  size_t promised_ = 0;
};

namespace {

// One report download's share of the room: its child's promise first, then
// what is free. What it did not use of the promise goes back with it.
class ChildRoom : public stavro::http::ResponseBodyBudget {
 public:
  ChildRoom(std::shared_ptr<ReportFetcher::Room> room, size_t promise)
      : ResponseBodyBudget(0), room_(std::move(room)), promise_(promise) {}
  ~ChildRoom() override { room_->Unpromise(promise_); }

  bool Take(size_t bytes) override {
    const size_t from_promise = std::min(bytes, promise_);
    if (!room_->Take(bytes, from_promise)) return false;
    promise_ -= from_promise;
    return true;
  }
  bool Fits(size_t bytes) const override {
    return room_->Fits(bytes, std::min(bytes, promise_));
  }
  void GiveBack(size_t bytes) override { room_->GiveBack(bytes); }

 private:
  const std::shared_ptr<ReportFetcher::Room> room_;
  size_t promise_;
};

// The bytes of a child's report, counted against the total until the last
// report that sends it lets go.
struct CountedReport {
  CountedReport(std::string body, std::shared_ptr<ReportFetcher::Room> room)
      : body(std::move(body)), room(std::move(room)) {}
  ~CountedReport() { room->GiveBack(body.size()); }
  const std::string body;
  const std::shared_ptr<ReportFetcher::Room> room;
};

}  // namespace

struct ReportFetcher::FetchState {
  uint64_t id = 0;
  std::set<std::string> hosts;
  ReportMap reports;
  std::map<std::string, stavro::ErrorPtr> errors;
  std::set<std::string> status_done;
  base::OneShotTimer deadline;
  GenerateCallback generate;
  DoneCallback done;
};

struct ReportFetcher::Child {
  // The fetches waiting for the request in flight; none when there is none.
  std::set<uint64_t> waiting;
  // That request, which ends when the last fetch waiting goes.
  stavro::http::Transport* transport = nullptr;
  stavro::http::RequestID request = 0;
  // Tells the request's callbacks from those of one that ended.
  uint64_t attempt = 0;
  bool status_done = false;
  // Of the room, what is kept for this child's report until its download
  // starts, which takes it along.
  size_t promise = 0;
  // What the last request delivered, and when, while a report holds it.
  std::weak_ptr<const std::string> report;
  base::TimeTicks delivered;
};

std::shared_ptr<stavro::http::Transport> CreateXsrfAwareTransport(
    int timeout_seconds) {
  std::shared_ptr<stavro::http::Transport> transport =
      XsrfAwareHttpTransport::CreateDefault();
  transport->SetDefaultTimeout(base::TimeDelta::Seconds(timeout_seconds));
  return transport;
}

ReportFetcher::ReportFetcher()
    : ReportFetcher(CreateXsrfAwareTransport(kStatusTimeoutSeconds),
                    CreateXsrfAwareTransport(kReportTimeoutSeconds)) {}

ReportFetcher::ReportFetcher(
    std::shared_ptr<stavro::http::Transport> status_transport,
    std::shared_ptr<stavro::http::Transport> report_transport, uint16_t port,
    size_t max_report_size, size_t max_total_size, base::TimeDelta deadline)
    : status_transport_(std::move(status_transport)),
      report_transport_(std::move(report_transport)),
      port_(port),
      max_report_size_(max_report_size),
      max_total_size_(max_total_size),
      deadline_(deadline),
      room_(std::make_shared<Room>(max_total_size)) {}

ReportFetcher::~ReportFetcher() {
  for (const auto& [host, child] : children_) {
    if (child.transport) child.transport->CancelRequest(child.request);
  }
}

std::string ReportFetcher::Url(const std::string& host,
                               const std::string& path) const {
  return port_ == 0 ? "http://" + host + path
                    : base::StringPrintf("http://%s:%u%s", host.c_str(), port_,
                                         path.c_str());
}

ReportFetcher::FetchState* ReportFetcher::Find(uint64_t fetch) {
  auto it = fetches_.find(fetch);
  return it == fetches_.end() ? nullptr : it->second.get();
}

ReportFetcher::Child* ReportFetcher::FindChild(const std::string& host,
                                               uint64_t attempt) {
  auto it = children_.find(host);
  if (it == children_.end() || it->second.attempt != attempt ||
      it->second.waiting.empty()) {
    return nullptr;
  }
  return &it->second;
}

void ReportFetcher::FetchReports(const std::set<std::string>& hosts,
                                 GenerateCallback generate, DoneCallback done) {
  // Children no fetch asks and no report holds are forgotten.
  for (auto it = children_.begin(); it != children_.end();) {
    if (it->second.waiting.empty() && it->second.report.expired()) {
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
  // Kept until every host is accounted for. The callbacks find it by its
  // id: one that comes after the fetch ended finds nothing.
  auto owned = std::make_unique<FetchState>();
  FetchState* state = owned.get();
  state->id = next_fetch_++;
  fetches_[state->id] = std::move(owned);
  state->hosts = hosts;
  state->generate = std::move(generate);
  state->done = std::move(done);
  state->deadline.Start(deadline_,
                        [weak = weak_factory_.GetWeakPtr(), fetch = state->id] {
                          if (weak) weak->OnDeadline(fetch);
                        });
  const base::TimeTicks now = base::MessageLoop::current()->NowTicks();
  // Every child asked anew is promised an equal floor of the room: hosts
  // that answer first with reports of the largest size leave the others
  // that much, whenever their reports come.
  size_t asked = 0;
  for (const std::string& host : hosts) {
    auto it = children_.find(host);
    asked += it == children_.end() || it->second.waiting.empty();
  }
  const size_t floor = asked ? std::min(max_report_size_ / kFloorsPerReport,
                                        max_total_size_ / 2 / asked)
                             : 0;
  for (const std::string& host : hosts) {
    Child& child = children_[host];
    if (!child.waiting.empty()) {
      child.waiting.insert(state->id);
      if (child.status_done) state->status_done.insert(host);
      continue;
    }
    ChildReport held = child.report.lock();
    if (held && now - child.delivered <= kChildReportReuse) {
      state->reports[host] = std::move(held);
      state->status_done.insert(host);
      continue;
    }
    LOG(INFO) << "Starting fetch for " << host;
    child.waiting.insert(state->id);
    child.status_done = false;
    child.promise = room_->Promise(floor);
    Send(host, Url(host, kStatusPath), false);
  }
  // Every status may be known already, and every report too.
  if (state->status_done.size() == hosts.size()) state->generate();
  FinishIfComplete(state);
}

void ReportFetcher::Send(const std::string& host, const std::string& url,
                         bool report) {
  Child& child = children_[host];
  stavro::http::Transport* transport =
      report ? report_transport_.get() : status_transport_.get();
  stavro::http::Request request(url, stavro::http::request_type::kGet,
                                report ? report_transport_ : status_transport_);
  if (report) {
    request.SetMaxResponseBodySize(max_report_size_);
    request.SetResponseBodyBudget(
        std::make_shared<ChildRoom>(room_, child.promise));
    child.promise = 0;
  } else {
    request.SetMaxResponseBodySize(kMaxStatusSize);
  }
  const uint64_t attempt = next_attempt_++;
  // Takes the request off the child: the callback that runs ends it.
  auto landed = [this, host, attempt]() -> Child* {
    Child* child = FindChild(host, attempt);
    if (child) child->transport = nullptr;
    return child;
  };
  const stavro::http::RequestID id = request.Send(
      [weak = weak_factory_.GetWeakPtr(), landed, host, report](
          stavro::http::RequestID,
          std::unique_ptr<stavro::http::Response> response) {
        if (!weak) return;
        if (!landed()) {
          if (report) weak->room_->GiveBack(response->GetData().size());
          return;
        }
        if (report) {
          weak->OnReportReceived(host, std::move(response));
        } else {
          weak->OnStatusReceived(host, std::move(response));
        }
      },
      [weak = weak_factory_.GetWeakPtr(), landed, host, report,
       max_total_size = max_total_size_](stavro::http::RequestID,
                                         const stavro::Error* error) {
        if (!weak || !landed()) return;
        if (report &&
            error->HasError(stavro::http::errors::kDomain,
                            stavro::http::errors::kResponseBudgetExceeded)) {
          weak->ChildFailed(host, TotalExceeded(max_total_size));
          return;
        }
        weak->ChildConcluded(host, nullptr, error);
      });
  // The callbacks never run inside Send.
  child.transport = transport;
  child.request = id;
  child.attempt = attempt;
}

void ReportFetcher::OnStatusReceived(
    const std::string& host, std::unique_ptr<stavro::http::Response> response) {
  if (response->GetStatusCode() != stavro::http::status_code::kOk) {
    ChildFailed(host, UnexpectedResponseCode(response->GetStatusCode()));
    return;
  }
  const nlohmann::json status = stavro::ParseJson(response->GetData());
  const nlohmann::json::json_pointer role_pointer("/system/groupRole");
  if (!status.is_object() || !status.contains(role_pointer) ||
      !status.at(role_pointer).is_string()) {
    ChildFailed(host, stavro::Error::Create(kErrorDomain, kGenericError,
                                            "Failed to parse response"));
    return;
  }
  if (status.at(role_pointer).get<std::string>() == "none") {
    ChildFailed(host, stavro::Error::Create(kErrorDomain, kGenericError,
                                            "Host not in our group"));
    return;
  }
  Send(host, Url(host, kReportPath), true);
  // Our own report may be built now, while the downloads go on.
  ChildStatusDone(host);
}

void ReportFetcher::OnReportReceived(
    const std::string& host, std::unique_ptr<stavro::http::Response> response) {
  // The transport counted the body against the budget as it arrived, to
  // both limits: it stays counted for as long as it is held.
  std::string body = response->ExtractDataAsString();
  if (response->GetStatusCode() != stavro::http::status_code::kOk) {
    room_->GiveBack(body.size());
    ChildFailed(host, UnexpectedResponseCode(response->GetStatusCode()));
    return;
  }
  if (body.size() > max_report_size_) {
    room_->GiveBack(body.size());
    ChildFailed(host, TotalExceeded(max_total_size_));
    return;
  }
  auto counted = std::make_shared<const CountedReport>(std::move(body), room_);
  // Shares the counted report's life: the bytes go back with the last
  // holder.
  const ChildReport report(counted, &counted->body);
  Child& child = children_[host];
  child.report = report;
  child.delivered = base::MessageLoop::current()->NowTicks();
  ChildConcluded(host, report, nullptr);
}

void ReportFetcher::OnDeadline(uint64_t fetch) {
  FetchState* state = Find(fetch);
  if (!state) return;
  for (const std::string& host : state->hosts) {
    if (state->reports.count(host) || state->errors.count(host)) continue;
    state->errors[host] = stavro::Error::Create(
        stavro::http::errors::kTransferDomain, stavro::http::errors::kTimedOut,
        base::StringPrintf("No answer within %lld ms of the report's start",
                           static_cast<long long>(deadline_.InMilliseconds())));
    LeaveChild(host, fetch);
  }
  // Our own report, if a status query held it up, then the answer.
  for (const std::string& host : state->hosts) MarkStatusDone(host, state);
  FinishIfComplete(state);
}

void ReportFetcher::LeaveChild(const std::string& host, uint64_t fetch) {
  auto it = children_.find(host);
  if (it == children_.end()) return;
  Child& child = it->second;
  child.waiting.erase(fetch);
  if (!child.waiting.empty()) return;
  if (child.transport) child.transport->CancelRequest(child.request);
  child.transport = nullptr;
  child.status_done = false;
  room_->Unpromise(child.promise);
  child.promise = 0;
}

void ReportFetcher::ChildStatusDone(const std::string& host) {
  Child& child = children_[host];
  child.status_done = true;
  // A copy: our own report may be made inside.
  const std::set<uint64_t> waiting = child.waiting;
  for (uint64_t fetch : waiting) {
    if (FetchState* state = Find(fetch)) MarkStatusDone(host, state);
  }
}

void ReportFetcher::ChildFailed(const std::string& host,
                                stavro::ErrorPtr error) {
  ChildConcluded(host, nullptr, error.get());
}

void ReportFetcher::ChildConcluded(const std::string& host,
                                   const ChildReport& report,
                                   const stavro::Error* error) {
  Child& child = children_[host];
  std::set<uint64_t> waiting;
  waiting.swap(child.waiting);
  child.transport = nullptr;
  child.status_done = false;
  room_->Unpromise(child.promise);
  child.promise = 0;
  // The child is not touched again: a fetch that ends here may start
  // another.
  for (uint64_t fetch : waiting) {
    FetchState* state = Find(fetch);
    if (!state) continue;
    MarkStatusDone(host, state);
    if (report) {
      state->reports[host] = report;
    } else {
      state->errors[host] = error->Clone();
    }
    FinishIfComplete(state);
  }
}

void ReportFetcher::MarkStatusDone(const std::string& host, FetchState* state) {
  if (!state->status_done.insert(host).second) return;
  if (state->status_done.size() == state->hosts.size()) state->generate();
}

void ReportFetcher::FinishIfComplete(FetchState* state) {
  if (state->errors.size() + state->reports.size() < state->hosts.size()) {
    return;
  }
  auto it = fetches_.find(state->id);
  std::unique_ptr<FetchState> owned = std::move(it->second);
  fetches_.erase(it);
  owned->deadline.Stop();
  ErrorMap errors;
  for (const auto& [host, error] : owned->errors) errors[host] = error.get();
  owned->done(owned->reports, errors);
}

}  // namespace ap
}  // namespace quorvane
