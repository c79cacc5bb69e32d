// The DNS forwarder's message model and wire codec: queries and records with
// compressed names on the way in, uncompressed names on the way out, names
// from text and back, case-insensitive comparison, local answers and the UDP
// payload size a query advertises.
//
// Record data is never interpreted, and upstream answers pass through as
// bytes. Decoding copies nothing: labels, record data and `raw` are views
// into the input, which must outlive the packet.

#ifndef AP_DNS_DNS_H_
#define AP_DNS_DNS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {
namespace ap {
namespace dns {

using ResourceType = uint16_t;
using ResourceClass = uint16_t;
using OperationCode = uint8_t;
using ResponseCode = uint8_t;
using Flag = uint16_t;

// How the forwarder picks its resolvers.
using DnsMode = uint8_t;
constexpr DnsMode kDnsModeAuto = 0;
constexpr DnsMode kDnsModeDhcp = 1;
constexpr DnsMode kDnsModeCustom = 2;
constexpr DnsMode kDnsModeHttps = 3;

constexpr ResourceType kTypeA = 1;
constexpr ResourceType kTypeNs = 2;
constexpr ResourceType kTypeCname = 5;
constexpr ResourceType kTypeSoa = 6;
constexpr ResourceType kTypePtr = 12;
constexpr ResourceType kTypeMx = 15;
constexpr ResourceType kTypeTxt = 16;
constexpr ResourceType kTypeAaaa = 28;
constexpr ResourceType kTypeSrv = 33;
constexpr ResourceType kTypeOpt = 41;
constexpr ResourceClass kClassInternet = 1;

constexpr Flag kFlagTruncated = 0x0200;
constexpr ResponseCode kResponseServerFailure = 2;
constexpr ResponseCode kResponseNameError = 3;

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxLabelLength = 63;
constexpr size_t kMaxNameLength = 253;

// Fixed errors of the codec.
extern const char kErrorShortBuffer[];       // "short buffer"
extern const char kErrorTooManyQuestions[];  // "too many questions"
extern const char kErrorInvalidName[];       // "invalid name"
extern const char kErrorInvalidLength[];     // "invalid length"

// One label of a name, without its length byte.
using Label = std::string_view;

// A name as its labels from the leftmost; the root name has none.
struct Name {
  std::vector<Label> labels;
  // Holds the bytes the labels point into when the name was made from text
  // (NameFromString); empty for decoded names, whose labels point into the
  // message.
  std::shared_ptr<const std::string> storage;
};

// A question is a record with TTL 0 and empty data.
struct Record {
  Name name;
  ResourceType type = 0;
  ResourceClass klass = 0;
  uint32_t ttl = 0;
  std::string_view data;
};

struct Packet {
  uint16_t id = 0;
  bool is_response = false;
  OperationCode operation_code = 0;
  bool is_authoritative = false;
  bool is_truncated = false;
  bool is_recursion_desired = false;
  bool is_recursion_available = false;
  ResponseCode response_code = 0;
  Record question;
  std::vector<Record> answers;
  std::vector<Record> authority_records;
  std::vector<Record> additional_records;
  // The bytes the packet was decoded from, or last encoded into.
  std::string_view raw;
  // Owns `raw` after an encode (NewResponseWithAnswer).
  std::shared_ptr<const std::string> encoded;
};

// Reads a message front to back; every read is bounds-checked.
class Reader {
 public:
  explicit Reader(std::string_view bytes, size_t offset = 0)
      : bytes_(bytes), offset_(offset) {}

  // The next `n` bytes, or "short buffer" when fewer remain.
  bool Read(size_t n, std::string_view* out, std::string* error);
  bool ReadByte(uint8_t* out, std::string* error);
  bool ReadUint16(uint16_t* out, std::string* error);
  bool ReadUint32(uint32_t* out, std::string* error);

  std::string_view bytes() const { return bytes_; }
  size_t offset() const { return offset_; }

 private:
  std::string_view bytes_;
  size_t offset_;
};

// Decodes a whole message. On failure `error` says which step failed
// ("decoding question: decoding name: invalid name") and `packet` is left
// unspecified.
bool Decode(std::string_view bytes, Packet* packet, std::string* error);

// Decodes the name at the reader's offset, following compression pointers
// within the reader's message; a pointer seen twice is refused.
bool DecodeName(Reader* reader, Name* name, std::string* error);

// Encodes without compression. A packet always carries one question.
bool Encode(const Packet& packet, std::string* out, std::string* error);

// Appends the name's wire form (labels, then a zero byte).
bool EncodeName(const Name& name, std::string* buffer, std::string* error);

bool NameFromString(std::string_view text, Name* name, std::string* error);
std::string NameToString(const Name& name);

// Letters A to Z compare equal to a to z; every other byte as it is.
bool Equals(Label a, Label b);
bool Equals(const Name& a, const Name& b);
bool Equals(const Record& a, const Record& b);
// Header fields, question and answers; authority and additional records are
// not compared.
bool Equals(const Packet& a, const Packet& b);

// The local answer to `query`: with `data` (also empty) one record of the
// question's name, type and class with TTL 0; without, a name error with no
// answer or authority records. The query's additional records are kept, so
// its EDNS option is echoed. The answer's
// bytes are in `raw`; none when they cannot be encoded. `data` must outlive
// the returned packet's records.
std::optional<Packet> NewResponseWithAnswer(
    const Packet& query, std::optional<std::string_view> data);

// The UDP payload size the query advertises in its OPT record (version 0,
// root name), else `default_size`.
int GetMaxPayloadSize(const Packet& packet, int default_size);

}  // namespace dns
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DNS_DNS_H_
