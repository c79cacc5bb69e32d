#include "ap-daemons/triager/report_fetcher.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "ap-daemons/common/xsrf_aware_http_transport.h"
#include "platform/base/logging.h"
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

struct ReportFetcher::FetchState {
  uint64_t id = 0;
  std::set<std::string> hosts;
  ReportMap reports;
  std::map<std::string, stavro::ErrorPtr> errors;
  std::set<std::string> status_done;
  // The one request each host has in flight, which the deadline ends.
  std::map<std::string,
           std::pair<stavro::http::Transport*, stavro::http::RequestID>>
      in_flight;
  // What the children's reports delivered hold of the budget.
  size_t reports_size = 0;
  base::OneShotTimer deadline;
  GenerateCallback generate;
  DoneCallback done;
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
      budget_(
          std::make_shared<stavro::http::ResponseBodyBudget>(max_total_size)) {}

ReportFetcher::~ReportFetcher() {
  for (const auto& [id, state] : fetches_) {
    for (const auto& [host, request] : state->in_flight) {
      request.first->CancelRequest(request.second);
    }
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

void ReportFetcher::FetchReports(const std::set<std::string>& hosts,
                                 GenerateCallback generate, DoneCallback done) {
  if (hosts.empty()) {
    generate();
    ReportMap reports;
    done(&reports, ErrorMap(), HeldReportBytes());
    return;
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
  for (const std::string& host : hosts) {
    LOG(INFO) << "Starting fetch for " << host;
    Send(state, host, Url(host, kStatusPath), false);
  }
}

void ReportFetcher::Send(FetchState* state, const std::string& host,
                         const std::string& url, bool report) {
  stavro::http::Transport* transport =
      report ? report_transport_.get() : status_transport_.get();
  stavro::http::Request request(url, stavro::http::request_type::kGet,
                                report ? report_transport_ : status_transport_);
  if (report) {
    request.SetMaxResponseBodySize(max_report_size_);
    request.SetResponseBodyBudget(budget_);
  } else {
    request.SetMaxResponseBodySize(kMaxStatusSize);
  }
  // Takes the host's request off the deadline's list: the callback that
  // runs ends it.
  auto landed = [this, fetch = state->id, host]() -> FetchState* {
    FetchState* state = Find(fetch);
    if (state) state->in_flight.erase(host);
    return state;
  };
  const stavro::http::RequestID id = request.Send(
      [weak = weak_factory_.GetWeakPtr(), landed, host, report](
          stavro::http::RequestID,
          std::unique_ptr<stavro::http::Response> response) {
        if (!weak) return;
        FetchState* state = landed();
        if (!state) {
          if (report) weak->budget_->GiveBack(response->GetData().size());
          return;
        }
        if (report) {
          weak->OnReportReceived(host, state, std::move(response));
        } else {
          weak->OnStatusReceived(host, state, std::move(response));
        }
      },
      [weak = weak_factory_.GetWeakPtr(), landed, host, report,
       max_total_size = max_total_size_](stavro::http::RequestID,
                                         const stavro::Error* error) {
        if (!weak) return;
        FetchState* state = landed();
        if (!state) return;
        if (report &&
            error->HasError(stavro::http::errors::kDomain,
                            stavro::http::errors::kResponseBudgetExceeded)) {
          weak->RecordFailure(host, state, TotalExceeded(max_total_size));
          return;
        }
        weak->RecordFailure(host, state, error->Clone());
      });
  // The callbacks never run inside Send.
  state->in_flight[host] = {transport, id};
}

void ReportFetcher::OnStatusReceived(
    const std::string& host, FetchState* state,
    std::unique_ptr<stavro::http::Response> response) {
  if (response->GetStatusCode() != stavro::http::status_code::kOk) {
    RecordFailure(host, state,
                  UnexpectedResponseCode(response->GetStatusCode()));
    return;
  }
  const nlohmann::json status = stavro::ParseJson(response->GetData());
  const nlohmann::json::json_pointer role_pointer("/system/groupRole");
  if (!status.is_object() || !status.contains(role_pointer) ||
      !status.at(role_pointer).is_string()) {
    RecordFailure(host, state,
                  stavro::Error::Create(kErrorDomain, kGenericError,
                                        "Failed to parse response"));
    return;
  }
  if (status.at(role_pointer).get<std::string>() == "none") {
    RecordFailure(host, state,
                  stavro::Error::Create(kErrorDomain, kGenericError,
                                        "Host not in our group"));
    return;
  }
  Send(state, host, Url(host, kReportPath), true);
  // Our own report may be built now, while the downloads go on.
  MarkStatusDone(host, state);
}

void ReportFetcher::OnReportReceived(
    const std::string& host, FetchState* state,
    std::unique_ptr<stavro::http::Response> response) {
  // The transport counted the body against the budget as it arrived, to
  // both limits: it stays counted for as long as it is held.
  std::string body = response->ExtractDataAsString();
  if (response->GetStatusCode() != stavro::http::status_code::kOk) {
    budget_->GiveBack(body.size());
    RecordFailure(host, state,
                  UnexpectedResponseCode(response->GetStatusCode()));
    return;
  }
  if (body.size() > max_report_size_ ||
      body.size() > max_total_size_ - state->reports_size) {
    budget_->GiveBack(body.size());
    RecordFailure(host, state, TotalExceeded(max_total_size_));
    return;
  }
  state->reports_size += body.size();
  state->reports[host] = std::move(body);
  FinishIfComplete(state);
}

void ReportFetcher::OnDeadline(uint64_t fetch) {
  FetchState* state = Find(fetch);
  if (!state) return;
  for (const auto& [host, request] : state->in_flight) {
    request.first->CancelRequest(request.second);
  }
  state->in_flight.clear();
  for (const std::string& host : state->hosts) {
    if (state->reports.count(host) || state->errors.count(host)) continue;
    state->errors[host] = stavro::Error::Create(
        stavro::http::errors::kTransferDomain, stavro::http::errors::kTimedOut,
        base::StringPrintf("No answer within %lld ms of the report's start",
                           static_cast<long long>(deadline_.InMilliseconds())));
  }
  // Our own report, if a status query held it up, then the answer.
  for (const std::string& host : state->hosts) MarkStatusDone(host, state);
  FinishIfComplete(state);
}

void ReportFetcher::RecordFailure(const std::string& host, FetchState* state,
                                  stavro::ErrorPtr error) {
  MarkStatusDone(host, state);
  state->errors[host] = std::move(error);
  FinishIfComplete(state);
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
  owned->done(&owned->reports, errors,
              HeldReportBytes(budget_, owned->reports_size));
}

}  // namespace ap
}  // namespace quorvane
