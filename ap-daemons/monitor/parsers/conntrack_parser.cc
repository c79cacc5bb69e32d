#include "ap-daemons/monitor/parsers/conntrack_parser.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/rand_util.h"

namespace quorvane {
namespace ap {

namespace {

uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4 of |data| under the process's secret key.
uint64_t KeyedHash(const uint8_t* data, size_t size) {
  static const std::pair<uint64_t, uint64_t> key = [] {
    return std::make_pair(base::RandUint64(), base::RandUint64());
  }();
  uint64_t v0 = 0x736f6d6570736575ULL ^ key.first;
  uint64_t v1 = 0x646f72616e646f6dULL ^ key.second;
  uint64_t v2 = 0x6c7967656e657261ULL ^ key.first;
  uint64_t v3 = 0x7465646279746573ULL ^ key.second;
  auto round = [&]() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  };
  const size_t whole = size - size % 8;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    for (int j = 7; j >= 0; --j) m = (m << 8) | data[i + j];
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(size) << 56;
  for (size_t j = 0; j < size % 8; ++j) {
    last |= static_cast<uint64_t>(data[whole + j]) << (8 * j);
  }
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

void AppendAddress(const kestro::IPAddress& address,
                   std::vector<uint8_t>* bytes) {
  bytes->push_back(static_cast<uint8_t>(address.family()));
  const kestro::ByteString& raw = address.address();
  bytes->insert(bytes->end(), raw.GetConstData(),
                raw.GetConstData() + raw.GetLength());
}

void AppendTuple(const ConntrackTuple& tuple, std::vector<uint8_t>* bytes) {
  AppendAddress(*tuple.source, bytes);
  AppendAddress(*tuple.destination, bytes);
  for (uint16_t port : {tuple.source_port, tuple.destination_port}) {
    bytes->push_back(static_cast<uint8_t>(port >> 8));
    bytes->push_back(static_cast<uint8_t>(port));
  }
}

bool SameAddress(const std::shared_ptr<const kestro::IPAddress>& a,
                 const std::shared_ptr<const kestro::IPAddress>& b) {
  return a == b ||
         (a->family() == b->family() &&
          a->address().GetLength() == b->address().GetLength() &&
          std::memcmp(a->address().GetConstData(), b->address().GetConstData(),
                      a->address().GetLength()) == 0);
}

std::string_view Trim(std::string_view text) {
  const char* kBlanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool ParseUint64(std::string_view text, uint64_t* value) {
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, *value);
  return error == std::errc() && ptr == end;
}

}  // namespace

bool ConntrackTuple::operator==(const ConntrackTuple& other) const {
  return source_port == other.source_port &&
         destination_port == other.destination_port &&
         SameAddress(source, other.source) &&
         SameAddress(destination, other.destination);
}

ConntrackFlow::ConntrackFlow(std::string protocol_in,
                             ConntrackTuple original_in,
                             ConntrackTuple reply_in)
    : protocol(std::move(protocol_in)),
      original(std::move(original_in)),
      reply(std::move(reply_in)) {
  std::vector<uint8_t> bytes(protocol.begin(), protocol.end());
  bytes.reserve(96);
  AppendTuple(original, &bytes);
  AppendTuple(reply, &bytes);
  hash = static_cast<size_t>(KeyedHash(bytes.data(), bytes.size()));
}

bool ConntrackFlow::operator==(const ConntrackFlow& other) const {
  return protocol == other.protocol && original == other.original &&
         reply == other.reply;
}

ConntrackParser::ConntrackParser()
    : ConntrackParser(base::RootedPath(kDefaultPath).string()) {}

ConntrackParser::ConntrackParser(const std::string& path) : path_(path) {}

ConntrackParser::~ConntrackParser() = default;

void ConntrackParser::Parse(ConntrackFlowTable* flows) {
  flows->clear();
  std::string contents;
  if (!base::ReadFileToString(base::FilePath(path_), &contents)) {
    LOG(WARNING) << "Unable to read conntrack file";
    return;
  }
  ParseContents(contents, flows);
}

void ConntrackParser::ParseContents(const std::string& contents,
                                    ConntrackFlowTable* flows) {
  flows->clear();
  std::vector<std::string_view> lines;
  std::string_view rest(contents);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  flows->reserve(lines.size());

  // Every distinct address text is parsed once; flows share the result.
  std::unordered_map<std::string_view, std::shared_ptr<const kestro::IPAddress>>
      addresses;
  auto address_of = [&](std::string_view text) {
    auto& cached = addresses[text];
    if (!cached) {
      cached = std::make_shared<const kestro::IPAddress>(std::string(text));
    }
    return cached;
  };

  static constexpr const char* kMarkers[] = {
      " src=", " dst=", " sport=", " dport=", " bytes=",
      " src=", " dst=", " sport=", " dport=", " bytes="};
  size_t accepted = 0;
  for (std::string_view line : lines) {
    const std::string_view protocol = line.substr(0, 3);
    if (protocol != "tcp" && protocol != "udp") {
      ++accepted;
      continue;
    }
    std::string_view values[10];
    size_t position = 0;
    bool complete = true;
    for (int i = 0; i < 10; ++i) {
      const std::string_view marker(kMarkers[i]);
      const size_t at = line.find(marker, position);
      if (at == std::string_view::npos) {
        complete = false;
        break;
      }
      const size_t start = at + marker.size();
      size_t end = line.find(' ', start);
      if (end == std::string_view::npos) end = line.size();
      values[i] = line.substr(start, end - start);
      position = end;
      if (values[i].empty()) complete = false;
    }
    if (!complete) {
      VLOG(1) << "Missing or badly ordered fields: " << line;
      continue;
    }
    std::shared_ptr<const kestro::IPAddress> ips[4] = {
        address_of(values[0]), address_of(values[1]), address_of(values[5]),
        address_of(values[6])};
    bool valid = true;
    for (const auto& ip : ips) valid = valid && ip->IsValid();
    if (!valid) {
      VLOG(1) << "Invalid IP addresses: " << line;
      continue;
    }
    uint64_t ports[4];
    if (!ParseUint64(values[2], &ports[0]) ||
        !ParseUint64(values[3], &ports[1]) ||
        !ParseUint64(values[7], &ports[2]) ||
        !ParseUint64(values[8], &ports[3])) {
      VLOG(1) << "Invalid ports: " << line;
      continue;
    }
    ConntrackFlowBytes bytes;
    if (!ParseUint64(values[4], &bytes.original_bytes) ||
        !ParseUint64(values[9], &bytes.reply_bytes)) {
      VLOG(1) << "Invalid byte counts: " << line;
      continue;
    }
    ConntrackTuple original{ips[0], ips[1], static_cast<uint16_t>(ports[0]),
                            static_cast<uint16_t>(ports[1])};
    ConntrackTuple reply{ips[2], ips[3], static_cast<uint16_t>(ports[2]),
                         static_cast<uint16_t>(ports[3])};
    // The first of two equal lines wins.
    flows->emplace(ConntrackFlow(std::string(protocol), std::move(original),
                                 std::move(reply)),
                   bytes);
    ++accepted;
  }
  if (accepted < lines.size()) {
    LOG(WARNING) << lines.size() - accepted << " out of " << lines.size()
                 << " flows skipped due to parse errors";
  }
}

}  // namespace ap
}  // namespace quorvane
