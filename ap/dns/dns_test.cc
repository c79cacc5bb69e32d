#include "ap/dns/dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ap/dns/test_messages.h"

namespace quorvane {
namespace ap {
namespace dns {
namespace {

using test::Header;
using test::WireName;

Name MakeName(std::string_view text) {
  Name name;
  std::string error;
  EXPECT_TRUE(NameFromString(text, &name, &error)) << error;
  return name;
}

std::string DecodeError(const std::string& bytes) {
  Packet packet;
  std::string error;
  EXPECT_FALSE(Decode(bytes, &packet, &error));
  return error;
}

// A question name that is `count` labels of one letter each.
std::string OneLetterLabels(int count) {
  std::string name;
  for (int i = 0; i < count; ++i) name += std::string("\x01", 1) + "a";
  return name + std::string(1, '\0');
}

TEST(DnsDecodeTest, ErrorsNameTheFailingStep) {
  const std::string question_end = std::string("\x00\x01\x00\x01", 4);
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"one byte", std::string(1, '\x12'), "reading id: short buffer"},
      {"no flags", std::string("\x12\x34\x01", 3),
       "reading flags: short buffer"},
      {"no counts", Header(0x1234, 0x0100, 1, 0, 0, 0).substr(0, 9),
       "reading record count: short buffer"},
      {"two questions",
       Header(1, 0x0100, 2, 0, 0, 0) + WireName("a") + question_end +
           WireName("b") + question_end,
       "too many questions"},
      {"pointer to itself",
       Header(1, 0x0100, 1, 0, 0, 0) + std::string("\xc0\x0c", 2) +
           question_end,
       "decoding question: decoding name: decoding referenced label: "
       "cyclic pointer: 12"},
      {"two pointers to each other",
       Header(1, 0x0100, 1, 0, 0, 0) + std::string("\xc0\x0e\xc0\x0c", 4) +
           question_end,
       "decoding question: decoding name: decoding referenced label: "
       "decoding referenced label: cyclic pointer: 14"},
      {"pointer past the end",
       Header(1, 0x0100, 1, 0, 0, 0) + std::string("\xc0\xff", 2) +
           question_end,
       "decoding question: decoding name: decoding referenced label: "
       "reading length: short buffer"},
      {"label type 0x40",
       Header(1, 0x0100, 1, 0, 0, 0) + std::string("\x40", 1) + "a" +
           question_end,
       "decoding question: decoding name: invalid name"},
      {"label type 0x80",
       Header(1, 0x0100, 1, 0, 0, 0) + std::string("\x80", 1) + "a" +
           question_end,
       "decoding question: decoding name: invalid name"},
      {"128 labels",
       Header(1, 0x0100, 1, 0, 0, 0) + OneLetterLabels(128) + question_end,
       "decoding question: decoding name: invalid name"},
      {"label cut short",
       Header(1, 0x0100, 1, 0, 0, 0) + std::string("\x05", 1) + "ab",
       "decoding question: decoding name: reading 5 label bytes: short "
       "buffer"},
      {"pointer cut short", Header(1, 0x0100, 1, 0, 0, 0) + "\xc0",
       "decoding question: decoding name: reading pointer: short buffer"},
      {"no question class",
       Header(1, 0x0100, 1, 0, 0, 0) + WireName("a") +
           std::string("\x00\x01", 2),
       "decoding question: reading class: short buffer"},
      {"answer data cut short",
       Header(1, 0x8180, 1, 1, 0, 0) + WireName("a") + question_end +
           WireName("a") + question_end +
           std::string("\0\0\0\x3c\0\x04\x01\x02", 8),
       "decoding record 0: reading 4 data bytes: short buffer"},
      {"second additional record without TTL",
       Header(1, 0x8180, 1, 0, 0, 2) + WireName("a") + question_end +
           std::string("\x00\x00\x29\x10\x00\0\0\0\0\0\0", 11) +
           std::string("\x00\x00\x29", 3),
       "decoding record 1: reading class: short buffer"},
      {"announced answers missing",
       Header(1, 0x8180, 1, 65535, 0, 0) + WireName("a") + question_end,
       "decoding record 0: decoding name: reading length: short buffer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeError(c.bytes), c.error) << c.what;
  }
}

TEST(DnsDecodeTest, NameLengthLimit) {
  const std::string question_end = std::string("\x00\x01\x00\x01", 4);
  Packet packet;
  std::string error;
  const std::string longest =
      Header(1, 0x0100, 1, 0, 0, 0) + OneLetterLabels(127) + question_end;
  ASSERT_TRUE(Decode(longest, &packet, &error)) << error;
  EXPECT_EQ(packet.question.name.labels.size(), 127u);
  EXPECT_EQ(NameToString(packet.question.name).size(), 253u);

  // The same 253 characters reached through a pointer decode too; a label
  // more in front of the pointer does not.
  const std::string target = OneLetterLabels(126);
  const std::string through_pointer =
      Header(1, 0x0100, 1, 0, 0, 0) + std::string("\x01", 1) + "b" +
      std::string("\xc0\x14", 2) + question_end + target;
  ASSERT_TRUE(Decode(through_pointer, &packet, &error)) << error;
  EXPECT_EQ(packet.question.name.labels.size(), 127u);

  std::string too_long = Header(1, 0x0100, 1, 0, 0, 0) +
                         std::string("\x01", 1) + "c" + std::string("\x01", 1) +
                         "b" + std::string("\xc0\x16", 2) + question_end +
                         target;
  EXPECT_EQ(DecodeError(too_long),
            "decoding question: decoding name: invalid name");
}

TEST(DnsDecodeTest, LongPointerChainsAreRefused) {
  // Each pointer points at the next one: no loop, but no compressor would
  // ever write it, and following it would cost a hop per two bytes.
  std::string message = Header(1, 0x0100, 1, 0, 0, 0);
  const int hops = 400;
  for (int i = 0; i < hops; ++i) {
    const int next = 12 + 2 * (i + 1);
    message.push_back(static_cast<char>(0xc0 | (next >> 8)));
    message.push_back(static_cast<char>(next & 0xff));
  }
  message += std::string("\0\0\x01\0\x01", 5);
  const std::string error = DecodeError(message);
  EXPECT_NE(error.find("invalid name"), std::string::npos) << error;
  EXPECT_LT(error.size(), 8000u);
}

TEST(DnsDecodeTest, HeaderFieldsAndViews) {
  // Response, opcode 2, AA, RD, RA, the ignored bits set, response code 5.
  const std::string bytes =
      Header(0xbeef, 0x9000 | 0x0400 | 0x0100 | 0x0080 | 0x0070 | 0x0005, 1, 1,
             0, 0) +
      WireName("Host.Lan") + std::string("\x00\x01\x00\x01", 4) +
      std::string("\xc0\x0c\x00\x01\x00\x01", 6) +
      std::string("\x00\x00\x0e\x10\x00\x04", 6) +
      std::string("\xc0\xa8\x56\x17", 4);
  Packet packet;
  std::string error;
  ASSERT_TRUE(Decode(bytes, &packet, &error)) << error;
  EXPECT_EQ(packet.id, 0xbeef);
  EXPECT_TRUE(packet.is_response);
  EXPECT_EQ(packet.operation_code, 2);
  EXPECT_TRUE(packet.is_authoritative);
  EXPECT_FALSE(packet.is_truncated);
  EXPECT_TRUE(packet.is_recursion_desired);
  EXPECT_TRUE(packet.is_recursion_available);
  EXPECT_EQ(packet.response_code, 5);
  EXPECT_EQ(NameToString(packet.question.name), "Host.Lan");
  ASSERT_EQ(packet.answers.size(), 1u);
  EXPECT_EQ(NameToString(packet.answers[0].name), "Host.Lan");
  EXPECT_EQ(packet.answers[0].ttl, 3600u);
  EXPECT_EQ(packet.answers[0].data, std::string("\xc0\xa8\x56\x17", 4));
  // Views into the input, not copies.
  EXPECT_EQ(packet.raw.data(), bytes.data());
  EXPECT_EQ(packet.answers[0].data.data(), bytes.data() + bytes.size() - 4);
  EXPECT_EQ(packet.question.name.labels[0].data(), bytes.data() + 13);
}

TEST(DnsDecodeTest, TruncatedQueryHasNoQuestion) {
  Packet packet;
  std::string error;
  ASSERT_TRUE(
      Decode(Header(7, 0x0300, 1, 0, 0, 0) + "garbage", &packet, &error));
  EXPECT_TRUE(packet.is_truncated);
  EXPECT_TRUE(packet.question.name.labels.empty());
  EXPECT_TRUE(packet.answers.empty() && packet.additional_records.empty());

  // Encoding it still writes one (root) question.
  std::string bytes;
  ASSERT_TRUE(Encode(packet, &bytes, &error));
  EXPECT_EQ(bytes, Header(7, 0x0300, 1, 0, 0, 0) +
                       std::string("\x00\x00\x00\x00\x00", 5));
}

TEST(DnsEncodeTest, RoundTripsEveryRecordType) {
  struct Case {
    ResourceType type;
    std::string data;
  } cases[] = {
      {kTypeA, std::string("\x0a\x00\x00\x01", 4)},
      {kTypeAaaa, std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\1')},
      {kTypeCname, WireName("alias.example.com")},
      {kTypePtr, WireName("printer.lan")},
      {kTypeNs, WireName("ns1.example.com")},
      {kTypeMx, std::string("\x00\x0a", 2) + WireName("mail.example.com")},
      {kTypeTxt, std::string("\x05hello\x00", 7)},
      {kTypeSrv, std::string("\0\1\0\2\x01\xbb", 6) + WireName("sip.example")},
      {kTypeSoa, WireName("ns.example") + WireName("admin.example") +
                     std::string(20, '\x07')},
      {999, std::string(300, '\xfe')},
  };
  for (const Case& c : cases) {
    Packet packet;
    packet.id = 0x4242;
    packet.is_response = true;
    packet.is_recursion_desired = true;
    packet.is_recursion_available = true;
    packet.question.name = MakeName("www.example.com");
    packet.question.type = c.type;
    packet.question.klass = kClassInternet;
    Record answer = packet.question;
    answer.ttl = 0x01020304;
    answer.data = c.data;
    packet.answers = {answer, answer};
    Record authority = answer;
    authority.name = MakeName("example.com");
    packet.authority_records = {authority};
    Record opt;
    opt.type = kTypeOpt;
    opt.klass = 4096;
    packet.additional_records = {opt};

    std::string bytes;
    std::string error;
    ASSERT_TRUE(Encode(packet, &bytes, &error)) << error;
    Packet decoded;
    ASSERT_TRUE(Decode(bytes, &decoded, &error)) << c.type << ": " << error;
    EXPECT_TRUE(Equals(packet, decoded)) << c.type;
    ASSERT_EQ(decoded.authority_records.size(), 1u);
    EXPECT_TRUE(Equals(decoded.authority_records[0], authority));
    ASSERT_EQ(decoded.additional_records.size(), 1u);
    EXPECT_TRUE(Equals(decoded.additional_records[0], opt));
    std::string again;
    ASSERT_TRUE(Encode(decoded, &again, &error));
    EXPECT_EQ(again, bytes) << c.type;
  }
}

TEST(DnsEncodeTest, Errors) {
  Packet packet;
  packet.question.name = MakeName("example.com");
  std::string bytes;
  std::string error;

  const std::string long_label(64, 'x');
  packet.question.name.labels[0] = long_label;
  EXPECT_FALSE(Encode(packet, &bytes, &error));
  EXPECT_EQ(error, "invalid name");

  packet.question.name = MakeName("example.com");
  Record big;
  const std::string data(65536, 'd');
  big.data = data;
  packet.answers = {big};
  EXPECT_FALSE(Encode(packet, &bytes, &error));
  EXPECT_EQ(error, "invalid length");
}

TEST(DnsNameTest, FromString) {
  struct Case {
    std::string text;
    std::vector<std::string> labels;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {"printer.lan", {"printer", "lan"}, ""},
      {"_dns-sd._udp.local", {"_dns-sd", "_udp", "local"}, ""},
      {"printer.lan.", {"printer", "lan", ""}, ""},
      {"-printer.lan", {}, "Name contains invalid characters."},
      {"print er", {}, "Name contains invalid characters."},
      {"caf\xc3\xa9", {}, "Name contains invalid characters."},
      {std::string(64, 'a') + ".lan", {}, "Label in name was too long."},
      {std::string(63, 'a') + ".lan", {std::string(63, 'a'), "lan"}, ""},
      {std::string(254, 'a'), {}, "Name was too long: 254"},
  };
  for (const Case& c : cases) {
    Name name;
    std::string error;
    const bool ok = NameFromString(c.text, &name, &error);
    EXPECT_EQ(ok, c.error.empty()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    if (!ok) continue;
    std::vector<std::string> labels(name.labels.begin(), name.labels.end());
    EXPECT_EQ(labels, c.labels) << c.text;
  }
  // 253 characters and a trailing dot are within the limit.
  std::string longest;
  for (int i = 0; i < 127; ++i) longest += (i ? ".a" : "a");
  Name name;
  std::string error;
  EXPECT_TRUE(NameFromString(longest + ".", &name, &error)) << error;
}

TEST(DnsNameTest, OwnsItsTextAndEncodes) {
  Name name;
  {
    std::string text = "printer.lan.";
    std::string error;
    ASSERT_TRUE(NameFromString(text, &name, &error));
    text.assign(text.size(), 'x');
  }
  EXPECT_EQ(NameToString(name), "printer.lan.");
  Name copy = name;
  name = Name();
  // The trailing empty label is the root: encoded once, not as a second
  // zero byte that would end the name early.
  std::string wire;
  std::string error;
  ASSERT_TRUE(EncodeName(copy, &wire, &error));
  EXPECT_EQ(wire, WireName("printer.lan"));

  Name inner_empty;
  ASSERT_TRUE(NameFromString("printer..lan", &inner_empty, &error));
  EXPECT_FALSE(EncodeName(inner_empty, &wire, &error));
  EXPECT_EQ(error, "invalid name");
}

TEST(DnsEqualsTest, CaseFoldsAsciiLettersOnly) {
  EXPECT_TRUE(Equals(Label("Lan"), Label("lan")));
  EXPECT_TRUE(Equals(Label("PRINTER-2_x"), Label("printer-2_X")));
  EXPECT_FALSE(Equals(Label("lan"), Label("lans")));
  EXPECT_FALSE(Equals(Label("caf\xc3\xa9"), Label("caf\xc3\x89")));
  EXPECT_FALSE(Equals(Label("["), Label("{")));  // 0x5b and 0x7b
  EXPECT_TRUE(Equals(MakeName("Printer.LAN"), MakeName("printer.lan")));
  EXPECT_FALSE(Equals(MakeName("printer.lan"), MakeName("printer.lan.")));
  EXPECT_FALSE(Equals(MakeName("a.lan"), MakeName("b.lan")));

  // Packets compare headers, questions and this packet's answers; the other
  // packet may have more answers but not fewer.
  Packet a;
  a.question.name = MakeName("a.lan");
  Record one = a.question;
  one.data = "1234";
  a.answers = {one};
  Packet b = a;
  b.question.name = MakeName("A.LAN");
  b.answers.push_back(one);
  Record extra;
  extra.type = kTypeOpt;
  b.additional_records = {extra};
  EXPECT_TRUE(Equals(a, b));
  EXPECT_FALSE(Equals(b, a));
  b = a;
  b.is_recursion_desired = true;
  EXPECT_FALSE(Equals(a, b));
  b = a;
  b.answers[0].ttl = 1;
  EXPECT_FALSE(Equals(a, b));
}

TEST(DnsResponseTest, LocalAnswers) {
  const std::string edns = std::string("\x00\x00\x29\x10\x00\0\0\0\0\0\0", 11);
  const std::string query_bytes = Header(0x1234, 0x0100, 1, 0, 0, 1) +
                                  WireName("printer.lan") +
                                  std::string("\x00\x01\x00\x01", 4) + edns;
  Packet query;
  std::string error;
  ASSERT_TRUE(Decode(query_bytes, &query, &error)) << error;

  const std::string address("\xc0\xa8\x56\x17", 4);
  std::optional<Packet> answer = NewResponseWithAnswer(query, address);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->raw,
            Header(0x1234, 0x8580, 1, 1, 0, 1) + WireName("printer.lan") +
                std::string("\x00\x01\x00\x01", 4) + WireName("printer.lan") +
                std::string("\x00\x01\x00\x01\0\0\0\0\x00\x04", 10) + address +
                edns);

  std::optional<Packet> name_error = NewResponseWithAnswer(query, std::nullopt);
  ASSERT_TRUE(name_error);
  EXPECT_EQ(name_error->raw, Header(0x1234, 0x8583, 1, 0, 0, 1) +
                                 WireName("printer.lan") +
                                 std::string("\x00\x01\x00\x01", 4) + edns);
  // `raw` is owned by the packet and survives copies.
  Packet copy = *name_error;
  name_error.reset();
  Packet decoded;
  ASSERT_TRUE(Decode(copy.raw, &decoded, &error)) << error;
  EXPECT_EQ(decoded.response_code, kResponseNameError);

  // Empty data still answers, with an empty record.
  std::optional<Packet> empty = NewResponseWithAnswer(query, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->response_code, 0);
  ASSERT_EQ(empty->answers.size(), 1u);
  EXPECT_TRUE(empty->answers[0].data.empty());

  // Data that cannot be encoded gives no answer.
  const std::string huge(70000, 'x');
  EXPECT_FALSE(NewResponseWithAnswer(query, huge));

  // Records a client sent in its query's answer and authority sections
  // never come back in a name error.
  const std::string record =
      WireName("printer.lan") +
      std::string("\x00\x1c\x00\x01\0\0\0\0\x00\x00", 10);
  const std::string with_records =
      Header(0x1234, 0x0100, 1, 1, 1, 1) + WireName("printer.lan") +
      std::string("\x00\x01\x00\x01", 4) + record + record + edns;
  Packet stuffed;
  ASSERT_TRUE(Decode(with_records, &stuffed, &error)) << error;
  name_error = NewResponseWithAnswer(stuffed, std::nullopt);
  ASSERT_TRUE(name_error);
  EXPECT_EQ(name_error->raw, Header(0x1234, 0x8583, 1, 0, 0, 1) +
                                 WireName("printer.lan") +
                                 std::string("\x00\x01\x00\x01", 4) + edns);
}

TEST(DnsPayloadSizeTest, FromTheOptRecord) {
  auto opt = [](std::string name, uint16_t size, uint32_t ttl) {
    return name + std::string("\x00\x29", 2) +
           std::string(1, static_cast<char>(size >> 8)) +
           std::string(1, static_cast<char>(size & 0xff)) +
           std::string(1, static_cast<char>(ttl >> 24)) +
           std::string(1, static_cast<char>(ttl >> 16)) +
           std::string(1, static_cast<char>(ttl >> 8)) +
           std::string(1, static_cast<char>(ttl)) + std::string(2, '\0');
  };
  const std::string root(1, '\0');
  const std::string cookie =
      root + std::string("\x00\x0a\x00\x01\0\0\0\0\0\0", 10);
  struct Case {
    const char* what;
    std::vector<std::string> additional;
    int size;
  } cases[] = {
      {"no option", {}, 512},
      {"4096", {opt(root, 4096, 0)}, 4096},
      {"1232 after another record", {cookie, opt(root, 1232, 0)}, 1232},
      {"first option counts", {opt(root, 1400, 0), opt(root, 4096, 0)}, 1400},
      {"version 1", {opt(root, 4096, 0x00010000)}, 512},
      {"extended response code", {opt(root, 4096, 0x01000000)}, 512},
      {"DO bit is fine", {opt(root, 4096, 0x00008000)}, 4096},
      {"not the root name", {opt(WireName("a"), 4096, 0)}, 512},
      {"small size as advertised", {opt(root, 100, 0)}, 100},
  };
  for (const Case& c : cases) {
    std::string bytes = Header(1, 0x0100, 1, 0, 0, c.additional.size()) +
                        WireName("a.com") + std::string("\x00\x01\x00\x01", 4);
    for (const std::string& record : c.additional) bytes += record;
    Packet packet;
    std::string error;
    ASSERT_TRUE(Decode(bytes, &packet, &error)) << c.what << ": " << error;
    EXPECT_EQ(GetMaxPayloadSize(packet, 512), c.size) << c.what;
  }
}

}  // namespace
}  // namespace dns
}  // namespace ap
}  // namespace quorvane
