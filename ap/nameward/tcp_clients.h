// The client connections of the DNS server's TCP listener as the server
// weighs them: how many each address holds, which have been idle or have
// trickled a message for too long, which wait for a slot while every one is
// taken, and which one gives way when a waiting client may have its slot.
// The table only decides; the server closes the connections it names.

#ifndef AP_NAMEWARD_TCP_CLIENTS_H_
#define AP_NAMEWARD_TCP_CLIENTS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvane {
namespace ap {
namespace nameward {

class TcpClients {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // Connections served at once, and the most one address may hold.
    size_t connections = 10;
    size_t per_address = 3;
    // A connection that neither sends nor is written to for this long,
    // while no answer is due to it, is closed.
    Clock::duration idle = std::chrono::seconds(10);
    // A message must arrive whole within this time of its first byte.
    Clock::duration message = std::chrono::seconds(3);
    // A full table makes room only once the connection that would give way
    // has been open this long, so that clients reconnecting as soon as they
    // are closed cannot take each other's slots, and a newcomer's before its
    // query is read, faster than a slot can serve anyone.
    Clock::duration give_way_after = std::chrono::milliseconds(500);
    // Connections that come while every slot is taken wait for one, unread
    // and in the order they came, up to this many; more are closed at once.
    size_t waiting = 64;
    // While every slot is taken, an address whose client gave way is closed
    // at once until it has not tried for this long, so that clients that
    // reconnect as soon as they are closed do not wait ahead of those that
    // have not been served. The most addresses remembered so; past that,
    // the one that tried least recently is forgotten.
    Clock::duration gave_way_memory = std::chrono::seconds(30);
    size_t remembered = 1024;
  };

  // One open connection, as the table sees it; the server keeps it up to
  // date.
  struct Client {
    uint64_t id = 0;
    // The peer's address text, and when the connection was accepted.
    std::string address;
    Clock::time_point opened;
    // When it last received something or an answer was written to it.
    Clock::time_point last_activity;
    // Part of a message has arrived, the first byte of it then.
    bool reading = false;
    Clock::time_point message_start;
    // Queries waiting for their answers; and since when, without a break,
    // it has had any waiting.
    int pending = 0;
    Clock::time_point waiting_since;
    // The client has finished asking: it goes once its answers are out.
    bool read_closed = false;
    // Closed at the end of the wake-up: it does not read its answers, or it
    // gave way.
    bool doomed = false;
    // Accepted while every slot was taken: it waits for one, unread.
    bool waiting = false;
  };

  // What becomes of a connection as it is accepted.
  enum class Arrival {
    kServed,   // It has a slot.
    kWaiting,  // It waits for one (SeatNext).
    kRefused,  // Close it: it is not counted in.
  };

  // A waiting client that has its slot now, and the one that gives way to
  // it (null when a slot was free), which the server closes.
  struct Seat {
    Client* client;
    Client* victim;
  };

  explicit TcpClients(const Limits& limits) : limits_(limits) {}
  TcpClients(const TcpClients&) = delete;
  TcpClients& operator=(const TcpClients&) = delete;

  // Counts |client|, accepted at |now|, in: in a free slot, among those
  // waiting for one, or not at all. An address may hold `per_address`
  // connections, waiting or served; while every slot is taken, one whose
  // client gave way lately is refused (and remembered anew), and so is
  // everyone once `waiting` wait.
  Arrival Arrive(Client* client, Clock::time_point now);
  // Counts |client| in a slot of its own, whether one is free or not.
  void Add(Client* client);
  // Counts |client| out, served or waiting.
  void Remove(Client* client);

  // The waiting client that takes a slot at |now|, the first in the order
  // they came that may: a slot is free, or a connection may give way to it
  // (VictimFor, open `give_way_after`). It counts from now as opened; the
  // victim is marked doomed and its address remembered as having given way.
  // None when nobody may be served yet.
  std::optional<Seat> SeatNext(Clock::time_point now);
  // When SeatNext may seat someone without a client coming or going (none:
  // not before one does).
  std::optional<Clock::time_point> NextRoom() const;
  size_t waiting() const { return waiting_.size(); }

  // A query of |client| starts to wait for its answer, or has its answer
  // (or none).
  void QueryStarted(Client* client, Clock::time_point now);
  void QueryEnded(Client* client, Clock::time_point now);

  bool full() const { return clients_.size() >= limits_.connections; }
  size_t size() const { return clients_.size(); }
  // Connections |address| holds in the slots.
  size_t HeldBy(const std::string& address) const;

  // The connection that gives way when the table is full and a client of
  // |address| arrives, or null. Only connections of addresses holding more
  // than |address| may, so that a client of an address that holds few keeps
  // its slot against those of addresses that hold many. Of those, one of the
  // address holding the most goes first, then the one that has held its slot
  // longest: idle since its last message or answer, reading since the first
  // byte of its unfinished message, or waiting since its queries in flight
  // began without a pause. So a client that keeps a query in flight against
  // a slow resolver holds its slot only until another client needs it, and
  // a newcomer is not the next to go.
  Client* VictimFor(const std::string& address) const;

  // The connections idle or trickling a message for too long at |now|;
  // and when the next one will be. Waiting is not idling: a client waits
  // for its slot as long as it likes, as it would in the kernel's queue.
  std::vector<uint64_t> Expired(Clock::time_point now) const;
  std::optional<Clock::time_point> NextExpiry() const;

 private:
  size_t WaitingFrom(const std::string& address) const;
  // Whether |address| gave way within `gave_way_memory` of |now|; if so, it
  // is remembered from |now|.
  bool GaveWayLately(const std::string& address, Clock::time_point now);
  void Remember(const std::string& address, Clock::time_point now);

  const Limits limits_;
  std::vector<Client*> clients_;
  std::unordered_map<std::string, size_t> held_;
  std::vector<Client*> waiting_;  // In the order they came.
  // The addresses that gave way, the one that tried least recently first.
  using Memory = std::list<std::pair<std::string, Clock::time_point>>;
  Memory gave_way_;
  std::unordered_map<std::string, Memory::iterator> gave_way_by_address_;
};

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane

#endif  // AP_NAMEWARD_TCP_CLIENTS_H_
