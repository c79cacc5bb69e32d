// What the open connections of one listener hold, by client address: how
// many each address has in each phase, its share of the listener's bound
// on request bodies, and which connection gives way when the listener, an
// address's share or the bound is full. The table only decides; the
// listener closes the connections it names.

#ifndef PLATFORM_WEBSERV_CLIENT_TABLE_H_
#define PLATFORM_WEBSERV_CLIENT_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/webserv/body_budget.h"

namespace webserv {

struct ListenerLimits;

class ClientTable {
 public:
  enum class Phase {
    // Waiting for the first byte of a request.
    kIdle,
    // Part of a request arrived; waiting for the rest.
    kReading,
    // The request is at its handler, or its answer is being written.
    kAnswering,
  };

  struct Address;

  // One open connection, as the table sees it; the listener's state of a
  // socket derives from it.
  struct Connection {
    // The peer's address bytes, and what that address has.
    std::string peer;
    Address* address = nullptr;
    Phase phase = Phase::kIdle;
    // When (an order, not a time) the connection last received something,
    // or started waiting for a request.
    uint64_t progress_mark = 0;
    // Of the request being read: its head arrived whole, a byte of its
    // body arrived, and what its body counts against the bounds (until
    // the request is handed on).
    bool head_seen = false;
    bool body_seen = false;
    BodyBudget::Hold* reservation = nullptr;
    // Being closed to make room: counted nowhere any more.
    bool evicting = false;
  };

  // What the open connections of one address have.
  struct Address {
    // Connections, and of them those not being closed to make room; and
    // of those, the ones in each phase but the first.
    unsigned sockets = 0;
    unsigned connections = 0;
    unsigned reading = 0;
    unsigned answering = 0;
    bool over_pending_cap = false;
    // The address's share of the listener's bound.
    std::shared_ptr<BodyBudget> budget;
  };

  explicit ClientTable(const ListenerLimits& limits);
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;
  ~ClientTable();

  // Counts |connection|, from |peer|'s bytes, in; and out again.
  void Add(Connection* connection, const std::string& peer);
  void Remove(Connection* connection);

  // Moves |connection| to |phase|, keeping its address's counts; a
  // request that leaves the reading phase takes its reservation along.
  void SetPhase(Connection* connection, Phase phase);
  // The connection received something, or starts waiting for a request.
  void MarkProgress(Connection* connection);
  // Its request's head arrived whole; a new request starts.
  void MarkHead(Connection* connection);
  void MarkRequestDone(Connection* connection);
  // A byte of its body arrived.
  void MarkBody(Connection* connection);

  // Whether a new connection fits under the total cap.
  bool HasRoom() const;
  // Whether |address| may have another request waiting for its answer.
  bool MayWaitForAnswer(const Address& address) const {
    return address.answering < pending_per_address_;
  }

  // A full listener makes room for a client from |peer|: the connection
  // that gives way, or null when none may (|peer| holds as many as any
  // other address). Of the connections without a request at a handler or
  // being answered, of addresses holding more than |peer|, one that has
  // sent no body byte of its request goes before one that has, then the
  // one of the address holding the most, then the one that made no
  // progress for longest: so a client that keeps sending its body is not
  // cut while a stalled one remains. The victim is no longer counted.
  Connection* VictimFor(const std::string& peer);

  // Connections of addresses with more waiting for the rest of a request
  // than they may have, the longest stalled first; no longer counted.
  std::vector<Connection*> TakeOverPendingCap();

  // Counts |bytes| more of |connection|'s request body (|hold|, which
  // becomes the connection's reservation) against its address's share and
  // the listener's bound. When they do not fit, reservations of other
  // requests being read give way first: of the connection's own address
  // when its share is full (those that have not sent a byte of their
  // bodies), else of the address holding the most bytes
  // (when it holds more than this one), the longest stalled first. The
  // connections that gave way go to |victims|, no longer counted, their
  // reservations given back. False when the bytes cannot fit even so;
  // then nobody gave way.
  bool Reserve(Connection* connection, BodyBudget::Hold* hold, size_t bytes,
               std::vector<Connection*>* victims);

  // Stops counting |connection|, which is being closed to make room.
  void MarkEvicting(Connection* connection);

  // The bound one address may hold, and that of the listener.
  size_t address_bytes() const { return address_bytes_; }
  const std::shared_ptr<BodyBudget>& budget() const { return budget_; }
  // Connections open, those being closed to make room among them, and
  // the addresses they come from.
  unsigned connections() const { return open_.size(); }
  size_t addresses() const { return addresses_.size(); }

 private:
  // Counts |connection| in (|sign| 1) or out of (-1) its address's counts.
  void Count(Connection* connection, int sign);

  const unsigned max_connections_;
  const unsigned max_connections_per_ip_;
  // Requests one address may have waiting for their rest, and as many
  // waiting for their answer; and the bytes one address may hold.
  const unsigned pending_per_address_;
  const size_t address_bytes_;
  const std::shared_ptr<BodyBudget> budget_;

  // Of the open connections, those being closed to make room.
  unsigned evicting_ = 0;
  uint64_t next_progress_mark_ = 1;
  std::unordered_set<Connection*> open_;
  std::unordered_map<std::string, Address> addresses_;
  // Addresses that may have more connections waiting for the rest of a
  // request than they may have.
  std::vector<std::string> over_pending_cap_;
};

}  // namespace webserv

#endif  // PLATFORM_WEBSERV_CLIENT_TABLE_H_
