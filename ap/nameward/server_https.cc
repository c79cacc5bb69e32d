#include "ap/dns/https.h"
#include "ap/nameward/server_loop.h"
#include "ap/syslog/log.h"
#include "ap/vix/context.h"

namespace quorvane {
namespace ap {
namespace nameward {

void Server::Loop::Submit(Job job) {
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    jobs_.push_back(std::move(job));
    if (idle_workers_ == 0 && workers_.size() < options_.workers) {
      workers_.emplace_back([this] { Work(); });
    }
  }
  jobs_cv_.notify_one();
}

void Server::Loop::Work() {
  std::unique_lock<std::mutex> lock(jobs_mu_);
  for (;;) {
    ++idle_workers_;
    jobs_cv_.wait(lock, [&] { return stopping_workers_ || !jobs_.empty(); });
    --idle_workers_;
    if (stopping_workers_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    auto [context, cancel] =
        vix::WithTimeout(vix::Context::Background(), options_.timeout);
    JobResult result{job.query, job.attempt, false, {}, {}};
    result.ok = job.protocol->Get(context, job.resolver, job.packet,
                                  &result.answer, &result.error);
    cancel();
    lock.lock();
    results_.push_back(std::move(result));
    Wake();
  }
}

void Server::Loop::HandleResults() {
  std::deque<JobResult> results;
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    results.swap(results_);
  }
  for (JobResult& result : results) {
    auto it = in_flight_.find(result.query);
    if (it == in_flight_.end()) continue;
    Query* query = it->second.get();
    if (!query->in_worker || query->attempt != result.attempt) continue;
    query->in_worker = false;
    if (result.ok) {
      Answered(query, std::move(result.answer));
    } else {
      SLOG_LIMITED() << "Query to " << query->resolvers->entries[query->tried]
                     << " failed: " << result.error;
      Forward(query);
    }
  }
}

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane
