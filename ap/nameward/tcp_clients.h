// The client connections of the DNS server's TCP listener as the server
// weighs them: how many each address holds, which have been idle or have
// trickled a message for too long, and which one gives way when every slot
// is taken and another client arrives. The table only decides; the server
// closes the connections it names.

#ifndef AP_NAMEWARD_TCP_CLIENTS_H_
#define AP_NAMEWARD_TCP_CLIENTS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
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
    // Closed at the end of the wake-up: it does not read its answers.
    bool doomed = false;
  };

  explicit TcpClients(const Limits& limits) : limits_(limits) {}
  TcpClients(const TcpClients&) = delete;
  TcpClients& operator=(const TcpClients&) = delete;

  // Counts |client| in, under its address, and out again.
  void Add(Client* client);
  void Remove(Client* client);

  // A query of |client| starts to wait for its answer, or has its answer
  // (or none).
  void QueryStarted(Client* client, Clock::time_point now);
  void QueryEnded(Client* client, Clock::time_point now);

  bool full() const { return clients_.size() >= limits_.connections; }
  size_t size() const { return clients_.size(); }
  // Connections |address| holds, and whether it may open another.
  size_t HeldBy(const std::string& address) const;
  bool MayOpen(const std::string& address) const {
    return HeldBy(address) < limits_.per_address;
  }

  // Whether a full table makes room for a newcomer at |now|: the
  // connection that would give way to a client of an address holding none
  // has been open long enough. And when it will (none: not before a client
  // comes or goes).
  bool MayMakeRoom(Clock::time_point now) const;
  std::optional<Clock::time_point> NextRoom() const;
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
  // and when the next one will be.
  std::vector<uint64_t> Expired(Clock::time_point now) const;
  std::optional<Clock::time_point> NextExpiry() const;

 private:
  const Limits limits_;
  std::vector<Client*> clients_;
  std::unordered_map<std::string, size_t> held_;
};

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane

#endif  // AP_NAMEWARD_TCP_CLIENTS_H_
