#include "ap/nameward/tcp_clients.h"

#include <algorithm>
#include <utility>

namespace quorvane {
namespace ap {
namespace nameward {

void TcpClients::Add(Client* client) {
  clients_.push_back(client);
  ++held_[client->address];
}

void TcpClients::Remove(Client* client) {
  auto it = std::find(clients_.begin(), clients_.end(), client);
  if (it == clients_.end()) return;
  clients_.erase(it);
  auto held = held_.find(client->address);
  if (--held->second == 0) held_.erase(held);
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

bool TcpClients::MayMakeRoom(Clock::time_point now) const {
  const std::optional<Clock::time_point> room = NextRoom();
  return room && *room <= now;
}

std::optional<TcpClients::Clock::time_point> TcpClients::NextRoom() const {
  const Client* victim = VictimFor(std::string());
  if (!victim) return std::nullopt;
  return victim->opened + limits_.give_way_after;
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
