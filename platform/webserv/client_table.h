// What the open connections of one listener hold, by client address: how
// many each address has in each phase, its share of the listener's bound
// on request bodies, and which connection gives way when the listener, an
// address's share or the bound is full. The table only decides; the
// listener closes the connections it names.

#ifndef PLATFORM_WEBSERV_CLIENT_TABLE_H_
#define PLATFORM_WEBSERV_CLIENT_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/time.h"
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
    // When the connection last received something, or started waiting
    // for a request: in order, and on the table's clock.
    uint64_t progress_mark = 0;
    base::TimeTicks progress_at;
    // Of the request being read: its head arrived whole, a byte of its
    // body arrived, and what its body counts against the bounds (until
    // the request is handed on).
    bool head_seen = false;
    bool body_seen = false;
    BodyBudget::Hold* reservation = nullptr;
    // No request of it was answered since it opened, or the last one it
    // began was not: it ends as a connection the address wasted.
    bool unanswered = true;
    // Its request waits at its handler, whose answer has not come (the
    // connection is answering, but nothing of the answer is written yet).
    bool at_handler = false;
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
    // Of those answering, the ones whose requests wait at their handlers;
    // and its requests that gave way there, whose handlers have not
    // answered yet: they count as waiting until then. An address with any
    // is kept for them while it has no connections (see |kept_order_|).
    unsigned at_handler = 0;
    unsigned given_way = 0;
    bool over_pending_cap = false;
    // The address's share of the listener's bound.
    std::shared_ptr<BodyBudget> budget;
    // Its connections that ended without an answer, lately: a count that
    // halves every kChurnHalfLife, as of |churn_at|. An address without
    // connections is kept for it a while (see |kept_order_|).
    unsigned churn = 0;
    base::TimeTicks churn_at;
    uint64_t kept_mark = 0;
  };

  // Connections that moved less than this long ago are moving, the others
  // stalled; and how fast what an address wasted is forgotten.
  static constexpr base::TimeDelta kProgressGrace = base::TimeDelta::Seconds(2);
  static constexpr base::TimeDelta kChurnHalfLife = base::TimeDelta::Seconds(4);

  explicit ClientTable(const ListenerLimits& limits,
                       base::Clock* clock = base::DefaultClock());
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
  // Its request is handed to its handler (|waiting|), or the handler's
  // answer came and is being written.
  void MarkAtHandler(Connection* connection, bool waiting);
  // Its request ended, |answered| or cut off.
  void MarkRequestDone(Connection* connection, bool answered);
  // A byte of its body arrived.
  void MarkBody(Connection* connection);

  // Whether a new connection fits under the total cap.
  bool HasRoom() const;
  // Whether |address| may have another request waiting for its answer.
  bool MayWaitForAnswer(const Address& address) const {
    return address.answering + address.given_way < pending_per_address_;
  }
  // The handler answered a request of |peer|'s that gave way at it.
  void MarkGivenWayAnswered(const std::string& peer);

  // A full listener makes room for a client from |peer|: the connection
  // that gives way, or null when none may. Of the connections without a
  // request at a handler or being answered, of addresses that hold more
  // than |peer| or waste connections faster: one of the address that
  // wastes them fastest (by powers of two) goes first, then one stalled
  // for kProgressGrace before one that moved since (it was accepted, or a
  // byte of its request arrived), then one that has sent no body byte of
  // its request, then one of the address holding the most, then the one
  // that made no progress for longest. So a client that keeps sending, or
  // has just connected, is not cut while a stalled one remains, nor while
  // addresses that reconnect whatever is closed hold any. When none of
  // those may go, a request waiting at its handler gives way, of an
  // address that holds more connections than |peer|: one of the address
  // with the most waiting at handlers, then the one waiting longest; so
  // that no set of addresses keeps a new one out by keeping its handlers
  // busy. An answer being written is never cut. The victim is no longer
  // counted; a request that gave way at its handler still counts against
  // what its address may have waiting, until MarkGivenWayAnswered. Once as
  // many as the listener has connections gave way so and are unanswered,
  // none gives way until their handlers answer: what the handlers work on
  // for nobody stays bounded.
  Connection* VictimFor(const std::string& peer);

  // Connections of addresses with more waiting for the rest of a request
  // than they may have, the longest stalled first; no longer counted.
  std::vector<Connection*> TakeOverPendingCap();

  // Counts |bytes| more of |connection|'s request body (|hold|, which
  // becomes the connection's reservation) against its address's share and
  // the listener's bound. When they do not fit, reservations of other
  // requests being read give way: of the connection's own address when
  // its share is full (those that have not sent a byte of their bodies,
  // the longest stalled first); then of addresses holding more than this
  // one does besides this request: one stalled for kProgressGrace first,
  // then one that has sent no body byte, then one of the address holding
  // the most, then the longest stalled. The connections that gave way go
  // to |victims|, no longer counted, their reservations given back. False
  // when the bytes cannot fit even so; then nobody gave way.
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
  size_t addresses() const { return addresses_.size() - kept_; }

 private:
  // Counts |connection| in (|sign| 1) or out of (-1) its address's counts.
  void Count(Connection* connection, int sign);
  // How fast |address| wastes connections: 0 when it does not, else one
  // more for each doubling.
  unsigned ChurnRank(Address* address, base::TimeTicks now);
  // Whether |entry| of |kept_order_| still stands for a kept address.
  bool Kept(const std::pair<std::string, uint64_t>& entry) const;
  // Whether |connection| made progress within the grace period.
  bool Moving(const Connection* connection, base::TimeTicks now) const {
    return now - connection->progress_at < kProgressGrace;
  }

  const unsigned max_connections_;
  const unsigned max_connections_per_ip_;
  // Requests one address may have waiting for their rest, and as many
  // waiting for their answer; and the bytes one address may hold.
  const unsigned pending_per_address_;
  const size_t address_bytes_;
  const std::shared_ptr<BodyBudget> budget_;
  base::Clock* const clock_;

  // Of the open connections, those being closed to make room; and the
  // requests that gave way at their handlers, unanswered.
  unsigned evicting_ = 0;
  unsigned given_way_ = 0;
  uint64_t next_progress_mark_ = 1;
  std::unordered_set<Connection*> open_;
  std::unordered_map<std::string, Address> addresses_;
  // Addresses that may have more connections waiting for the rest of a
  // request than they may have.
  std::vector<std::string> over_pending_cap_;
  // Addresses without connections kept for what they wasted, oldest
  // first (a mark that no longer matches the address's is void), and how
  // many: at most as many as the listener has connections.
  std::deque<std::pair<std::string, uint64_t>> kept_order_;
  size_t kept_ = 0;
  uint64_t next_kept_mark_ = 1;
};

}  // namespace webserv

#endif  // PLATFORM_WEBSERV_CLIENT_TABLE_H_
