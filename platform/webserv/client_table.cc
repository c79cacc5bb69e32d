#include "platform/webserv/client_table.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "platform/webserv/http_listener.h"

namespace webserv {

namespace {

// Of the listener's connections, one address may have this share waiting
// for the rest of a request.
constexpr unsigned kPendingShareOfConnections = 16;
// Of the listener's bound on bodies, one address may hold this share, or
// one body of the size the API's requests have (when the limit allows it):
// so that a few addresses holding all they may still leave room for
// everybody else.
constexpr size_t kAddressShareOfBound = 4;
constexpr size_t kTypicalBody = 64 * 1024;

// Which of two connections gives way first: one that has sent no body
// byte of its request before one that has, then the one that made no
// progress for longest.
bool StalledLonger(const ClientTable::Connection* a,
                   const ClientTable::Connection* b) {
  return std::make_tuple(a->body_seen, a->progress_mark) <
         std::make_tuple(b->body_seen, b->progress_mark);
}

}  // namespace

constexpr base::TimeDelta ClientTable::kProgressGrace;
constexpr base::TimeDelta ClientTable::kChurnHalfLife;

ClientTable::ClientTable(const ListenerLimits& limits, base::Clock* clock)
    : max_connections_(limits.max_connections),
      max_connections_per_ip_(limits.max_connections_per_ip),
      pending_per_address_(std::max(
          1u, std::min(limits.max_connections_per_ip,
                       limits.max_connections / kPendingShareOfConnections))),
      address_bytes_(
          std::min(limits.max_buffered_bytes,
                   std::max(limits.max_buffered_bytes / kAddressShareOfBound,
                            std::min(limits.max_body_bytes, kTypicalBody)))),
      budget_(std::make_shared<BodyBudget>(limits.max_buffered_bytes)),
      clock_(clock) {}

ClientTable::~ClientTable() = default;

void ClientTable::Add(Connection* connection, const std::string& peer) {
  connection->peer = peer;
  Address& address = addresses_[peer];
  if (!address.budget) {
    address.budget = std::make_shared<BodyBudget>(address_bytes_, budget_);
  }
  if (address.sockets == 0 && address.kept_mark != 0) {
    address.kept_mark = 0;
    --kept_;
  }
  ++address.sockets;
  connection->address = &address;
  open_.insert(connection);
  Count(connection, 1);
  MarkProgress(connection);
}

void ClientTable::Remove(Connection* connection) {
  Count(connection, -1);
  open_.erase(connection);
  if (connection->evicting) --evicting_;
  connection->reservation = nullptr;
  Address* address = connection->address;
  connection->address = nullptr;
  const base::TimeTicks now = clock_->NowTicks();
  if (connection->unanswered) {
    ChurnRank(address, now);
    if (address->churn == 0) address->churn_at = now;
    ++address->churn;
  }
  if (--address->sockets > 0) return;
  if (address->churn == 0 && address->given_way == 0) {
    addresses_.erase(connection->peer);
    return;
  }
  // Kept for what it wasted, so that reconnecting does not wipe it.
  address->kept_mark = next_kept_mark_++;
  ++kept_;
  kept_order_.emplace_back(connection->peer, address->kept_mark);
  while (!kept_order_.empty() &&
         (kept_ > max_connections_ || !Kept(kept_order_.front()))) {
    if (Kept(kept_order_.front())) {
      addresses_.erase(kept_order_.front().first);
      --kept_;
    }
    kept_order_.pop_front();
  }
  // Marks voided by addresses that came back, once they outnumber the
  // kept ones.
  if (kept_order_.size() > 2 * kept_ + 1) {
    std::deque<std::pair<std::string, uint64_t>> order;
    for (auto& entry : kept_order_) {
      if (Kept(entry)) order.push_back(std::move(entry));
    }
    kept_order_.swap(order);
  }
}

bool ClientTable::Kept(const std::pair<std::string, uint64_t>& entry) const {
  auto it = addresses_.find(entry.first);
  return it != addresses_.end() && it->second.sockets == 0 &&
         it->second.kept_mark == entry.second;
}

unsigned ClientTable::ChurnRank(Address* address, base::TimeTicks now) {
  if (address->churn == 0) return 0;
  const int64_t halvings = (now - address->churn_at) / kChurnHalfLife;
  if (halvings > 0) {
    address->churn = halvings >= 32 ? 0 : address->churn >> halvings;
    address->churn_at += kChurnHalfLife * halvings;
  }
  unsigned rank = 0;
  for (unsigned churn = address->churn; churn > 0; churn >>= 1) ++rank;
  return rank;
}

bool ClientTable::HasRoom() const {
  return open_.size() - evicting_ < max_connections_;
}

void ClientTable::Count(Connection* connection, int sign) {
  Address* address = connection->address;
  if (!address || connection->evicting) return;
  address->connections += sign;
  if (connection->phase == Phase::kReading) {
    address->reading += sign;
    if (address->reading > pending_per_address_ && !address->over_pending_cap) {
      address->over_pending_cap = true;
      over_pending_cap_.push_back(connection->peer);
    }
  } else if (connection->phase == Phase::kAnswering) {
    address->answering += sign;
    if (connection->at_handler) address->at_handler += sign;
  }
}

void ClientTable::SetPhase(Connection* connection, Phase phase) {
  if (phase != Phase::kReading) connection->reservation = nullptr;
  if (connection->phase == phase) return;
  Count(connection, -1);
  connection->phase = phase;
  Count(connection, 1);
}

void ClientTable::MarkProgress(Connection* connection) {
  connection->progress_mark = next_progress_mark_++;
  connection->progress_at = clock_->NowTicks();
}

void ClientTable::MarkHead(Connection* connection) {
  SetPhase(connection, Phase::kReading);
  MarkProgress(connection);
  connection->head_seen = true;
  connection->body_seen = false;
  connection->unanswered = true;
}

void ClientTable::MarkAtHandler(Connection* connection, bool waiting) {
  if (waiting) SetPhase(connection, Phase::kAnswering);
  if (connection->at_handler == waiting) return;
  Count(connection, -1);
  connection->at_handler = waiting;
  Count(connection, 1);
  // So that the one waiting longest is the one handed on first.
  if (waiting) MarkProgress(connection);
}

void ClientTable::MarkRequestDone(Connection* connection, bool answered) {
  MarkAtHandler(connection, false);
  connection->unanswered = !answered;
  SetPhase(connection, Phase::kIdle);
  MarkProgress(connection);
  connection->head_seen = false;
  connection->body_seen = false;
}

void ClientTable::MarkBody(Connection* connection) {
  connection->body_seen = true;
  MarkProgress(connection);
}

void ClientTable::MarkEvicting(Connection* connection) {
  if (connection->evicting) return;
  Count(connection, -1);
  connection->evicting = true;
  ++evicting_;
  if (connection->reservation) connection->reservation->Reset();
  connection->reservation = nullptr;
}

ClientTable::Connection* ClientTable::VictimFor(const std::string& peer) {
  const base::TimeTicks now = clock_->NowTicks();
  auto own = addresses_.find(peer);
  const unsigned held = own == addresses_.end() ? 0 : own->second.connections;
  if (held >= max_connections_per_ip_) return nullptr;
  const unsigned own_churn =
      own == addresses_.end() ? 0 : ChurnRank(&own->second, now);
  // What ranks a connection as a victim, the first to go the least.
  auto rank = [&](Connection* connection) {
    Address* address = connection->address;
    return std::make_tuple(-static_cast<int>(ChurnRank(address, now)),
                           Moving(connection, now), connection->body_seen,
                           -static_cast<int64_t>(address->connections),
                           connection->progress_mark);
  };
  Connection* victim = nullptr;
  for (Connection* connection : open_) {
    if (connection->phase == Phase::kAnswering || connection->evicting ||
        (connection->address->connections <= held &&
         ChurnRank(connection->address, now) <= own_churn)) {
      continue;
    }
    if (!victim || rank(connection) < rank(victim)) victim = connection;
  }
  if (!victim && given_way_ < max_connections_) {
    // A request waiting at its handler, of an address holding more.
    auto waiting_rank = [](Connection* connection) {
      return std::make_tuple(
          -static_cast<int64_t>(connection->address->at_handler),
          connection->progress_mark);
    };
    for (Connection* connection : open_) {
      if (connection->phase != Phase::kAnswering || !connection->at_handler ||
          connection->evicting ||
          connection->address->connections <= held) {
        continue;
      }
      if (!victim || waiting_rank(connection) < waiting_rank(victim)) {
        victim = connection;
      }
    }
  }
  if (victim) {
    if (victim->at_handler && victim->phase == Phase::kAnswering) {
      ++victim->address->given_way;
      ++given_way_;
    }
    MarkEvicting(victim);
  }
  return victim;
}

void ClientTable::MarkGivenWayAnswered(const std::string& peer) {
  if (given_way_ > 0) --given_way_;
  auto it = addresses_.find(peer);
  if (it != addresses_.end() && it->second.given_way > 0) {
    --it->second.given_way;
  }
}

std::vector<ClientTable::Connection*> ClientTable::TakeOverPendingCap() {
  std::vector<Connection*> victims;
  std::vector<std::string> peers;
  peers.swap(over_pending_cap_);
  for (const std::string& peer : peers) {
    auto it = addresses_.find(peer);
    if (it == addresses_.end()) continue;
    Address* address = &it->second;
    address->over_pending_cap = false;
    if (address->reading <= pending_per_address_) continue;
    std::vector<Connection*> stalled;
    for (Connection* connection : open_) {
      if (connection->address == address && !connection->evicting &&
          connection->phase == Phase::kReading) {
        stalled.push_back(connection);
      }
    }
    const size_t excess = std::min<size_t>(
        address->reading - pending_per_address_, stalled.size());
    std::partial_sort(stalled.begin(), stalled.begin() + excess, stalled.end(),
                      StalledLonger);
    for (size_t i = 0; i < excess; ++i) {
      MarkEvicting(stalled[i]);
      victims.push_back(stalled[i]);
    }
  }
  return victims;
}

bool ClientTable::Reserve(Connection* connection, BodyBudget::Hold* hold,
                          size_t bytes, std::vector<Connection*>* victims) {
  connection->reservation = hold;
  if (hold->TryGrow(bytes)) return true;
  Address* own = connection->address;
  if (!own || bytes > address_bytes_ || bytes > budget_->max_bytes()) {
    return false;
  }
  // What must give way: room in the address's share, and in the
  // listener's bound.
  auto shortfall = [bytes](size_t held, size_t max) -> size_t {
    return held + bytes > max ? held + bytes - max : 0;
  };
  size_t own_need = shortfall(own->budget->held(), address_bytes_);
  size_t total_need = shortfall(budget_->held(), budget_->max_bytes());
  std::vector<Connection*> holders;
  for (Connection* other : open_) {
    if (other != connection && !other->evicting && other->reservation &&
        other->reservation->bytes() > 0) {
      holders.push_back(other);
    }
  }
  std::sort(holders.begin(), holders.end(), StalledLonger);
  // The bytes each address would still hold once the chosen gave way.
  std::unordered_map<Address*, size_t> left;
  for (Connection* holder : holders) {
    left.emplace(holder->address, holder->address->budget->held());
  }
  std::vector<Connection*> chosen;
  std::vector<bool> taken(holders.size(), false);
  size_t own_left = own->budget->held();
  auto take = [&](size_t i) {
    const size_t freed = holders[i]->reservation->bytes();
    taken[i] = true;
    chosen.push_back(holders[i]);
    left[holders[i]->address] -= freed;
    if (holders[i]->address == own) {
      own_need -= std::min(own_need, freed);
      own_left -= std::min(own_left, freed);
    }
    total_need -= std::min(total_need, freed);
  };
  // Of its own, only those that have not begun sending their bodies: an
  // address's new request does not cut its own upload short.
  for (size_t i = 0; i < holders.size() && own_need > 0; ++i) {
    if (holders[i]->address == own && !holders[i]->body_seen) take(i);
  }
  if (own_need > 0) return false;
  // What this address holds besides this request, which may be growing.
  own_left -= std::min(own_left, hold->bytes());
  const base::TimeTicks now = clock_->NowTicks();
  auto rank = [&](size_t i) {
    const Connection* holder = holders[i];
    return std::make_tuple(Moving(holder, now), holder->body_seen,
                           -static_cast<int64_t>(left[holder->address]),
                           holder->progress_mark);
  };
  while (total_need > 0) {
    size_t pick = holders.size();
    for (size_t i = 0; i < holders.size(); ++i) {
      if (taken[i] || holders[i]->address == own ||
          left[holders[i]->address] <= own_left) {
        continue;
      }
      if (pick == holders.size() || rank(i) < rank(pick)) pick = i;
    }
    if (pick == holders.size()) break;
    take(pick);
  }
  if (total_need > 0) return false;
  for (Connection* victim : chosen) {
    MarkEvicting(victim);
    victims->push_back(victim);
  }
  return hold->TryGrow(bytes);
}

}  // namespace webserv
