#include "ap/nameward/local.h"

#include <arpa/inet.h>

#include "ap/nameward/dhcp.h"
#include "ap/syslog/log.h"

namespace quorvane {
namespace ap {
namespace nameward {
namespace {

constexpr dns::OperationCode kOperationQuery = 0;
constexpr dns::ResponseCode kResponseFormatError = 1;
constexpr dns::ResponseCode kResponseNotImplemented = 4;

constexpr const char* kLocalTopLevelLabels[] = {"invalid", "lan", "localhost",
                                                "test"};

struct Range {
  uint32_t network;
  uint32_t mask;
};

constexpr Range kLocalRanges[] = {
    {0x7f000000, 0xff000000},  // 127.0.0.0/8
    {0xa9fe0000, 0xffff0000},  // 169.254.0.0/16
    {0xc0a85400, 0xffffff00},  // 192.168.84.0/24
    {0xc0a85600, 0xfffffe00},  // 192.168.86.0/23
};

constexpr Range kPrivateRanges[] = {
    {0x0a000000, 0xff000000},  // 10.0.0.0/8
    {0xac100000, 0xfff00000},  // 172.16.0.0/12
    {0xc0a80000, 0xffff0000},  // 192.168.0.0/16
};

bool InAny(uint32_t address, const Range* begin, const Range* end) {
  for (const Range* r = begin; r != end; ++r) {
    if ((address & r->mask) == r->network) return true;
  }
  return false;
}

std::optional<LocalAnswer> Answer(const dns::Packet& query,
                                  std::optional<std::string_view> data) {
  std::optional<dns::Packet> answer = dns::NewResponseWithAnswer(query, data);
  if (!answer || answer->raw.empty()) return LocalAnswer{};
  return LocalAnswer{std::string(answer->raw)};
}

// An answer without records whose response code is |code|.
std::optional<LocalAnswer> WithCode(const dns::Packet& query,
                                    dns::ResponseCode code) {
  std::optional<LocalAnswer> answer = Answer(query, std::nullopt);
  if (answer && answer->bytes.size() >= dns::kHeaderSize) {
    answer->bytes[3] = static_cast<char>((answer->bytes[3] & 0xf0) | code);
  }
  return answer;
}

// The question section of |raw| as it came, its name written out without
// compression (a pointer may lead past the question, into what the answer
// does not carry); and how many questions it holds: none, or the one
// question when it can be read.
uint16_t QuestionSection(std::string_view raw, std::string* section) {
  if (raw.size() < dns::kHeaderSize || raw[4] != 0 || raw[5] != 1) return 0;
  dns::Reader reader(raw, dns::kHeaderSize);
  dns::Name name;
  std::string_view type_and_class;
  std::string error;
  if (!dns::DecodeName(&reader, &name, &error) ||
      !reader.Read(4, &type_and_class, &error) ||
      !dns::EncodeName(name, section, &error)) {
    section->clear();
    return 0;
  }
  section->append(type_and_class);
  return 1;
}

// A refusal with |code| of a message the server does not serve: its header
// with the response bit, the authority bit clear, and its question section
// as it came (no question is made up for a message without one), and no
// records.
std::optional<LocalAnswer> Refusal(const dns::Packet& query,
                                   dns::ResponseCode code) {
  const std::string_view raw = query.raw;
  if (raw.size() < 4) return LocalAnswer{};
  std::string question;
  const uint16_t count = QuestionSection(raw, &question);
  std::string bytes(raw.substr(0, 2));
  // Response, the operation and recursion desired as they came, recursion
  // available.
  bytes.push_back(static_cast<char>(0x80 | (raw[2] & 0x79)));
  bytes.push_back(static_cast<char>(0x80 | code));
  const char counts[8] = {0, static_cast<char>(count), 0, 0, 0, 0, 0, 0};
  bytes.append(counts, sizeof(counts));
  bytes += question;
  return LocalAnswer{std::move(bytes)};
}

// No records and no error: the name exists, but not with this type.
std::optional<LocalAnswer> NoData(const dns::Packet& query) {
  return WithCode(query, 0);
}

}  // namespace

std::optional<LocalAnswer> NameError(const dns::Packet& query) {
  return Answer(query, std::nullopt);
}

std::optional<LocalAnswer> ServerFailure(const dns::Packet& query) {
  return WithCode(query, dns::kResponseServerFailure);
}

std::optional<LocalAnswer> RefuseUnserved(const dns::Packet& query) {
  if (query.operation_code != kOperationQuery) {
    return Refusal(query, kResponseNotImplemented);
  }
  // No question, or one left unread behind the truncation flag.
  const bool asks = query.raw.size() >= dns::kHeaderSize &&
                    !query.is_truncated && query.raw[4] == 0 &&
                    query.raw[5] == 1;
  if (!asks) return Refusal(query, kResponseFormatError);
  return std::nullopt;
}

std::optional<LocalAnswer> HandleLocalRequest(const dns::Packet& query,
                                              const Monitor& monitor) {
  const dns::Name& name = query.question.name;
  if (name.labels.empty()) return NameError(query);
  std::optional<std::string> ip = monitor.GetIp(dns::NameToString(name));
  if (ip) {
    if (query.question.type != dns::kTypeA) return NoData(query);
    in_addr v4;
    std::string data;
    if (inet_pton(AF_INET, ip->c_str(), &v4) == 1) {
      data.assign(reinterpret_cast<const char*>(&v4), sizeof(v4));
    }
    return Answer(query, std::string_view(data));
  }
  for (const char* label : kLocalTopLevelLabels) {
    if (dns::Equals(name.labels.back(), label)) return NameError(query);
  }
  return std::nullopt;
}

std::optional<LocalAnswer> HandlePtrQuestion(const dns::Packet& query,
                                             const Monitor& monitor,
                                             bool* is_private) {
  *is_private = false;
  const std::vector<dns::Label>& labels = query.question.name.labels;
  if (labels.size() != 6 || !dns::Equals(labels[4], "in-addr") ||
      !dns::Equals(labels[5], "arpa")) {
    return std::nullopt;
  }
  std::string text;
  for (int i = 3; i >= 0; --i) {
    text.append(labels[i]);
    if (i) text.push_back('.');
  }
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
  const uint32_t address = ntohl(v4.s_addr);
  if (InAny(address, std::begin(kLocalRanges), std::end(kLocalRanges))) {
    std::string data;
    if (query.question.type == dns::kTypePtr) {
      std::optional<std::string> found = monitor.GetName(text);
      if (found) {
        dns::Name name;
        std::string error;
        if (!dns::NameFromString(*found, &name, &error) ||
            !dns::EncodeName(name, &data, &error)) {
          SLOG() << "Error encoding local name: " << error;
          data.clear();
        }
      }
    }
    if (data.empty()) return NameError(query);
    return Answer(query, std::string_view(data));
  }
  if (InAny(address, std::begin(kPrivateRanges), std::end(kPrivateRanges))) {
    *is_private = true;
  }
  return std::nullopt;
}

}  // namespace nameward
}  // namespace ap
}  // namespace quorvane
