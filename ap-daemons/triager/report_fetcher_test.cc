// The child report fetcher against scripted children on loopback addresses
// (127.0.0.2 and up, one port for all, as the children share port 80), on a
// loop whose time stands still unless a test moves it: no time-out or
// deadline passes while the exchanges run.

#include "ap-daemons/triager/report_fetcher.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/test_message_loop.h"
#include "testing/fakes/fake_mesh_child.h"
#include "testing/http_stub/http_stub_server.h"
#include "testing/run_loop.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeMeshChild;
using aptest::HttpStubServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr char kStatus[] = "/api/v1/status";
constexpr char kReport[] = "/api/v1/diagnostic-report";

HttpStubServer::Reply Status(const std::string& body, int code = 200) {
  HttpStubServer::Reply reply;
  reply.status = code;
  reply.body = body;
  return reply;
}

HttpStubServer::Reply Report(const std::string& body, int code = 200) {
  HttpStubServer::Reply reply;
  reply.status = code;
  reply.content_type = "application/octet-stream";
  reply.headers = {{"Content-Encoding", "gzip"}};
  reply.body = body;
  return reply;
}

class ReportFetcherTest : public ::testing::Test {
 protected:
  // A child at 127.0.0.|host|; every child listens on the first one's port.
  HttpStubServer* AddChild(int host) {
    auto child = std::make_unique<HttpStubServer>();
    const uint32_t address = (127u << 24) | host;
    EXPECT_TRUE(child->StartOn(address, port_));
    port_ = child->port();
    children_[Address(host)] = std::move(child);
    return children_[Address(host)].get();
  }

  static std::string Address(int host) {
    return "127.0.0." + std::to_string(host);
  }

  // Runs a fetch to its end.
  void Fetch(const std::set<std::string>& hosts) {
    // The port of the children, or one where nothing listens at all.
    ReportFetcher fetcher(CreateXsrfAwareTransport(5),
                          CreateXsrfAwareTransport(45), port_ ? port_ : 9);
    StartFetch(&fetcher, hosts);
    ASSERT_TRUE(aptest::RunLoopUntil([&] { return Done(); }));
  }

  // A hostile child at 127.0.0.|host|, on the others' port.
  FakeMeshChild* AddMeshChild(int host, const FakeMeshChild::Script& script) {
    auto child = std::make_unique<FakeMeshChild>();
    child->SetScript(script);
    EXPECT_TRUE(child->Start((127u << 24) | host, port_));
    port_ = child->port();
    mesh_children_.push_back(std::move(child));
    return mesh_children_.back().get();
  }

  // Starts a fetch; |events_|, |reports_| and |errors_| fill as it goes.
  void StartFetch(ReportFetcher* fetcher, const std::set<std::string>& hosts) {
    fetcher->FetchReports(
        hosts, [this] { events_.push_back("generate"); },
        [this](const ReportFetcher::ReportMap& reports,
               const ReportFetcher::ErrorMap& errors) {
          events_.push_back("done");
          Record(reports, errors);
        });
  }

  void Record(const ReportFetcher::ReportMap& reports,
              const ReportFetcher::ErrorMap& errors) {
    for (const auto& [host, report] : reports) reports_[host] = *report;
    for (const auto& [host, error] : errors) {
      errors_[host] = error->GetMessage();
    }
  }

  bool Done() const {
    return std::find(events_.begin(), events_.end(), "done") != events_.end();
  }

  base::TestMessageLoop loop_;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<FakeMeshChild>> mesh_children_;
  std::map<std::string, std::unique_ptr<HttpStubServer>> children_;
  std::vector<std::string> events_;
  std::map<std::string, std::string> reports_;
  std::map<std::string, std::string> errors_;
};

TEST_F(ReportFetcherTest, OnlyGroupNodesThatServeAReportAreCollected) {
  // A report body is kept as it came: compressed, with any bytes in it.
  const std::string body("\x1f\x8b\x08\x00\x00zip\r\nbody", 14);
  HttpStubServer* leaf = AddChild(2);
  leaf->SetReply(kStatus, Status(R"({"system": {"groupRole": "leaf"}})"));
  leaf->SetReply(kReport, Report(body));
  AddChild(3)->SetReply(kStatus,
                        Status(R"({"system": {"groupRole": "none"}})"));
  HttpStubServer* unavailable = AddChild(5);
  unavailable->SetReply(kStatus,
                        Status(R"({"system": {"groupRole": "root"}})"));
  unavailable->SetReply(kReport,
                        Report("Diagnostics service unavailable", 503));
  AddChild(6)->SetReply(kStatus, Status("<html>status</html>"));
  AddChild(7)->SetReply(kStatus, Status(R"([{"system": {}}])"));
  AddChild(8)->SetReply(kStatus, Status(R"({"system": {"groupRole": 1}})"));
  AddChild(9)->SetReply(kStatus, Status("{}", 404));
  const HttpStubServer::Reply empty = Report("");
  HttpStubServer* empty_report = AddChild(10);
  empty_report->SetReply(kStatus,
                         Status(R"({"system": {"groupRole": "leaf"}})"));
  empty_report->SetReply(kReport, empty);

  // 127.0.0.4 runs no server: the status query is refused.
  Fetch({Address(2), Address(3), Address(4), Address(5), Address(6), Address(7),
         Address(8), Address(9), Address(10)});

  EXPECT_THAT(events_, ElementsAre("generate", "done"));
  EXPECT_THAT(reports_,
              ElementsAre(Pair(Address(10), ""), Pair(Address(2), body)));
  EXPECT_EQ("Host not in our group", errors_[Address(3)]);
  EXPECT_THAT(errors_[Address(4)], HasSubstr("connect"));
  EXPECT_EQ("Unexpected response code: 503", errors_[Address(5)]);
  EXPECT_EQ("Failed to parse response", errors_[Address(6)]);
  EXPECT_EQ("Failed to parse response", errors_[Address(7)]);
  EXPECT_EQ("Failed to parse response", errors_[Address(8)]);
  EXPECT_EQ("Unexpected response code: 404", errors_[Address(9)]);
  EXPECT_EQ(7u, errors_.size());

  // Every request carries the XSRF header; only nodes are asked for a
  // report.
  std::vector<std::string> asked;
  for (const auto& [host, child] : children_) {
    for (const auto& request : child->GetRequests()) {
      EXPECT_EQ("1", request.headers.at("x-xsrf-protection"));
      asked.push_back(host + request.path + "?" + request.query);
    }
  }
  EXPECT_THAT(
      asked,
      ::testing::UnorderedElementsAre(
          Address(10) + kStatus + "?type=system", Address(10) + kReport + "?",
          Address(2) + kStatus + "?type=system", Address(2) + kReport + "?",
          Address(3) + kStatus + "?type=system",
          Address(5) + kStatus + "?type=system", Address(5) + kReport + "?",
          Address(6) + kStatus + "?type=system",
          Address(7) + kStatus + "?type=system",
          Address(8) + kStatus + "?type=system",
          Address(9) + kStatus + "?type=system"));
}

TEST_F(ReportFetcherTest, OwnReportIsMadeWhileDownloadsGoOn) {
  HttpStubServer* slow = AddChild(2);
  slow->SetReply(kStatus, Status(R"({"system": {"groupRole": "leaf"}})"));
  HttpStubServer::Reply report;
  report.hang = true;
  slow->SetReply(kReport, report);
  AddChild(3)->SetReply(kStatus, Status("{}", 500));

  bool generated = false;
  bool done = false;
  ReportFetcher fetcher(CreateXsrfAwareTransport(5),
                        CreateXsrfAwareTransport(45), port_);
  fetcher.FetchReports(
      {Address(2), Address(3)}, [&] { generated = true; },
      [&](const ReportFetcher::ReportMap& reports,
          const ReportFetcher::ErrorMap& errors) {
        Record(reports, errors);
        done = true;
      });
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return generated; }));
  // The download is asked for and unanswered; ending it ends the fetch. The
  // loop runs meanwhile: the fetcher asks for it once the status arrives,
  // which on a busy machine can come after the own report.
  ASSERT_TRUE(
      aptest::RunLoopUntil([&] { return slow->GetRequests().size() >= 2; },
                           base::TimeDelta::Seconds(10)));
  EXPECT_FALSE(done);
  slow->Stop();
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return done; }));
  EXPECT_EQ(2u, errors_.size());
}

TEST_F(ReportFetcherTest, NoHostsRunsBothCallbacksInsideTheCall) {
  Fetch({});
  EXPECT_THAT(events_, ElementsAre("generate", "done"));
  EXPECT_TRUE(reports_.empty());
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ReportFetcherTest, OversizedReportsAreRefused) {
  const std::string leaf_status = R"({"system": {"groupRole": "leaf"}})";
  // One child floods with ten times the limit: refused at the limit, never
  // buffered whole.
  HttpStubServer* huge = AddChild(2);
  huge->SetReply(kStatus, Status(leaf_status));
  huge->SetReply(kReport, Report(std::string(10 * 1000 * 1000, 'x')));
  // Two fit one by one but not together: the second to arrive is refused.
  for (int host : {3, 4}) {
    HttpStubServer* child = AddChild(host);
    child->SetReply(kStatus, Status(leaf_status));
    child->SetReply(kReport, Report(std::string(600 << 10, 'a' + host)));
  }

  // The total counts as the bodies arrive: once the first two took it, a
  // report announced past what is left is refused at its head, not read.
  HttpStubServer* late = AddChild(5);
  HttpStubServer::Reply late_status = Status(leaf_status);
  late_status.delay = std::chrono::milliseconds(1000);
  late->SetReply(kStatus, late_status);
  HttpStubServer::Reply announced;
  announced.raw =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: 900000\r\n\r\n" +
      std::string(100, 'z');
  late->SetReply(kReport, announced);
  // A status is small: a child may not make us hold a large one.
  HttpStubServer* chatty = AddChild(6);
  chatty->SetReply(kStatus,
                   Status(R"({"system": {"groupRole": "leaf"}, "pad": ")" +
                          std::string(100000, 'p') + "\"}"));

  // Smaller limits than the daemon's keep the test quick.
  bool done = false;
  ReportFetcher fetcher(CreateXsrfAwareTransport(5),
                        CreateXsrfAwareTransport(45), port_, 1 << 20, 1 << 20);
  fetcher.FetchReports(
      {Address(2), Address(3), Address(4), Address(5), Address(6)}, [] {},
      [&](const ReportFetcher::ReportMap& reports,
          const ReportFetcher::ErrorMap& errors) {
        Record(reports, errors);
        done = true;
      });
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return done; }));
  EXPECT_THAT(errors_[Address(2)], HasSubstr("larger than 1048576 bytes"));
  ASSERT_EQ(1u, reports_.size());
  const std::string kept = reports_.begin()->first;
  const std::string refused = kept == Address(3) ? Address(4) : Address(3);
  EXPECT_EQ(600u << 10, reports_.begin()->second.size());
  EXPECT_EQ("Child reports exceed 1048576 bytes in total", errors_[refused]);
  EXPECT_EQ("Child reports exceed 1048576 bytes in total", errors_[Address(5)]);
  EXPECT_THAT(errors_[Address(6)], HasSubstr("larger than 16384 bytes"));
}

// A child's report is shared by every report that sends it: readers that
// hold it, however many and however slowly they read, hold one copy, which
// counts against the total once. A report asked for meanwhile gets it too,
// from the one download while it is in flight and from the held copy while
// that is recent; past that the child is asked again, with the total as
// the backstop.
TEST_F(ReportFetcherTest, ReadersShareOneCopyOfAChildsReport) {
  const std::string leaf_status = R"({"system": {"groupRole": "leaf"}})";
  HttpStubServer* child = AddChild(2);
  child->SetReply(kStatus, Status(leaf_status));
  child->SetReply(kReport, Report(std::string(600 << 10, 'a')));
  // Fits beside one copy of the first, not beside two.
  HttpStubServer* other = AddChild(3);
  other->SetReply(kStatus, Status(leaf_status));
  other->SetReply(kReport, Report(std::string(300 << 10, 'b')));
  ReportFetcher fetcher(CreateXsrfAwareTransport(5),
                        CreateXsrfAwareTransport(45), port_, 1 << 20, 1 << 20);
  auto reports_asked = [&](HttpStubServer* server) {
    size_t asked = 0;
    for (const auto& request : server->GetRequests()) {
      asked += request.path == kReport;
    }
    return asked;
  };

  // What the readers hold, as their report streams do.
  std::vector<ReportFetcher::ReportMap> readers;
  size_t pending = 0;
  auto start = [&](const std::set<std::string>& hosts) {
    ++pending;
    fetcher.FetchReports(
        hosts, [] {},
        [&](const ReportFetcher::ReportMap& reports,
            const ReportFetcher::ErrorMap& errors) {
          Record(reports, errors);
          readers.push_back(reports);
          --pending;
        });
  };
  auto wait = [&] {
    ASSERT_TRUE(aptest::RunLoopUntil([&] { return pending == 0; }));
  };
  // Asked for together: one download for all.
  for (int i = 0; i < 4; ++i) start({Address(2)});
  wait();
  // Asked for while those are read: the copy they hold.
  for (int i = 0; i < 60; ++i) start({Address(2)});
  wait();
  ASSERT_EQ(64u, readers.size());
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(1u, reports_asked(child));
  for (const auto& reports : readers) {
    ASSERT_EQ(1u, reports.count(Address(2)));
    EXPECT_EQ(readers[0].at(Address(2)), reports.at(Address(2)));
  }
  // A further reader gets both: the held copy counts once.
  start({Address(2), Address(3)});
  wait();
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(300u << 10, reports_[Address(3)].size());
  EXPECT_EQ(readers[0].at(Address(2)), readers.back().at(Address(2)));
  EXPECT_EQ(1u, reports_asked(child));

  // Too old to pass for current: asked again, and refused while the old
  // copies are held.
  loop_.FastForwardBy(kChildReportReuse + base::TimeDelta::Seconds(1));
  start({Address(2)});
  wait();
  EXPECT_EQ(2u, reports_asked(child));
  EXPECT_EQ("Child reports exceed 1048576 bytes in total", errors_[Address(2)]);
  // Once the readers let go, all of it is back.
  readers.clear();
  errors_.clear();
  start({Address(2), Address(3)});
  wait();
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(3u, reports_asked(child));
  ASSERT_EQ(1u, readers.size());
  EXPECT_EQ(2u, readers[0].size());
}

// A host that poses as a child cannot make us hold what it sends: one
// child's report stops at a few MiB, whether announced or not.
TEST_F(ReportFetcherTest, AChildsReportIsCappedFarBelowWhatItSends) {
  const size_t kSent = 31 * 1024 * 1024;
  FakeMeshChild::Script announced;
  announced.report = FakeMeshChild::Report::kFlood;
  announced.flood_bytes = kSent;
  FakeMeshChild* flood = AddMeshChild(2, announced);
  FakeMeshChild::Script unannounced = announced;
  unannounced.report = FakeMeshChild::Report::kUnannouncedFlood;
  FakeMeshChild* stream = AddMeshChild(3, unannounced);
  // A real report, as big as one gets, still fits beside them.
  FakeMeshChild::Script real;
  real.body = std::string(1024 * 1024, 'r');
  AddMeshChild(4, real);

  ReportFetcher fetcher(CreateXsrfAwareTransport(5),
                        CreateXsrfAwareTransport(45), port_);
  StartFetch(&fetcher, {Address(2), Address(3), Address(4)});
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return Done(); }));
  const std::string too_large =
      "larger than " + std::to_string(kMaxChildReportSize) + " bytes";
  EXPECT_THAT(errors_[Address(2)], HasSubstr(too_large));
  EXPECT_THAT(errors_[Address(3)], HasSubstr(too_large));
  // By size first: a failure does not print megabytes.
  ASSERT_EQ(1u, reports_.size());
  EXPECT_EQ(real.body.size(), reports_[Address(4)].size());
  EXPECT_TRUE(reports_[Address(4)] == real.body);
  // The flood was cut off: the fetcher hung up long before its end.
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return flood->reports_in_progress() == 0 &&
           stream->reports_in_progress() == 0;
  }));
  EXPECT_LT(flood->report_bytes_sent() + stream->report_bytes_sent(), kSent);
}

// Hosts that pose as children and answer at once with reports of the
// largest size cannot crowd out a real child that answers after them, as a
// node building its own report does: every child asked keeps a floor of
// the total, and what the hosts took beyond theirs does not reach into it.
TEST_F(ReportFetcherTest, FullSizeHostilePartsLeaveTheRealChildItsPart) {
  FakeMeshChild::Script hostile;
  hostile.report = FakeMeshChild::Report::kFlood;
  hostile.flood_bytes = kMaxChildReportSize;
  std::vector<FakeMeshChild*> floods;
  for (int host = 2; host <= 5; ++host) {
    floods.push_back(AddMeshChild(host, hostile));
  }
  FakeMeshChild::Script real;
  real.body = std::string(300 * 1024, 'r');
  // Held until the hosts have sent all they could.
  real.delay = std::chrono::minutes(1);
  FakeMeshChild* child = AddMeshChild(6, real);

  ReportFetcher fetcher(CreateXsrfAwareTransport(5),
                        CreateXsrfAwareTransport(45), port_);
  for (int round = 0; round < 2; ++round) {
    events_.clear();
    reports_.clear();
    errors_.clear();
    StartFetch(&fetcher,
               {Address(2), Address(3), Address(4), Address(5), Address(6)});
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      for (FakeMeshChild* flood : floods) {
        if (flood->report_requests() <= static_cast<size_t>(round) ||
            flood->reports_in_progress() > 0) {
          return false;
        }
      }
      return child->report_requests() > static_cast<size_t>(round);
    }));
    child->Release();
    ASSERT_TRUE(aptest::RunLoopUntil([&] { return Done(); }));
    // By size first: a failure does not print megabytes.
    ASSERT_EQ(1u, reports_.count(Address(6))) << errors_[Address(6)];
    EXPECT_EQ(real.body.size(), reports_[Address(6)].size());
    EXPECT_TRUE(reports_[Address(6)] == real.body);
    // The hosts had the rest, and no more: some of them did not fit.
    size_t hostile_bytes = 0;
    for (const auto& [host, report] : reports_) {
      if (host != Address(6)) hostile_bytes += report.size();
    }
    EXPECT_LE(hostile_bytes + real.body.size(), kMaxChildReportsTotalSize);
    EXPECT_GE(reports_.size(), 3u);
    for (const auto& [host, error] : errors_) {
      EXPECT_EQ(error, "Child reports exceed " +
                           std::to_string(kMaxChildReportsTotalSize) +
                           " bytes in total")
          << host;
    }
  }
}

// Children that answer too slowly end at the fetch's deadline, wherever
// they are, and the fetch answers then: a report is never held longer.
TEST_F(ReportFetcherTest, SlowChildrenEndAtTheDeadline) {
  FakeMeshChild::Script slow_script;
  slow_script.report = FakeMeshChild::Report::kTrickle;
  FakeMeshChild* trickle = AddMeshChild(2, slow_script);
  HttpStubServer::Reply hang;
  hang.hang = true;
  AddChild(3)->SetReply(kStatus, hang);
  HttpStubServer* silent = children_[Address(3)].get();

  const struct {
    const char* name;
    std::set<std::string> hosts;
    // Shorter than the status time-out: a status query is pending too.
    base::TimeDelta deadline;
  } kCases[] = {
      {"downloading", {Address(2), Address(3)}, kChildReportsDeadline},
      {"asking", {Address(3)}, base::TimeDelta::Seconds(2)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    errors_.clear();
    const size_t asked = trickle->report_requests();
    const size_t statuses = silent->GetRequests().size();
    ReportFetcher fetcher(CreateXsrfAwareTransport(5),
                          CreateXsrfAwareTransport(45), port_, 1 << 20, 1 << 20,
                          c.deadline);
    StartFetch(&fetcher, c.hosts);
    // Everything asked and nothing answered; time stands still until then.
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      return (!c.hosts.count(Address(2)) ||
              trickle->report_requests() > asked) &&
             silent->GetRequests().size() > statuses;
    }));
    EXPECT_FALSE(Done());
    loop_.FastForwardBy(c.deadline - base::TimeDelta::Milliseconds(1));
    if (c.hosts.count(Address(2))) {
      EXPECT_THAT(events_, ElementsAre("generate"));
    } else {
      EXPECT_THAT(events_, IsEmpty());
    }
    loop_.FastForwardBy(base::TimeDelta::Milliseconds(1));
    EXPECT_THAT(events_, ElementsAre("generate", "done"));
    EXPECT_TRUE(reports_.empty());
    EXPECT_EQ(c.hosts.size(), errors_.size());
    const std::string timed_out = "No answer within " +
                                  std::to_string(c.deadline.InMilliseconds()) +
                                  " ms";
    if (c.hosts.count(Address(2))) {
      EXPECT_THAT(errors_[Address(2)], HasSubstr(timed_out));
      // The status time-out came first.
      EXPECT_THAT(errors_[Address(3)], HasSubstr("5000 ms"));
    } else {
      EXPECT_THAT(errors_[Address(3)], HasSubstr(timed_out));
    }
  }
  // The slow child's connection was closed at the deadline.
  ASSERT_TRUE(aptest::RunLoopUntil(
      [&] { return trickle->reports_in_progress() == 0; }));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
