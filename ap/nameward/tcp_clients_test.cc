#include "ap/nameward/tcp_clients.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace quorvane {
namespace ap {
namespace nameward {
namespace {

using Clock = TcpClients::Clock;
using std::chrono::seconds;

// A table of clients at fixed times: t(n) is n seconds after the start.
class TcpClientsTest : public ::testing::Test {
 protected:
  static Clock::time_point t(int n) { return Clock::time_point() + seconds(n); }

  // A client of |address| that connected at |at| and has done nothing.
  TcpClients::Client* Open(const std::string& address, int at) {
    clients_.emplace_back();
    TcpClients::Client* client = &clients_.back();
    client->id = clients_.size();
    client->address = address;
    client->opened = t(at);
    client->last_activity = t(at);
    table_.Add(client);
    return client;
  }
  // A client with a query waiting for its answer since |since|.
  TcpClients::Client* Waiting(const std::string& address, int since) {
    TcpClients::Client* client = Open(address, since);
    table_.QueryStarted(client, t(since));
    return client;
  }
  // A client that sent part of a message at |at|.
  TcpClients::Client* Reading(const std::string& address, int at) {
    TcpClients::Client* client = Open(address, at);
    client->reading = true;
    client->message_start = t(at);
    return client;
  }

  uint64_t VictimFor(const std::string& address) {
    TcpClients::Client* victim = table_.VictimFor(address);
    return victim ? victim->id : 0;
  }

  TcpClients::Limits limits_{10, 3, seconds(10), seconds(3), seconds(1)};
  TcpClients table_{limits_};
  std::deque<TcpClients::Client> clients_;
};

// Clients that always have a query in flight against a slow resolver give
// way to a newcomer too, the one waiting longest first; a client of an
// address that holds no more than the newcomer's keeps its slot.
TEST_F(TcpClientsTest, ClientsWaitingForAnswersGiveWayLongestWaitingFirst) {
  for (int i = 0; i < 10; ++i) {
    Waiting("10.0.0." + std::to_string(1 + i / 2), 20 + (i * 7) % 10);
  }
  ASSERT_TRUE(table_.full());
  // The query of client 1 has waited since t(20), the longest.
  EXPECT_EQ(VictimFor("10.0.0.9"), 1u);
  // A later query does not make the wait shorter; its answer, while
  // another still waits, does not either.
  table_.QueryStarted(&clients_[0], t(40));
  table_.QueryEnded(&clients_[0], t(41));
  EXPECT_EQ(VictimFor("10.0.0.9"), 1u);
  // With no query left waiting, a new one starts its wait anew.
  table_.QueryEnded(&clients_[0], t(42));
  table_.QueryStarted(&clients_[0], t(43));
  EXPECT_EQ(VictimFor("10.0.0.9"), 4u);  // Waiting since t(21).
  // Every address holds two: one of them may not take another's slot.
  EXPECT_EQ(VictimFor("10.0.0.1"), 0u);
}

TEST_F(TcpClientsTest, WhoGivesWayFirst) {
  struct Case {
    const char* what;
    std::function<void()> fill;
    std::string newcomer;
    uint64_t victim;
  } cases[] = {
      {"the longest held goes first, waiting for answers or not",
       [&] {
         Waiting("10.0.0.1", 1);
         Open("10.0.0.2", 5);
       },
       "10.0.0.3", 1},
      {"a newcomer is not the next to go",
       [&] {
         Open("10.0.0.1", 5);
         Waiting("10.0.0.2", 1);
       },
       "10.0.0.3", 2},
      {"an unfinished message counts from its first byte",
       [&] {
         Open("10.0.0.1", 3);
         Reading("10.0.0.2", 1)->last_activity = t(6);
       },
       "10.0.0.3", 2},
      {"the address holding the most goes first",
       [&] {
         Waiting("10.0.0.1", 1);
         Waiting("10.0.0.2", 5);
         Waiting("10.0.0.2", 6);
       },
       "10.0.0.3", 2},
      {"only addresses holding more than the newcomer's",
       [&] {
         Waiting("10.0.0.1", 1);
         Waiting("10.0.0.2", 5);
         Waiting("10.0.0.2", 6);
       },
       "10.0.0.1", 2},
      {"a client that has finished asking waits for its answers",
       [&] {
         Waiting("10.0.0.1", 1)->read_closed = true;
         Open("10.0.0.2", 5);
       },
       "10.0.0.3", 1},
      {"a client being closed is none",
       [&] {
         Open("10.0.0.1", 1)->doomed = true;
         Waiting("10.0.0.2", 5);
       },
       "10.0.0.3", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (TcpClients::Client& client : clients_) table_.Remove(&client);
    clients_.clear();
    c.fill();
    EXPECT_EQ(VictimFor(c.newcomer), c.victim);
  }
}

TEST_F(TcpClientsTest, CountsByAddressAndBeingClosedIsNoRoom) {
  TcpClients::Client* a = Open("10.0.0.1", 0);
  Open("10.0.0.1", 0);
  Open("10.0.0.1", 0);
  EXPECT_EQ(table_.HeldBy("10.0.0.1"), 3u);
  EXPECT_FALSE(table_.MayOpen("10.0.0.1"));
  EXPECT_TRUE(table_.MayOpen("10.0.0.2"));
  table_.Remove(a);
  table_.Remove(a);  // Twice is once.
  EXPECT_EQ(table_.HeldBy("10.0.0.1"), 2u);
  EXPECT_TRUE(table_.MayOpen("10.0.0.1"));

  for (size_t i = 0; i < clients_.size(); ++i) clients_[i].doomed = true;
  EXPECT_FALSE(table_.MayMakeRoom(t(1000)));
  EXPECT_EQ(table_.NextRoom(), std::nullopt);
  EXPECT_EQ(VictimFor("10.0.0.2"), 0u);
  clients_[1].doomed = false;
  EXPECT_TRUE(table_.MayMakeRoom(t(1000)));
}

// Clients that reconnect as soon as they are closed cannot take each
// other's slots, or a newcomer's, at once: a full table makes room only once
// the connection that would give way has been open a while, and until then
// no other goes in its place.
TEST_F(TcpClientsTest, RoomOnlyOnceTheOneToGiveWayHasBeenOpenAWhile) {
  for (int i = 0; i < 7; ++i) Waiting("10.0.0." + std::to_string(1 + i), 10);
  for (int i = 0; i < 3; ++i) Waiting("10.0.0.30", 20);
  ASSERT_TRUE(table_.full());
  EXPECT_EQ(VictimFor("10.0.0.40"), 8u);
  EXPECT_EQ(table_.NextRoom(), t(21));
  EXPECT_FALSE(table_.MayMakeRoom(t(20)));
  EXPECT_TRUE(table_.MayMakeRoom(t(21)));
  for (int i = 7; i < 10; ++i) clients_[i].doomed = true;
  EXPECT_EQ(VictimFor("10.0.0.40"), 1u);
  EXPECT_EQ(table_.NextRoom(), t(11));
}

// Idle clients and tricklers expire; a client waiting for its answers is
// not idle, and its idle time starts again with its last answer.
TEST_F(TcpClientsTest, IdleAndTricklingClientsExpire) {
  TcpClients::Client* idle = Open("10.0.0.1", 0);
  TcpClients::Client* trickler = Reading("10.0.0.2", 4);
  trickler->last_activity = t(6);
  TcpClients::Client* waiting = Waiting("10.0.0.3", 0);
  EXPECT_EQ(table_.NextExpiry(), t(7));
  EXPECT_EQ(table_.Expired(t(6)), std::vector<uint64_t>{});
  EXPECT_EQ(table_.Expired(t(7)), std::vector<uint64_t>{trickler->id});
  EXPECT_EQ(table_.Expired(t(10)),
            (std::vector<uint64_t>{idle->id, trickler->id}));
  table_.Remove(idle);
  table_.Remove(trickler);
  EXPECT_EQ(table_.NextExpiry(), std::nullopt);
  EXPECT_EQ(table_.Expired(t(60)), std::vector<uint64_t>{});
  table_.QueryEnded(waiting, t(30));
  EXPECT_EQ(table_.NextExpiry(), t(40));
  EXPECT_EQ(table_.Expired(t(40)), std::vector<uint64_t>{waiting->id});
}

}  // namespace
}  // namespace nameward
}  // namespace ap
}  // namespace quorvane
