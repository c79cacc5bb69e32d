#include "ap/nameward/tcp_clients.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quorvane {
namespace ap {
namespace nameward {

TcpClients::Arrival TcpClients::Arrive(Client* client, Clock::time_point now) {
  const std::string& address = client->address;
  if (HeldBy(address) + WaitingFrom(address) >= limits_.per_address) {
    return Arrival::kRefused;
  }
  if (!full() && waiting_.empty()) {
    Add(client);
    return Arrival::kServed;
  }
  if (full() && GaveWayLately(address, now)) return Arrival::kRefused;
  if (waiting_.size() >= limits_.waiting) return Arrival::kRefused;
  client->waiting = true;
  waiting_.push_back(client);
  return Arrival::kWaiting;
}

void TcpClients::Add(Client* client) {
  clients_.push_back(client);
  ++held_[client->address];
}

void TcpClients::Remove(Client* client) {
  if (client->waiting) {
    auto it = std::find(waiting_.begin(), waiting_.end(), client);
    if (it != waiting_.end()) waiting_.erase(it);
    client->waiting = false;
    return;
  }
  auto it = std::find(clients_.begin(), clients_.end(), client);
  if (it == clients_.end()) return;
  clients_.erase(it);
  auto held = held_.find(client->address);
  if (--held->second == 0) held_.erase(held);
}

std::optional<TcpClients::Seat> TcpClients::SeatNext(Clock::time_point now) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    Client* client = *it;
    Client* victim = nullptr;
    if (full()) {
      victim = VictimFor(client->address);
      if (!victim || now < victim->opened + limits_.give_way_after) continue;
    }
    waiting_.erase(it);
    client->waiting = false;
    client->opened = now;
    client->last_activity = now;
    Add(client);
    if (victim) {
      victim->doomed = true;
      Remember(victim->address, now);
    }
    return Seat{client, victim};
  }
  return std::nullopt;
}

std::optional<TcpClients::Clock::time_point> TcpClients::NextRoom() const {
  std::optional<Clock::time_point> next;
  for (const Client* client : waiting_) {
    if (!full()) return Clock::time_point();  // At once.
    const Client* victim = VictimFor(client->address);
    if (!victim) continue;
    const Clock::time_point room = victim->opened + limits_.give_way_after;
    if (!next || room < *next) next = room;
  }
  return next;
}

size_t TcpClients::WaitingFrom(const std::string& address) const {
  return static_cast<size_t>(
      std::count_if(waiting_.begin(), waiting_.end(),
                    [&](const Client* c) { return c->address == address; }));
}

bool TcpClients::GaveWayLately(const std::string& address,
                               Clock::time_point now) {
  auto it = gave_way_by_address_.find(address);
  if (it == gave_way_by_address_.end()) return false;
  if (now - it->second->second >= limits_.gave_way_memory) {
    gave_way_.erase(it->second);
    gave_way_by_address_.erase(it);
    return false;
  }
  Remember(address, now);
  return true;
}

void TcpClients::Remember(const std::string& address, Clock::time_point now) {
  auto it = gave_way_by_address_.find(address);
  if (it != gave_way_by_address_.end()) {
    it->second->second = now;
    gave_way_.splice(gave_way_.end(), gave_way_, it->second);
    return;
  }
  // Those that have not tried for long enough go first, then, when too
  // many are remembered, the one that tried least recently.
  while (!gave_way_.empty() &&
         (now - gave_way_.front().second >= limits_.gave_way_memory ||
          gave_way_.size() >= limits_.remembered)) {
    gave_way_by_address_.erase(gave_way_.front().first);
    gave_way_.pop_front();
  }
  gave_way_.emplace_back(address, now);
  gave_way_by_address_[address] = std::prev(gave_way_.end());
}

void TcpClients::QueryStarted(Client* client, Clock::time_point now) {
  if (client->pending++ == 0) client->waiting_since = now;
}

void TcpClients::QueryEnded(Client* client, Clock::time_point now) {
  if (client->pending > 0) --client->pending;
  client->last_activity = now;
}

size_t TcpClients::HeldBy(const std::string& address) const {
  auto it = held_.find(address);
  return it == held_.end() ? 0 : it->second;
}

TcpClients::Client* TcpClients::VictimFor(const std::string& address) const {
  const size_t held = HeldBy(address);
  // Smaller goes first: the address holding the most, then the connection
  // that has held its slot longest without a pause.
  auto rank = [this](const Client* c) {
    const bool waiting = c->pending > 0 || c->read_closed;
    const Clock::time_point since = waiting      ? c->waiting_since
                                    : c->reading ? c->message_start
                                                 : c->last_activity;
    return std::make_pair(limits_.connections - HeldBy(c->address), since);
  };
  Client* victim = nullptr;
  for (Client* client : clients_) {
    if (client->doomed || HeldBy(client->address) <= held) continue;
    if (!victim || rank(client) < rank(victim)) victim = client;
  }
  return victim;
}

std::vector<uint64_t> TcpClients::Expired(Clock::time_point now) const {
  std::vector<uint64_t> expired;
  for (const Client* client : clients_) {
    // Part of a message for too long: the client trickles its bytes.
    const bool late =
        client->reading && now - client->message_start >= limits_.message;
    // A client waiting for its answers is not idle.
    const bool idle =
        client->pending == 0 && now - client->last_activity >= limits_.idle;
    if (late || idle) expired.push_back(client->id);
  }
  return expired;
}

std::optional<TcpClients::Clock::time_point> TcpClients::NextExpiry() const {
  std::optional<Clock::time_point> next;
  auto consider = [&next](Clock::time_point at) {
    if (!next || at < *next) next = at;
  };
  for (const Client* client : clients_) {
    // Its idle time starts again with its last answer.
    if (client->pending == 0) consider(client->last_activity + limits_.idle);
    if (client->reading) consider(client->message_start + limits_.message);
  }
  return next;
}

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane
