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

  // A new client of |address| that connected at |at|, not yet counted.
  TcpClients::Client* New(const std::string& address, int at) {
    clients_.emplace_back();
    TcpClients::Client* client = &clients_.back();
    client->id = clients_.size();
    client->address = address;
    client->opened = t(at);
    client->last_activity = t(at);
    return client;
  }
  // A client that has a slot and has done nothing.
  TcpClients::Client* Open(const std::string& address, int at) {
    TcpClients::Client* client = New(address, at);
    table_.Add(client);
    return client;
  }
  // A client accepted at |at| as the table says.
  TcpClients::Arrival Arrive(const std::string& address, int at) {
    return table_.Arrive(New(address, at), t(at));
  }
  // The ids of the client seated at |at| and of its victim (0: none).
  std::pair<uint64_t, uint64_t> SeatNext(int at) {
    std::optional<TcpClients::Seat> seat = table_.SeatNext(t(at));
    if (!seat) return {0, 0};
    return {seat->client->id, seat->victim ? seat->victim->id : 0};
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

  // Four may wait; an address that gave way is refused until it has not
  // tried for 5 s, and three such addresses are remembered.
  TcpClients::Limits limits_{10,         3, seconds(10), seconds(3),
                             seconds(1), 4, seconds(5),  3};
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

// An address holds at most three connections, served or waiting; once
// every slot is taken, newcomers wait, up to four, and more are refused.
TEST_F(TcpClientsTest, ArrivalsAreServedWaitOrAreRefused) {
  using Arrival = TcpClients::Arrival;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Arrive("10.0.0.1", 0), Arrival::kServed);
  EXPECT_EQ(Arrive("10.0.0.1", 0), Arrival::kRefused);
  EXPECT_EQ(table_.HeldBy("10.0.0.1"), 3u);
  table_.Remove(&clients_[0]);
  table_.Remove(&clients_[0]);  // Twice is once.
  EXPECT_EQ(table_.HeldBy("10.0.0.1"), 2u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Arrive("10.0.1." + std::to_string(i), 0), Arrival::kServed);
  }
  ASSERT_TRUE(table_.full());
  EXPECT_EQ(Arrive("10.0.0.1", 0), Arrival::kWaiting);
  EXPECT_EQ(Arrive("10.0.0.1", 0), Arrival::kRefused)
      << "two served, one waits";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Arrive("10.0.2." + std::to_string(i), 0), Arrival::kWaiting);
  }
  EXPECT_EQ(Arrive("10.0.3.1", 0), Arrival::kRefused) << "four wait";
  EXPECT_EQ(table_.waiting(), 4u);

  // A waiting client that gives up leaves its place.
  table_.Remove(&clients_[clients_.size() - 2]);
  EXPECT_EQ(table_.waiting(), 3u);
  EXPECT_EQ(Arrive("10.0.3.1", 0), Arrival::kWaiting);

  // Connections being closed give no room.
  for (TcpClients::Client& client : clients_) client.doomed = !client.waiting;
  EXPECT_EQ(table_.NextRoom(), std::nullopt);
  EXPECT_EQ(SeatNext(1000), std::make_pair(uint64_t{0}, uint64_t{0}));
}

// Waiting clients take slots in the order they came, each once the
// connection that gives way to it has been open a while, and count as
// opened from then; a slot that frees goes to the first at once.
TEST_F(TcpClientsTest, WaitingClientsAreSeatedInTurn) {
  for (int i = 0; i < 7; ++i) Waiting("10.0.0." + std::to_string(1 + i), 10);
  for (int i = 0; i < 3; ++i) Waiting("10.0.0.30", 20);
  ASSERT_TRUE(table_.full());
  ASSERT_EQ(Arrive("10.0.0.40", 20), TcpClients::Arrival::kWaiting);
  ASSERT_EQ(Arrive("10.0.0.41", 20), TcpClients::Arrival::kWaiting);
  EXPECT_EQ(table_.NextExpiry(), std::nullopt) << "waiting is not idling";
  EXPECT_EQ(table_.NextRoom(), t(21));
  EXPECT_EQ(SeatNext(20), std::make_pair(uint64_t{0}, uint64_t{0}));
  // The address holding the most gives way.
  EXPECT_EQ(SeatNext(21), std::make_pair(uint64_t{11}, uint64_t{8}));
  EXPECT_TRUE(clients_[7].doomed);
  table_.Remove(&clients_[7]);
  EXPECT_EQ(table_.HeldBy("10.0.0.40"), 1u);
  EXPECT_EQ(clients_[10].opened, t(21));
  EXPECT_EQ(SeatNext(21), std::make_pair(uint64_t{12}, uint64_t{9}));
  table_.Remove(&clients_[8]);
  EXPECT_EQ(table_.waiting(), 0u);
  EXPECT_EQ(table_.NextRoom(), std::nullopt);

  ASSERT_EQ(Arrive("10.0.0.42", 22), TcpClients::Arrival::kWaiting);
  table_.Remove(&clients_[0]);
  EXPECT_EQ(table_.NextRoom(), Clock::time_point()) << "at once";
  EXPECT_EQ(SeatNext(22), std::make_pair(uint64_t{13}, uint64_t{0}));
}

// While every slot is taken, an address whose client gave way is refused
// for as long as it keeps trying within 5 s; with a slot free it is served.
// Of the addresses that gave way, the three that tried last are kept.
TEST_F(TcpClientsTest, AnAddressThatGaveWayIsRefusedWhileItKeepsTrying) {
  using Arrival = TcpClients::Arrival;
  for (int i = 0; i < 10; ++i) Waiting("10.0.0." + std::to_string(1 + i), 0);
  ASSERT_EQ(Arrive("10.0.1.1", 10), Arrival::kWaiting);
  ASSERT_EQ(SeatNext(10), std::make_pair(uint64_t{11}, uint64_t{1}));
  table_.Remove(&clients_[0]);
  EXPECT_EQ(Arrive("10.0.0.1", 12), Arrival::kRefused);
  EXPECT_EQ(Arrive("10.0.0.1", 16), Arrival::kRefused);
  EXPECT_EQ(Arrive("10.0.0.1", 20), Arrival::kRefused);
  EXPECT_EQ(Arrive("10.0.0.1", 25), Arrival::kWaiting);
  table_.Remove(&clients_.back());

  // Three more give way: the first is forgotten.
  for (int i = 2; i <= 4; ++i) {
    ASSERT_EQ(Arrive("10.0.2." + std::to_string(i), 30), Arrival::kWaiting);
    const std::pair<uint64_t, uint64_t> seat = SeatNext(30);
    ASSERT_NE(seat.second, 0u);
    table_.Remove(&clients_[seat.second - 1]);
  }
  EXPECT_EQ(Arrive("10.0.0.2", 31), Arrival::kRefused);
  EXPECT_EQ(Arrive("10.0.0.3", 31), Arrival::kRefused);
  EXPECT_EQ(Arrive("10.0.0.4", 31), Arrival::kRefused);
  ASSERT_EQ(Arrive("10.0.2.5", 31), Arrival::kWaiting);
  // 10.0.0.5 gives way, and 10.0.0.2 is forgotten.
  ASSERT_EQ(SeatNext(31).second, 5u);
  table_.Remove(&clients_[4]);
  EXPECT_EQ(Arrive("10.0.0.2", 31), Arrival::kWaiting)
      << "more than three remembered";

  // A free slot serves anyone.
  table_.Remove(&clients_.back());
  table_.Remove(&clients_[5]);
  EXPECT_FALSE(table_.full());
  EXPECT_EQ(Arrive("10.0.0.3", 32), Arrival::kServed);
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
