#include <sys/socket.h>

#include <algorithm>

#include "ap/dns/https.h"
#include "ap/nameward/local.h"
#include "ap/nameward/server_loop.h"
#include "ap/syslog/log.h"

namespace quorvane {
namespace ap {
namespace nameward {

void Server::Loop::Serve(std::unique_ptr<Query> query) {
  query->record.started = Clock::now();
  std::string error;
  if (!dns::Decode(query->bytes, &query->packet, &error)) {
    query->record.RecordEvent(Event::kFailedToDecodeRequest);
    SLOG_LIMITED() << "Failed to decode request: " << error;
    return Finish(std::move(query), std::nullopt);
  }
  const Clock::time_point start = query->record.started;
  // Notifications, updates and the rest, and queries that ask nothing,
  // are neither answered from the tables nor passed on.
  std::optional<LocalAnswer> local = RefuseUnserved(query->packet);
  if (!local) local = HandleLocalRequest(query->packet, *monitor_);
  if (!local)
    local = HandlePtrQuestion(query->packet, *monitor_, &query->is_private);
  if (local) return Finish(std::move(query), std::move(local->bytes));
  query->record.RecordTimeSince(Timer::kLocalLatency, start, Clock::now());
  if (in_flight_.size() >= options_.max_in_flight) {
    const uint64_t dropped = ++server_->dropped_;
    if (dropped == 1 || dropped % 1000 == 0) {
      SLOG_LIMITED() << "Too many queries in flight, " << dropped << " dropped";
    }
    return Finish(std::move(query), std::nullopt);
  }
  query->resolvers = current_;
  query->id = ++next_id_;
  Query* raw = query.get();
  in_flight_[raw->id] = std::move(query);
  if (in_flight_.size() >= options_.release_mark) {
    release_due_ = true;
    burst_seen_ = Clock::now();
  }
  Forward(raw);
}

// Asks the next resolver that may be asked; answers or gives up when none
// is left.
void Server::Loop::Forward(Query* query) {
  if (query->connection && !connections_.count(query->connection)) {
    // The client hung up: nobody waits for an answer.
    return Complete(query, std::nullopt);
  }
  const Resolvers& list = *query->resolvers;
  while (query->next < list.entries.size()) {
    const size_t i = query->next++;
    const std::string& resolver = list.entries[i];
    if (query->is_private && mode_.load() == dns::kDnsModeAuto &&
        resolver != kHttpsMarker) {
      if (list.hosts[i].empty()) {
        SLOG_LIMITED() << "Error checking address (" << resolver
                       << "): " << list.errors[i];
        continue;
      }
      bool is_public = false;
      for (const std::string& host : options_.public_resolvers) {
        if (host == list.hosts[i]) is_public = true;
      }
      if (is_public) continue;
    }
    query->tried = i;
    query->upstream_start = Clock::now();
    ++query->attempt;
    query->resent = false;
    if (resolver == kHttpsMarker) {
      if (!https_) {
        SLOG_LIMITED()
            << "Query to " << resolver
            << " failed: Failed to forward packet using given resolver: "
            << resolver;
        continue;
      }
      query->in_worker = true;
      Submit(Job{query->id, query->attempt, https_.get(), resolver,
                 query->packet});
      return;
    }
    std::string error;
    const bool started =
        query->connection != 0
            ? SendOnStream(query, i, /*arm=*/true, &error)
            : StartUdpExchange(query, list.addresses[i], &error);
    if (started) return;
    SLOG_LIMITED() << "Query to " << resolver << " failed: " << error;
  }
  // Nobody answered: tell the client at once rather than leave it to its
  // own time-out.
  std::optional<LocalAnswer> error = query->is_private
                                         ? NameError(query->packet)
                                         : ServerFailure(query->packet);
  std::optional<std::string> answer;
  if (error) answer = std::move(error->bytes);
  Complete(query, std::move(answer));
}

void Server::Loop::Answered(Query* query, std::string answer) {
  const Clock::time_point now = Clock::now();
  query->record.RecordTimeSince(Timer::kUpstreamLatency, query->upstream_start,
                                now);
  if (query->tried > 0) {
    query->record.RecordEvent(Event::kUsedAlternativeResolver);
  }
  Complete(query, std::move(answer));
}

// Takes the query out of flight and answers it.
void Server::Loop::Complete(Query* query, std::optional<std::string> answer) {
  EndExchange(query);
  auto it = in_flight_.find(query->id);
  std::unique_ptr<Query> owned = std::move(it->second);
  in_flight_.erase(it);
  Finish(std::move(owned), std::move(answer));
}

void Server::Loop::Finish(std::unique_ptr<Query> query,
                          std::optional<std::string> answer) {
  // Recorded before the answer leaves, so a client that has its answer
  // finds its query counted.
  query->record.finished = Clock::now();
  uploader_->Add(query->record);
  if (answer && !answer->empty()) Respond(*query, *answer);
  if (query->connection) {
    auto it = connections_.find(query->connection);
    if (it != connections_.end()) {
      clients_.QueryEnded(&it->second->client, Clock::now());
      MarkDirty(it->second.get());
    }
  }
}

void Server::Loop::Respond(const Query& query, const std::string& answer) {
  if (query.connection) {
    auto it = connections_.find(query.connection);
    if (it == connections_.end()) return;
    TcpConnection* connection = it->second.get();
    if (answer.size() > kMaxMessage || connection->client.doomed) return;
    if (connection->out.size() + answer.size() > kMaxTcpBacklog) {
      // The client does not read its answers.
      connection->client.doomed = true;
      MarkDirty(connection);
      return;
    }
    connection->out.push_back(static_cast<char>(answer.size() >> 8));
    connection->out.push_back(static_cast<char>(answer.size() & 0xff));
    connection->out += answer;
    MarkDirty(connection);
    return;
  }
  if (!query.udp_socket || query.udp_socket->closed()) return;
  // An offer under the protocol's 512 bytes counts as 512.
  const size_t limit = static_cast<size_t>(std::max(
      dns::GetMaxPayloadSize(query.packet, dns::kDefaultUdpAnswerLimit),
      dns::kDefaultUdpAnswerLimit));
  if (answer.size() > limit) {
    const std::string cut = dns::TruncatedAnswer(answer, query.packet);
    sendto(query.udp_socket->fd(), cut.data(), cut.size(),
           MSG_DONTWAIT | MSG_NOSIGNAL, query.peer.get(), query.peer.length);
    return;
  }
  sendto(query.udp_socket->fd(), answer.data(), answer.size(),
         MSG_DONTWAIT | MSG_NOSIGNAL, query.peer.get(), query.peer.length);
}

// Ends the exchange under way, if any. A socket whose exchange ended
// without its answer is closed: an answer or an error still on its way
// belongs to that exchange alone.
void Server::Loop::EndExchange(Query* query) {
  Disarm(query);
  if (query->upstream_fd >= 0) {
    CloseUpstreamSocket(query->upstream_fd);
    query->upstream_fd = -1;
  }
  if (query->stream) {
    auto it = streams_.find(query->stream);
    if (it != streams_.end()) {
      std::deque<uint64_t>& pending = it->second->pending;
      auto place = std::find(pending.begin(), pending.end(), query->id);
      if (place != pending.end()) pending.erase(place);
    }
    query->stream = 0;
  }
}

// Every exchange has the same time-out, so the list of them is in order
// when each goes to its end.
void Server::Loop::Arm(Query* query) {
  Disarm(query);
  query->deadline = Clock::now() + options_.timeout;
  query->armed = true;
  query->deadline_prev = deadline_tail_;
  query->deadline_next = nullptr;
  if (deadline_tail_) {
    deadline_tail_->deadline_next = query;
  } else {
    deadline_head_ = query;
  }
  deadline_tail_ = query;
}

void Server::Loop::Disarm(Query* query) {
  if (!query->armed) return;
  query->armed = false;
  if (query->deadline_prev) {
    query->deadline_prev->deadline_next = query->deadline_next;
  } else {
    deadline_head_ = query->deadline_next;
  }
  if (query->deadline_next) {
    query->deadline_next->deadline_prev = query->deadline_prev;
  } else {
    deadline_tail_ = query->deadline_prev;
  }
  query->deadline_prev = query->deadline_next = nullptr;
}

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane
