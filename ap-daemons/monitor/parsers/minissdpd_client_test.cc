// The SSDP daemon client against the fake daemon's socket in a temporary
// directory: the request bytes, replies whole, in pieces and past one read,
// broken replies, and queries that replace each other.

#include "ap-daemons/monitor/parsers/minissdpd_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/kestro/io_handler.h"
#include "platform/kestro/sockets.h"
#include "testing/fakes/fake_minissdpd.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using Service = aptest::SsdpDaemonStub::Service;

std::vector<std::string> Locations(const std::vector<SsdpService>& services) {
  std::vector<std::string> locations;
  for (const SsdpService& service : services) {
    locations.push_back(service.location);
  }
  return locations;
}

class MiniSsdpdClientTest : public ::testing::Test {
 protected:
  MiniSsdpdClientTest()
      : dir_("ssdp"),
        path_(dir_.path() + "/minissdpd.sock"),
        daemon_(path_),
        client_(std::make_unique<kestro::Sockets>(),
                std::make_unique<kestro::IOHandlerFactory>(), path_) {}

  void SetUp() override { ASSERT_TRUE(daemon_.Start()); }

  // Runs one query: the services, or none when the callback did not run
  // (within 300 ms of real time when none is expected).
  std::optional<std::vector<SsdpService>> Query(bool expect_callback = true) {
    std::optional<std::vector<SsdpService>> result;
    client_.QueryRootDevices([&](const std::vector<SsdpService>& services) {
      result = services;
    });
    aptest::RunLoopUntil([&]() { return result.has_value(); },
                         expect_callback ? base::TimeDelta::Seconds(5)
                                         : base::TimeDelta::Milliseconds(300));
    return result;
  }

  void Answer(std::string bytes, size_t piece_size = 0, bool close = true) {
    daemon_.SetRequestHook([bytes, piece_size, close](
                               int, const std::string&,
                               aptest::SsdpDaemonStub::Answer* answer) {
      answer->bytes = bytes;
      answer->piece_size = piece_size;
      answer->close = close;
    });
  }

  base::MessageLoop loop_;
  aptest::ScopedTempDir dir_;
  const std::string path_;
  aptest::SsdpDaemonStub daemon_;
  MiniSsdpdClient client_;
};

TEST_F(MiniSsdpdClientTest, AsksForRootDevicesAndDecodesTheReply) {
  daemon_.SetServices({{"http://192.168.86.40:8080/desc.xml",
                        "upnp:rootdevice", "uuid:tv::upnp:rootdevice"},
                       {"http://192.168.86.41/d", "upnp:rootdevice", ""}});
  std::optional<std::vector<SsdpService>> services = Query();
  ASSERT_EQ(daemon_.raw_requests().size(), 1u);
  EXPECT_EQ(daemon_.raw_requests()[0],
            std::string("\x01\x0f") + "upnp:rootdevice");
  ASSERT_TRUE(services);
  ASSERT_EQ(services->size(), 2u);
  EXPECT_EQ((*services)[0].location, "http://192.168.86.40:8080/desc.xml");
  EXPECT_EQ((*services)[0].type, "upnp:rootdevice");
  EXPECT_EQ((*services)[0].usn, "uuid:tv::upnp:rootdevice");
  EXPECT_EQ((*services)[1].usn, "");
}

TEST_F(MiniSsdpdClientTest, EmptyListIsDelivered) {
  Answer(std::string(1, '\0'));
  std::optional<std::vector<SsdpService>> services = Query();
  ASSERT_TRUE(services);
  EXPECT_TRUE(services->empty());
}

TEST_F(MiniSsdpdClientTest, ThreeLettersAndTwoEmptyTexts) {
  Answer(std::string("\x01\x03" "abc\x00\x00", 7));
  std::optional<std::vector<SsdpService>> services = Query();
  ASSERT_TRUE(services);
  ASSERT_EQ(services->size(), 1u);
  EXPECT_EQ((*services)[0].location, "abc");
  EXPECT_EQ((*services)[0].type, "");
}

// A reply that arrives in pieces, and one larger than a single read, is
// decoded whole.
TEST_F(MiniSsdpdClientTest, ReplyInPiecesAndPastOneReadIsDecoded) {
  std::vector<Service> many;
  for (int i = 0; i < 40; ++i) {
    many.push_back({"http://192.168.86." + std::to_string(i) + "/" +
                        std::string(200, 'p'),
                    "upnp:rootdevice", "uuid:" + std::to_string(i)});
  }
  const std::string reply = aptest::SsdpDaemonStub::EncodeReply(many);
  ASSERT_GT(reply.size(), MiniSsdpdClient::kReadSize);

  for (size_t piece_size : {size_t{0}, size_t{5}, size_t{1500}}) {
    SCOPED_TRACE(piece_size);
    // The daemon keeps the connection open: the reply itself says when it
    // is complete.
    Answer(piece_size == 5 ? aptest::SsdpDaemonStub::EncodeReply(
                                 {many[0], many[1]})
                           : reply,
           piece_size, /*close=*/false);
    std::optional<std::vector<SsdpService>> services = Query();
    ASSERT_TRUE(services);
    const size_t expected = piece_size == 5 ? 2 : 40;
    ASSERT_EQ(services->size(), expected);
    EXPECT_EQ(Locations(*services).back(), many[expected - 1][0]);
  }
}

struct BrokenCase {
  const char* name;
  std::string bytes;
  bool warns;
};

class MiniSsdpdClientBrokenTest
    : public MiniSsdpdClientTest,
      public ::testing::WithParamInterface<BrokenCase> {};

// Replies that end early or can never be whole: no callback.
TEST_P(MiniSsdpdClientBrokenTest, GivesNoCallback) {
  Answer(GetParam().bytes);
  logging::ScopedLogCapture log;
  EXPECT_FALSE(Query(/*expect_callback=*/false));
  EXPECT_EQ(log.Contains(logging::LOGGING_WARNING, "Failed to decode services"),
            GetParam().warns);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MiniSsdpdClientBrokenTest,
    ::testing::Values(
        BrokenCase{"NoData", "", false},
        BrokenCase{"CountTwoOneService",
                   std::string("\x02\x01" "a\x01" "b\x01" "c", 7), true},
        BrokenCase{"EndsInsideALength", std::string("\x01\x81", 2), true},
        // A length of six 7-bit groups is no length of the daemon's.
        BrokenCase{"OverlongLength",
                   std::string("\x01\xff\xff\xff\xff\xff\x01", 7), true},
        BrokenCase{"LengthPastTheCap", std::string("\x01\x90\x80\x80\x00", 5),
                   true}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(MiniSsdpdClientTest, OverlongReplyIsDropped) {
  std::string reply(1, '\x01');
  EncodeSsdpLength(MiniSsdpdClient::kMaxReplySize, &reply);
  reply += std::string(MiniSsdpdClient::kMaxReplySize, 'x');
  Answer(reply, /*piece_size=*/0, /*close=*/false);
  logging::ScopedLogCapture log;
  EXPECT_FALSE(Query(/*expect_callback=*/false));
  EXPECT_TRUE(log.Contains("SSDP daemon reply too long"));
}

TEST_F(MiniSsdpdClientTest, NoDaemonNoCallback) {
  MiniSsdpdClient client(std::make_unique<kestro::Sockets>(),
                         std::make_unique<kestro::IOHandlerFactory>(),
                         dir_.path() + "/absent.sock");
  logging::ScopedLogCapture log;
  bool called = false;
  client.QueryRootDevices(
      [&called](const std::vector<SsdpService>&) { called = true; });
  loop_.RunUntilIdle();
  EXPECT_FALSE(called);
  EXPECT_TRUE(log.Contains(logging::LOGGING_ERROR,
                           "Could not connect SSDP socket"));
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "Failed to query root services"));
}

TEST_F(MiniSsdpdClientTest, SecondQueryReplacesTheFirst) {
  daemon_.SetServices({{"http://192.168.86.40/", "t", "u"}});
  int first = 0;
  int second = 0;
  client_.QueryRootDevices([&first](const std::vector<SsdpService>&) {
    ++first;
  });
  client_.QueryRootDevices([&second](const std::vector<SsdpService>&) {
    ++second;
  });
  ASSERT_TRUE(aptest::RunLoopUntil([&]() { return second == 1; }));
  loop_.RunUntilIdle();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(daemon_.requests().size(), 2u);
}

TEST(SsdpLengthTest, EncodesBigEndianSevenBitGroups) {
  using namespace std::string_literals;  // NOLINT(build/namespaces)
  const struct {
    size_t n;
    std::string bytes;
  } kCases[] = {
      {0, ""s},
      {1, "\x01"s},
      {15, "\x0f"s},
      {127, "\x7f"s},
      {128, "\x81\x00"s},
      {200, "\x81\x48"s},
      {16384, "\x81\x80\x00"s},
  };
  for (const auto& test_case : kCases) {
    std::string bytes;
    EncodeSsdpLength(test_case.n, &bytes);
    EXPECT_EQ(bytes, test_case.bytes) << test_case.n;
  }
  // 0x81 0x48 reads back as 200.
  std::string reply("\x01\x81\x48", 3);
  reply += std::string(200, 'L') + std::string("\x00\x00", 2);
  std::vector<SsdpService> services;
  ASSERT_EQ(DecodeSsdpServices(reinterpret_cast<const uint8_t*>(reply.data()),
                               reply.size(), &services),
            SsdpDecodeResult::kComplete);
  EXPECT_EQ(services[0].location.size(), 200u);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
