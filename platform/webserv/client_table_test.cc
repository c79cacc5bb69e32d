#include "platform/webserv/client_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/webserv/http_listener.h"

namespace webserv {
namespace {

using Phase = ClientTable::Phase;

// One connection of a case, oldest first.
struct Holder {
  const char* peer;
  // Reserved for the body of the request being read (0: none), and
  // whether a byte of that body arrived.
  size_t reserved;
  bool body_seen;
  // The head of its request arrived whole (else it waits for the rest).
  bool head_seen = true;
  // Seconds that pass once it is set up.
  int then_seconds = 0;
};

constexpr int kStalled =
    ClientTable::kProgressGrace / base::TimeDelta::Seconds(1);

// A full listener of four: one of "x", fresh, after one stalled.
std::vector<Holder> Reconnecting() {
  return {{"a", 0, false, false, kStalled},
          {"x", 2, true},
          {"b", 0, false, false},
          {"c", 0, false, false}};
}

// A table with one listener's connections, each in the phase its request
// shows, and the reservations they hold.
class Fixture {
 public:
  explicit Fixture(const ListenerLimits& limits) : table_(limits, &clock_) {}
  ~Fixture() {
    for (auto& connection : connections_) table_.Remove(connection.get());
  }

  ClientTable::Connection* Open(const char* peer) {
    connections_.push_back(std::make_unique<ClientTable::Connection>());
    holds_.push_back(std::make_unique<BodyBudget::Hold>());
    ClientTable::Connection* connection = connections_.back().get();
    table_.Add(connection, peer);
    return connection;
  }

  // Opens |holder|'s connection; false when its reservation did not fit.
  bool Hold(const Holder& holder) {
    ClientTable::Connection* connection = Open(holder.peer);
    if (!holder.head_seen) {
      table_.SetPhase(connection, Phase::kReading);
      table_.MarkProgress(connection);
    } else {
      table_.MarkHead(connection);
      if (holder.reserved > 0) {
        *holds_.back() = BodyBudget::Hold(connection->address->budget);
        std::vector<ClientTable::Connection*> victims;
        if (!table_.Reserve(connection, holds_.back().get(), holder.reserved,
                            &victims) ||
            !victims.empty()) {
          return false;
        }
      }
      if (holder.body_seen) table_.MarkBody(connection);
    }
    clock_.Advance(base::TimeDelta::Seconds(holder.then_seconds));
    return true;
  }

  // |peer| opens |count| connections that end without an answer, as an
  // address that reconnects whatever is closed does.
  void Waste(const char* peer, int count) {
    for (int i = 0; i < count; ++i) {
      ClientTable::Connection connection;
      table_.Add(&connection, peer);
      table_.MarkHead(&connection);
      table_.MarkRequestDone(&connection, false);
      table_.Remove(&connection);
    }
  }

  BodyBudget::Hold* hold(size_t i) { return holds_[i].get(); }
  ClientTable::Connection* connection(size_t i) {
    return connections_[i].get();
  }
  // The index of |connection|, or -1.
  int IndexOf(const ClientTable::Connection* connection) const {
    for (size_t i = 0; i < connections_.size(); ++i) {
      if (connections_[i].get() == connection) return static_cast<int>(i);
    }
    return -1;
  }
  ClientTable& table() { return table_; }
  base::SimpleTestClock& clock() { return clock_; }

 private:
  base::SimpleTestClock clock_;
  ClientTable table_;
  std::vector<std::unique_ptr<ClientTable::Connection>> connections_;
  std::vector<std::unique_ptr<BodyBudget::Hold>> holds_;
};

// The router's default for one of its three listeners: 4 MiB over three,
// bodies up to 1 MiB.
ListenerLimits DefaultListener() {
  ListenerLimits limits;
  limits.max_buffered_bytes = 4 * 1024 * 1024 / 3;
  return limits;
}

TEST(ClientTableTest, AnAddressHoldsAQuarterOfItsListener) {
  const struct {
    size_t buffered, body, share;
  } kCases[] = {
      {4 * 1024 * 1024 / 3, 1024 * 1024, 4 * 1024 * 1024 / 12},
      // A small bound still lets an address send a typical body...
      {100000, 1024 * 1024, 65536},
      // ...or the largest one the listener takes, when that is less...
      {100000, 40000, 40000},
      // ...but never more than the listener holds.
      {30000, 1024 * 1024, 30000},
  };
  for (const auto& c : kCases) {
    ListenerLimits limits;
    limits.max_buffered_bytes = c.buffered;
    limits.max_body_bytes = c.body;
    EXPECT_EQ(c.share, ClientTable(limits).address_bytes())
        << c.buffered << " " << c.body;
  }
}

// Who gives way to a new reservation, when anybody does.
TEST(ClientTableTest, StalledReservationsGiveWayToANewBody) {
  const size_t share = DefaultListener().max_buffered_bytes / 4;
  struct Case {
    const char* name;
    std::vector<Holder> holders;
    Holder newcomer;
    bool reserved;
    // The index of the holder that gives way (-1: nobody).
    int victim;
    ListenerLimits limits = DefaultListener();
    // What the newcomer's body holds already, and a byte of it arrived.
    size_t newcomer_holds = 0;
  };
  // 100,000 bytes, of which one address may hold 65,536.
  ListenerLimits small;
  small.max_buffered_bytes = 100000;
  // 300,000 bytes, of which one address may hold 75,000.
  ListenerLimits growing;
  growing.max_buffered_bytes = 300000;
  const Case kCases[] = {
      {"two addresses hold all their shares: a third is served",
       {{"a", share, false}, {"b", share, false}},
       {"c", 1000, false},
       true,
       -1},
      {"four addresses fill the listener: the longest stalled goes",
       {{"a", share, false},
        {"b", share, false},
        {"c", share, false},
        {"d", share - 1000, false}},
       {"e", 4000, false},
       true,
       0},
      {"one that is sending its body goes after the stalled ones",
       {{"a", share, true},
        {"b", share, false},
        {"c", share, false},
        {"d", share - 1000, false}},
       {"e", 4000, false},
       true,
       1},
      {"a sender at the address holding the most stays",
       {{"a", share, true},
        {"b", share - 1000, false},
        {"c", share - 1000, false},
        {"d", share - 1000, false}},
       {"e", 4000, false},
       true,
       1},
      {"one that sent a byte and stalled goes before one just begun",
       {{"a", share, true, true, kStalled},
        {"b", share, false},
        {"c", share, false},
        {"d", share - 1000, false}},
       {"e", 4000, false},
       true,
       0},
      {"the address holding the most goes first",
       {{"a", share - 2000, false},
        {"b", share, false},
        {"c", share, false},
        {"d", share, false}},
       {"e", 4000, false},
       true,
       1},
      {"an address whose share is full makes room in its own",
       {{"a", share - 10, false}, {"b", 1000, false}},
       {"a", 1000, false},
       true,
       0},
      {"an address's own upload under way stays",
       {{"a", share - 10, true}, {"b", 1000, false}},
       {"a", 1000, false},
       false,
       -1},
      {"a body larger than a share never fits",
       {{"a", 1000, false}},
       {"b", share + 1, false},
       false,
       -1},
      {"nobody gives way to an address that holds as much",
       {{"a", 60000, false}, {"b", 39000, false}},
       {"a", 2000, false},
       false,
       -1,
       small},
      {"a growing body makes room though it holds more than the others",
       {{"a", 46000, false},
        {"b", 46000, false},
        {"c", 46000, false},
        {"d", 46000, false},
        {"e", 46000, false, true, kStalled}},
       {"z", 5000, false},
       true,
       0,
       growing,
       70000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture fixture(c.limits);
    for (const Holder& holder : c.holders) {
      ASSERT_TRUE(fixture.Hold(holder));
    }
    ClientTable::Connection* newcomer = fixture.Open(c.newcomer.peer);
    fixture.table().MarkHead(newcomer);
    BodyBudget::Hold hold(newcomer->address->budget);
    std::vector<ClientTable::Connection*> victims;
    if (c.newcomer_holds > 0) {
      ASSERT_TRUE(
          fixture.table().Reserve(newcomer, &hold, c.newcomer_holds, &victims));
      ASSERT_TRUE(victims.empty());
      fixture.table().MarkBody(newcomer);
    }
    EXPECT_EQ(c.reserved, fixture.table().Reserve(
                              newcomer, &hold, c.newcomer.reserved, &victims));
    if (c.victim < 0) {
      EXPECT_TRUE(victims.empty());
    } else {
      ASSERT_EQ(1u, victims.size());
      EXPECT_EQ(c.victim, fixture.IndexOf(victims[0]));
      // Its reservation is given back at once, and it counts no more.
      EXPECT_EQ(0u, fixture.hold(c.victim)->bytes());
      EXPECT_TRUE(victims[0]->evicting);
    }
    EXPECT_EQ(c.newcomer_holds + (c.reserved ? c.newcomer.reserved : 0),
              hold.bytes());
    fixture.table().SetPhase(newcomer, Phase::kAnswering);
  }
}

// A full listener makes room for a new address: a connection that is
// sending its body stays while a stalled one remains, whatever the order
// in which they last moved.
TEST(ClientTableTest, AFullListenerClosesAStalledConnectionFirst) {
  ListenerLimits limits;
  limits.max_connections = 4;
  struct Case {
    const char* name;
    std::vector<Holder> holders;
    const char* newcomer;
    int victim;
    // Connections addresses opened and lost unanswered before.
    std::vector<std::pair<const char*, int>> wasted = {};
  };
  const Case kCases[] = {
      {"the sender moved longest ago",
       {{"a", 100, true},
        {"b", 0, false, false},
        {"c", 100, false},
        {"d", 0, false, false}},
       "e",
       1},
      {"only senders: the one that moved longest ago",
       {{"a", 100, true}, {"b", 100, true}, {"c", 100, true}, {"d", 100, true}},
       "e",
       0},
      {"the address holding the most",
       {{"a", 0, false, false},
        {"b", 0, false, false},
        {"b", 0, false, false},
        {"c", 100, true}},
       "e",
       1},
      {"nobody gives way to an address that holds as many",
       {{"a", 0, false, false},
        {"b", 0, false, false},
        {"c", 0, false, false},
        {"d", 0, false, false}},
       "d",
       -1},
      {"one that sent a byte and stalled goes before fresh ones",
       {{"a", 2, true},
        {"b", 2, true, true, kStalled},
        {"c", 0, false, false},
        {"d", 2, false}},
       "e",
       0},
      {"of stalled ones, the one that sent no byte",
       {{"a", 2, true},
        {"b", 2, false},
        {"c", 2, true, true, kStalled},
        {"d", 2, false}},
       "e",
       1},
      {"an address that reconnects goes first, however fresh",
       Reconnecting(),
       "e",
       1,
       {{"x", 8}}},
      {"an address that reconnects makes room in another that does",
       Reconnecting(),
       "y",
       1,
       {{"x", 8}, {"y", 8}}},
      {"nor does one that does not give way to it",
       Reconnecting(),
       "x",
       -1,
       {{"x", 8}}},
      {"a calmer address may take the room of one that reconnects",
       Reconnecting(),
       "a",
       1,
       {{"x", 8}, {"a", 1}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture fixture(limits);
    for (const auto& [peer, count] : c.wasted) fixture.Waste(peer, count);
    for (const Holder& holder : c.holders) {
      ASSERT_TRUE(fixture.Hold(holder));
    }
    ASSERT_FALSE(fixture.table().HasRoom());
    ClientTable::Connection* victim = fixture.table().VictimFor(c.newcomer);
    EXPECT_EQ(c.victim, fixture.IndexOf(victim));
    EXPECT_EQ(c.victim >= 0, fixture.table().HasRoom());
  }
}

// A full listener whose connections all have requests at their handlers
// or answers being written: a request waiting at its handler gives way to
// an address holding fewer, of the address with the most waiting, the one
// waiting longest first; an answer being written is never cut.
TEST(ClientTableTest, AFullListenerMakesRoomInRequestsWaitingAtHandlers) {
  enum State { kIdle, kWaiting, kWriting };
  struct Held {
    const char* peer;
    State state;
  };
  const struct {
    const char* name;
    // Opened, and handed to their handlers, in this order.
    std::vector<Held> holders;
    const char* newcomer;
    int victim;
  } kCases[] = {
      {"of the address with the most waiting, the one waiting longest",
       {{"a", kWaiting}, {"b", kWaiting}, {"b", kWaiting}, {"c", kWaiting}},
       "e",
       1},
      {"a tie: the one waiting longest",
       {{"a", kWaiting}, {"b", kWaiting}, {"c", kWaiting}, {"d", kWaiting}},
       "e",
       0},
      {"an idle connection goes first",
       {{"a", kWaiting}, {"a", kWaiting}, {"b", kIdle}, {"c", kWaiting}},
       "e",
       2},
      {"answers being written are never cut",
       {{"a", kWriting}, {"a", kWriting}, {"b", kWriting}, {"c", kWriting}},
       "e",
       -1},
      {"the most waiting, not the most connections",
       {{"a", kWriting},
        {"a", kWriting},
        {"a", kWaiting},
        {"b", kWaiting},
        {"b", kWaiting},
        {"c", kWriting}},
       "e",
       3},
      {"one being written stays though its address holds the most",
       {{"a", kWriting}, {"a", kWriting}, {"a", kWriting}, {"b", kWaiting}},
       "e",
       3},
      {"nobody gives way to an address that holds as many",
       {{"a", kWaiting}, {"b", kWaiting}, {"c", kWaiting}, {"d", kWaiting}},
       "d",
       -1},
      {"an address holding one takes the room of one holding two",
       {{"a", kWaiting}, {"b", kWaiting}, {"b", kWaiting}, {"c", kWaiting}},
       "a",
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ListenerLimits limits;
    limits.max_connections = c.holders.size();
    Fixture fixture(limits);
    for (const Held& held : c.holders) {
      ClientTable::Connection* connection = fixture.Open(held.peer);
      if (held.state == kIdle) continue;
      fixture.table().MarkHead(connection);
      fixture.table().MarkAtHandler(connection, true);
      if (held.state == kWriting) {
        fixture.table().MarkAtHandler(connection, false);
      }
    }
    ASSERT_FALSE(fixture.table().HasRoom());
    ClientTable::Connection* victim = fixture.table().VictimFor(c.newcomer);
    EXPECT_EQ(c.victim, fixture.IndexOf(victim));
    EXPECT_EQ(c.victim >= 0, fixture.table().HasRoom());
    if (victim && victim->at_handler) {
      // It counts no more, but its request is still counted done (once its
      // 503 is written) as any other's.
      EXPECT_TRUE(victim->evicting);
      // Its address may have no more waiting (one, in a listener of this
      // size) until its handler answers the one that gave way.
      const ClientTable::Address* address = victim->address;
      EXPECT_FALSE(fixture.table().MayWaitForAnswer(*address));
      fixture.table().MarkGivenWayAnswered(victim->peer);
      EXPECT_EQ(address->at_handler == 0,
                fixture.table().MayWaitForAnswer(*address));
      fixture.table().MarkRequestDone(victim, true);
      EXPECT_FALSE(victim->at_handler);
    }
  }
}

// Requests that gave way at their handlers stop giving way once as many
// as the listener has connections are unanswered, until one is answered.
TEST(ClientTableTest, AListenersWorthOfRequestsGivesWayAtHandlers) {
  ListenerLimits limits;
  limits.max_connections = 4;
  Fixture fixture(limits);
  auto wait_at_handler = [&](const char* peer) {
    ClientTable::Connection* connection = fixture.Open(peer);
    fixture.table().MarkHead(connection);
    fixture.table().MarkAtHandler(connection, true);
    return connection;
  };
  for (const char* peer : {"a", "a", "a", "a"}) wait_at_handler(peer);
  // Each newcomer takes the room of one of "a"'s, whose answer never
  // comes, and waits at its handler in turn.
  const char* kNewcomers[] = {"b", "c", "d", "e"};
  for (const char* peer : kNewcomers) {
    SCOPED_TRACE(peer);
    ClientTable::Connection* victim = fixture.table().VictimFor(peer);
    ASSERT_NE(nullptr, victim);
    EXPECT_EQ("a", victim->peer);
    fixture.table().MarkRequestDone(victim, true);
    wait_at_handler(peer);
  }
  EXPECT_EQ(nullptr, fixture.table().VictimFor("f"));
  fixture.table().MarkGivenWayAnswered("a");
  ClientTable::Connection* victim = fixture.table().VictimFor("f");
  ASSERT_NE(nullptr, victim);
  EXPECT_EQ("b", victim->peer);
}

// What an address wasted outlives its connections, so that reconnecting
// does not wipe it; it is forgotten as time passes, and once as many
// addresses as the listener has connections wasted some since.
TEST(ClientTableTest, WhatAnAddressWastedIsRememberedForAWhile) {
  ListenerLimits limits;
  limits.max_connections = 4;
  const int half_life =
      ClientTable::kChurnHalfLife / base::TimeDelta::Seconds(1);
  const struct {
    const char* name;
    int seconds;
    int others;
    // The index of the holder that gives way: the reconnecting address's
    // fresh one (1), or the stalled one (0).
    int victim;
  } kCases[] = {
      {"remembered", 0, 0, 1},
      {"halved, still first", half_life, 0, 1},
      {"forgotten in time", 4 * half_life, 0, 0},
      {"remembered while fewer others wasted some", 0, 3, 1},
      {"forgotten when as many others did", 0, 4, 0},
  };
  const char* kOthers[] = {"p", "q", "r", "s"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture fixture(limits);
    fixture.Waste("x", 8);
    for (int i = 0; i < c.others; ++i) fixture.Waste(kOthers[i], 1);
    EXPECT_EQ(0u, fixture.table().addresses());
    fixture.clock().Advance(base::TimeDelta::Seconds(c.seconds));
    for (const Holder& holder : Reconnecting()) {
      ASSERT_TRUE(fixture.Hold(holder));
    }
    EXPECT_EQ(4u, fixture.table().addresses());
    EXPECT_EQ(c.victim, fixture.IndexOf(fixture.table().VictimFor("e")));
  }
}

// An address with more requests waiting for their rest than it may have
// loses the longest stalled of them, senders last.
TEST(ClientTableTest, AnAddressOverItsPendingCapLosesItsStalledOnes) {
  ListenerLimits limits;
  limits.max_connections = 32;  // Two of an address's may wait.
  Fixture fixture(limits);
  for (const Holder& holder : std::vector<Holder>{{"a", 100, true},
                                                  {"a", 0, false, false},
                                                  {"b", 0, false, false},
                                                  {"a", 100, false}}) {
    ASSERT_TRUE(fixture.Hold(holder));
  }
  std::vector<ClientTable::Connection*> victims =
      fixture.table().TakeOverPendingCap();
  ASSERT_EQ(1u, victims.size());
  EXPECT_EQ(1, fixture.IndexOf(victims[0]));
  EXPECT_TRUE(fixture.table().TakeOverPendingCap().empty());
}

}  // namespace
}  // namespace webserv
