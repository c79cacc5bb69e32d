#include "ap/common/mdns_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ap/common/mdns_test_packet.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

using mdns_test::Bytes;
using mdns_test::Packet;
using mdns_test::kClassIn;
using mdns_test::kCacheFlush;
using mdns_test::kTypeA;
using mdns_test::kTypePtr;
using mdns_test::kTypeTxt;
using mdns_test::kTypeAaaa;

struct Parsed {
  std::vector<MdnsParser::AddressRecord> addresses;
  std::vector<MdnsParser::TxtEntry> txt;
};

Parsed Parse(const Bytes& bytes) {
  Parsed parsed;
  MdnsParser::ParsePacket(bytes.data(), bytes.size(), &parsed.addresses,
                          &parsed.txt);
  return parsed;
}

Parsed Parse(const Packet& packet) { return Parse(packet.bytes()); }

std::vector<std::pair<std::string, std::string>> AddressTexts(
    const Parsed& parsed) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& [name, address] : parsed.addresses) {
    texts.emplace_back(name, address.ToString());
  }
  return texts;
}

TEST(MdnsParserTest, ReadsAddressAndTxtRecordsOfAResponse) {
  Packet packet;
  packet.A("printer.local", {192, 168, 86, 20})
      .Name("printer._ipp._tcp.local")
      .Fixed(kTypePtr, kClassIn, {0xc0, 12})
      .Name("phone.local")
      .Fixed(kTypeAaaa, kClassIn, Bytes(16, 1))
      .Txt("Printer._ipp._tcp.local",
           {"txtvers=1", "model=LaserJet", "n=Office", "features=a,b"})
      .A("phone.local", {10, 0, 0, 7}, kClassIn | kCacheFlush);
  const Parsed parsed = Parse(packet);
  EXPECT_THAT(AddressTexts(parsed),
              ElementsAre(Pair("printer.local", "192.168.86.20"),
                          Pair("phone.local", "10.0.0.7")));
  EXPECT_THAT(parsed.txt,
              ElementsAre(Pair("Printer._ipp._tcp.local", "features=a,b"),
                          Pair("Printer._ipp._tcp.local", "model=LaserJet"),
                          Pair("Printer._ipp._tcp.local", "n=Office")));
}

TEST(MdnsParserTest, TxtEntriesFollowTheKeyTableOrder) {
  Packet packet;
  packet.Txt(
      "tv._googlecast._tcp.local",
      {"md=Chromecast", "id=1234", "fn=Living Room", "FN=upper", "ca=4101"});
  EXPECT_THAT(Parse(packet).txt,
              ElementsAre(Pair("tv._googlecast._tcp.local", "ca=4101"),
                          Pair("tv._googlecast._tcp.local", "fn=Living Room"),
                          Pair("tv._googlecast._tcp.local", "md=Chromecast")));
}

TEST(MdnsParserTest, OnlyClassInAddressRecordsCount) {
  Packet packet;
  packet.A("chaos.local", {1, 2, 3, 4}, 3)
      .A("flush.local", {5, 6, 7, 8}, kClassIn | kCacheFlush);
  EXPECT_THAT(AddressTexts(Parse(packet)),
              ElementsAre(Pair("flush.local", "5.6.7.8")));
}

TEST(MdnsParserTest, FollowsCompressionPointers) {
  Packet packet;
  const uint16_t local = static_cast<uint16_t>(packet.offset() + 5);
  packet.A("host.local", {10, 1, 1, 1});
  const uint16_t host = packet.offset();
  packet.Label("tv").Pointer(local).Fixed(kTypeA, kClassIn, {10, 1, 1, 2});
  // A pointer to a name that itself ends in a pointer.
  packet.Label("x").Pointer(host).Fixed(kTypeTxt, kClassIn,
                                        Packet::TxtData({"n=two"}));
  const Parsed parsed = Parse(packet);
  EXPECT_THAT(AddressTexts(parsed), ElementsAre(Pair("host.local", "10.1.1.1"),
                                                Pair("tv.local", "10.1.1.2")));
  EXPECT_THAT(parsed.txt, ElementsAre(Pair("x.tv.local", "n=two")));
}

TEST(MdnsParserTest, QueriesAndErrorResponsesYieldNothingQuietly) {
  for (const auto& [flags2, flags3] :
       std::vector<std::pair<uint8_t, uint8_t>>{{0x00, 0x00}, {0x84, 0x03}}) {
    Packet packet(flags2, flags3);
    packet.A("host.local", {1, 2, 3, 4});
    logging::ScopedLogCapture capture;
    const Parsed parsed = Parse(packet);
    EXPECT_THAT(parsed.addresses, IsEmpty());
    EXPECT_THAT(parsed.txt, IsEmpty());
    EXPECT_THAT(capture.records(), IsEmpty());
  }
}

TEST(MdnsParserTest, ShortPacketIsLogged) {
  const Bytes bytes = {0, 0, 0x84, 0, 0};
  logging::ScopedLogCapture capture;
  EXPECT_THAT(Parse(bytes).addresses, IsEmpty());
  EXPECT_TRUE(capture.Contains(logging::LOGGING_WARNING,
                               "Invalid mDNS packet size: 5 bytes"));
}

TEST(MdnsParserTest, AFloodOfBadPacketsAddsAFewLinesOfLog) {
  logging::ResetLogRateLimitsForTesting();
  const Bytes short_packet = {0, 0, 0x84, 0, 0};
  logging::ScopedLogCapture capture;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 1000000; ++i) {
    MdnsParser::ParsePacket(short_packet.data(), short_packet.size(), nullptr,
                            nullptr);
  }
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(capture.records().size(),
            static_cast<size_t>(logging::LogRateLimit::kBurst));
  EXPECT_LT(written.size(), 4096u);
  logging::ResetLogRateLimitsForTesting();
}

TEST(MdnsParserTest, HeaderOnlyResponseIsEmpty) {
  logging::ScopedLogCapture capture;
  EXPECT_THAT(Parse(Packet()).addresses, IsEmpty());
  EXPECT_THAT(capture.records(), IsEmpty());
}

// Packets that end the parse: what was read before stays, nothing is read
// past the fault, and the warning (if any) names it.
struct MalformedCase {
  const char* name;
  Bytes tail;           // Bytes after one good A record.
  const char* warning;  // Expected warning, or "" for a quiet end.
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

const Bytes kName = {1, 'h', 5, 'l', 'o', 'c', 'a', 'l', 0};
// Type A, class IN, TTL 120.
const Bytes kAFixed = {0, 1, 0, 1, 0, 0, 0, 120};

const MalformedCase kMalformedCases[] = {
    {"DataRunsOneBytePastTheEnd", Concat({kName, kAFixed, {0, 5, 1, 2, 3, 4}}),
     "Invalid mDNS packet data."},
    {"FixedPartTruncated", Concat({kName, {0, 1, 0, 1, 0, 0}}),
     "Invalid or truncated mDNS packet."},
    {"NameTruncated", {5, 'a', 'b'}, ""},
    {"LabelPastTheEnd", {63, 'a'}, ""},
    {"RootName", Concat({{0}, kAFixed, {0, 4, 1, 2, 3, 4}}), ""},
    {"PointerToItself", Concat({{0xc0, 38}, kAFixed, {0, 4, 1, 2, 3, 4}}), ""},
    {"PointerLoopOfTwo",
     Concat(
         {{1, 'a', 0xc0, 42, 1, 'b', 0xc0, 38}, kAFixed, {0, 4, 1, 2, 3, 4}}),
     ""},
    {"PointerPastTheEnd", Concat({{0xc0, 0xff}, kAFixed, {0, 4, 1, 2, 3, 4}}),
     ""},
    {"ExtendedLabelType", Concat({{0x41, 'x', 0}, kAFixed, {0, 4, 1, 2, 3, 4}}),
     ""},
};

class MalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTest, EndsCleanlyKeepingEarlierRecords) {
  const MalformedCase& c = GetParam();
  Packet packet;
  packet.A("good.local", {192, 168, 1, 2});
  ASSERT_EQ(packet.offset(), 38);  // Offsets in the table rely on it.
  packet.Raw(c.tail);
  // Exactly the packet's bytes, so that the sanitizers see any overread.
  const Bytes bytes = packet.bytes();
  logging::ScopedLogCapture capture;
  const Parsed parsed = Parse(bytes);
  EXPECT_THAT(AddressTexts(parsed),
              ElementsAre(Pair("good.local", "192.168.1.2")));
  if (*c.warning) {
    EXPECT_TRUE(capture.Contains(logging::LOGGING_WARNING, c.warning));
  } else {
    for (const auto& record : capture.records()) {
      EXPECT_LT(record.severity, logging::LOGGING_WARNING) << record.message;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedTest, ::testing::ValuesIn(kMalformedCases),
    [](const ::testing::TestParamInfo<MalformedCase>& info) {
      return std::string(info.param.name);
    });

TEST(MdnsParserTest, OverLongNamesAreRefused) {
  // 20 labels of 63 bytes: 1281 bytes expanded, more than a name may hold.
  Packet packet;
  packet.A("good.local", {1, 1, 1, 1});
  for (int i = 0; i < 20; ++i) packet.Label(std::string(63, 'a' + i));
  packet.Raw({0}).Fixed(kTypeA, kClassIn, {2, 2, 2, 2});
  EXPECT_THAT(AddressTexts(Parse(packet)),
              ElementsAre(Pair("good.local", "1.1.1.1")));

  // The same length reached by pointers chaining back to one another.
  Packet chained;
  uint16_t previous = chained.offset();
  chained.Label(std::string(63, 'z'))
      .Raw({0})
      .Fixed(kTypeA, kClassIn, {3, 3, 3, 3});
  for (int i = 0; i < 20; ++i) {
    const uint16_t here = chained.offset();
    chained.Label(std::string(63, 'y'))
        .Pointer(previous)
        .Fixed(kTypeA, kClassIn, {4, 4, 4, 4});
    previous = here;
  }
  const Parsed parsed = Parse(chained);
  ASSERT_FALSE(parsed.addresses.empty());
  EXPECT_LT(parsed.addresses.size(), 21u);
  for (const auto& [name, address] : parsed.addresses) {
    EXPECT_LE(name.size(), 1024u);
  }
}

// An A record whose data is not 4 bytes holds no address: it is skipped and
// the records after it still count.
TEST(MdnsParserTest, AddressRecordsOfOtherLengthsAreSkipped) {
  Packet packet;
  packet.A("short.local", {1, 2})
      .A("long.local", {10, 0, 0, 1, 9})
      .A("empty.local", {})
      .A("good.local", {192, 168, 86, 20});
  const Parsed parsed = Parse(packet);
  EXPECT_EQ(AddressTexts(parsed),
            (std::vector<std::pair<std::string, std::string>>{
                {"good.local", "192.168.86.20"}}));
}

struct TxtCase {
  const char* name;
  Bytes data;
  std::vector<std::string> strings;
  bool warns;
};

const TxtCase kTxtCases[] = {
    {"TwoStrings", {3, 'a', '=', 'b', 1, 'c'}, {"a=b", "c"}, false},
    {"EmptyStringFirst", {0, 1, 'x'}, {"", "x"}, false},
    {"TrailingLengthByteIgnored", {2, 'a', 'b', 7}, {"ab"}, false},
    {"Empty", {}, {}, true},
    {"SingleZeroByte", {0}, {}, true},
    {"FirstLengthTooLong", {5, 'a', 'b'}, {}, true},
    {"LaterLengthTooLong", {1, 'a', 4, 'b', 'c'}, {"a"}, true},
};

class TxtTest : public ::testing::TestWithParam<TxtCase> {};

TEST_P(TxtTest, SplitsLengthPrefixedStrings) {
  const TxtCase& c = GetParam();
  // A heap copy of exactly the data, so that any overread is caught.
  const Bytes data = c.data;
  std::vector<std::string> strings;
  logging::ScopedLogCapture capture;
  MdnsParser::ParseTxtRecord(data.data(), data.size(), &strings);
  EXPECT_EQ(strings, c.strings);
  EXPECT_EQ(capture.Contains(logging::LOGGING_WARNING,
                             "Invalid or truncated TXT record data"),
            c.warns);
}

INSTANTIATE_TEST_SUITE_P(Table, TxtTest, ::testing::ValuesIn(kTxtCases),
                         [](const ::testing::TestParamInfo<TxtCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(MdnsParserTest, TxtRecordOfOneZeroByteYieldsNothing) {
  Packet packet;
  packet.Name("x.local")
      .Fixed(kTypeTxt, kClassIn, {0})
      .A("y.local", {9, 9, 9, 9});
  logging::ScopedLogCapture capture;
  const Parsed parsed = Parse(packet);
  EXPECT_THAT(parsed.txt, IsEmpty());
  EXPECT_THAT(AddressTexts(parsed), ElementsAre(Pair("y.local", "9.9.9.9")));
  EXPECT_TRUE(capture.Contains(logging::LOGGING_WARNING,
                               "Invalid or truncated TXT record data"));
}

TEST(MdnsParserTest, IsQuery) {
  const Bytes query = {0, 0, 0x00, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const Bytes response = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_TRUE(MdnsParser::IsQuery(query.data(), query.size()));
  EXPECT_FALSE(MdnsParser::IsQuery(response.data(), response.size()));
  logging::ScopedLogCapture capture;
  EXPECT_FALSE(MdnsParser::IsQuery(query.data(), 11));
  EXPECT_TRUE(capture.Contains(logging::LOGGING_WARNING, "Short mDNS packet"));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
