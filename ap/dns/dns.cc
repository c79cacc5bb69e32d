#include "ap/dns/dns.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ap/dns/fail.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {
namespace dns {

const char kErrorShortBuffer[] = "short buffer";
const char kErrorTooManyQuestions[] = "too many questions";
const char kErrorInvalidName[] = "invalid name";
const char kErrorInvalidLength[] = "invalid length";

namespace {

// A compressor never needs more hops than a name has labels; a longer chain
// of pointers is built to make us work, not to name anything.
constexpr size_t kMaxPointerHops = kMaxNameLength / 2 + 1;

// The smallest record on the wire: a root name, type, class, TTL and length.
constexpr size_t kMinRecordSize = 11;

std::string Wrap(const char* step, const std::string& inner) {
  std::string text(step);
  text += ": ";
  text += inner;
  return text;
}

char ToLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void AppendUint16(std::string* out, uint16_t value) {
  out->push_back(static_cast<char>(value >> 8));
  out->push_back(static_cast<char>(value & 0xFF));
}

void AppendUint32(std::string* out, uint32_t value) {
  AppendUint16(out, static_cast<uint16_t>(value >> 16));
  AppendUint16(out, static_cast<uint16_t>(value & 0xFFFF));
}

bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

bool IsNameCharacter(char c) { return IsNameStart(c) || c == '-' || c == '.'; }

bool DecodeRecord(Reader* reader, bool is_question, Record* record,
                  std::string* error) {
  std::string inner;
  if (!DecodeName(reader, &record->name, &inner)) {
    return Fail(error, Wrap("decoding name", inner));
  }
  if (!reader->ReadUint16(&record->type, &inner)) {
    return Fail(error, Wrap("reading type", inner));
  }
  if (!reader->ReadUint16(&record->klass, &inner)) {
    return Fail(error, Wrap("reading class", inner));
  }
  if (is_question) return true;
  if (!reader->ReadUint32(&record->ttl, &inner)) {
    return Fail(error, Wrap("reading TTL", inner));
  }
  uint16_t length = 0;
  if (!reader->ReadUint16(&length, &inner)) {
    return Fail(error, Wrap("reading data length", inner));
  }
  if (!reader->Read(length, &record->data, &inner)) {
    return Fail(error,
                "reading " + std::to_string(length) + " data bytes: " + inner);
  }
  return true;
}

bool DecodeSection(Reader* reader, uint16_t count, std::vector<Record>* records,
                   std::string* error) {
  // The count comes from the sender; reserve no more than the bytes left
  // could hold.
  const size_t left = reader->bytes().size() - reader->offset();
  records->reserve(std::min<size_t>(count, left / kMinRecordSize));
  for (uint16_t i = 0; i < count; ++i) {
    Record record;
    std::string inner;
    if (!DecodeRecord(reader, /*is_question=*/false, &record, &inner)) {
      return Fail(error, "decoding record " + std::to_string(i) + ": " + inner);
    }
    records->push_back(std::move(record));
  }
  return true;
}

bool EncodeRecord(const Record& record, bool is_question, std::string* out,
                  std::string* error) {
  if (!EncodeName(record.name, out, error)) return false;
  AppendUint16(out, record.type);
  AppendUint16(out, record.klass);
  if (is_question) return true;
  AppendUint32(out, record.ttl);
  if (record.data.size() > 0xFFFF) return Fail(error, kErrorInvalidLength);
  AppendUint16(out, static_cast<uint16_t>(record.data.size()));
  out->append(record.data);
  return true;
}

size_t EncodedSize(const Name& name) {
  size_t size = 1;
  for (Label label : name.labels) size += label.size() + 1;
  return size;
}

size_t EncodedSize(const std::vector<Record>& records) {
  size_t size = 0;
  for (const Record& record : records) {
    size += EncodedSize(record.name) + 10 + record.data.size();
  }
  return size;
}

}  // namespace

bool Reader::Read(size_t n, std::string_view* out, std::string* error) {
  if (bytes_.size() - offset_ < n) return Fail(error, kErrorShortBuffer);
  *out = bytes_.substr(offset_, n);
  offset_ += n;
  return true;
}

bool Reader::ReadByte(uint8_t* out, std::string* error) {
  if (offset_ >= bytes_.size()) return Fail(error, kErrorShortBuffer);
  *out = static_cast<uint8_t>(bytes_[offset_++]);
  return true;
}

bool Reader::ReadUint16(uint16_t* out, std::string* error) {
  std::string_view bytes;
  if (!Read(2, &bytes, error)) return false;
  *out = static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) << 8 |
                               static_cast<uint8_t>(bytes[1]));
  return true;
}

bool Reader::ReadUint32(uint32_t* out, std::string* error) {
  uint16_t high = 0;
  uint16_t low = 0;
  if (!ReadUint16(&high, error) || !ReadUint16(&low, error)) return false;
  *out = static_cast<uint32_t>(high) << 16 | low;
  return true;
}

bool DecodeName(Reader* reader, Name* name, std::string* error) {
  name->labels.clear();
  name->storage.reset();
  // Labels are gathered here and handed over in one allocation; the length
  // limit keeps a name below this many.
  struct LabelRef {  // left uninitialised, unlike an array of views
    const char* data;
    size_t size;
  };
  LabelRef labels[kMaxNameLength / 2 + 2];
  size_t label_count = 0;

  // Pointers are followed in a loop rather than by recursion. `depth` counts
  // the pointers followed so far: an error met after them is wrapped once per
  // pointer, as a nested decode of each referenced name would report it.
  std::array<uint16_t, kMaxPointerHops> visited;
  size_t visited_count = 0;
  Reader referenced(reader->bytes());
  Reader* current = reader;
  size_t depth = 0;

  // Where each referenced name's labels begin, to tell which of the nested
  // names breaks the length limit first (the innermost one).
  struct Mark {
    size_t first_label;
    size_t length_before;  // label bytes plus one per label, before it
    size_t depth;
  };
  std::array<Mark, kMaxPointerHops + 1> marks;
  size_t mark_count = 1;
  marks[0] = {0, 0, 0};
  size_t length = 0;  // label bytes plus one per label

  auto fail = [&](std::string text) {
    std::string wrapped;
    for (size_t i = 0; i < depth; ++i) wrapped += "decoding referenced label: ";
    wrapped += text;
    return Fail(error, std::move(wrapped));
  };
  // The text length of each nested name (labels minus one plus their bytes)
  // must stay below 254.
  auto fail_length = [&]() {
    depth = 0;
    for (size_t i = mark_count; i-- > 0;) {
      if (length - marks[i].length_before > kMaxNameLength + 1) {
        depth = marks[i].depth;
        break;
      }
    }
    return fail(kErrorInvalidName);
  };

  for (;;) {
    std::string inner;
    uint8_t length_byte = 0;
    if (!current->ReadByte(&length_byte, &inner)) {
      return fail(Wrap("reading length", inner));
    }
    if ((length_byte & 0xC0) == 0xC0) {
      uint8_t low = 0;
      if (!current->ReadByte(&low, &inner)) {
        return fail(Wrap("reading pointer", inner));
      }
      const uint16_t offset =
          static_cast<uint16_t>((length_byte << 8 | low) & 0x3FFF);
      if (std::find(visited.begin(), visited.begin() + visited_count, offset) !=
          visited.begin() + visited_count) {
        return fail("cyclic pointer: " + std::to_string(offset));
      }
      if (visited_count == visited.size()) return fail(kErrorInvalidName);
      visited[visited_count++] = offset;
      referenced = Reader(reader->bytes(), offset);
      current = &referenced;
      ++depth;
      if (marks[mark_count - 1].first_label == label_count) {
        marks[mark_count - 1].depth = depth;
      } else {
        marks[mark_count++] = {label_count, length, depth};
      }
      continue;
    }
    if (length_byte == 0) break;
    if (length_byte > kMaxLabelLength) return fail(kErrorInvalidName);
    std::string_view label;
    if (!current->Read(length_byte, &label, &inner)) {
      return fail("reading " + std::to_string(length_byte) +
                  " label bytes: " + inner);
    }
    // Every label adds at least two to the length, so the check below
    // fails before the array is full.
    labels[label_count++] = {label.data(), label.size()};
    length += label.size() + 1;
    if (length > kMaxNameLength + 1) return fail_length();
  }
  name->labels.reserve(label_count);
  for (size_t i = 0; i < label_count; ++i) {
    name->labels.emplace_back(labels[i].data, labels[i].size);
  }
  return true;
}

bool Decode(std::string_view bytes, Packet* packet, std::string* error) {
  *packet = Packet();
  Reader reader(bytes);
  std::string inner;
  if (!reader.ReadUint16(&packet->id, &inner)) {
    return Fail(error, Wrap("reading id", inner));
  }
  uint16_t flags = 0;
  if (!reader.ReadUint16(&flags, &inner)) {
    return Fail(error, Wrap("reading flags", inner));
  }
  packet->is_response = flags & 0x8000;
  packet->operation_code = static_cast<OperationCode>((flags >> 11) & 0x0F);
  packet->is_authoritative = flags & 0x0400;
  packet->is_truncated = flags & kFlagTruncated;
  packet->is_recursion_desired = flags & 0x0100;
  packet->is_recursion_available = flags & 0x0080;
  packet->response_code = static_cast<ResponseCode>(flags & 0x0F);
  packet->raw = bytes;
  if (packet->is_truncated) return true;

  uint16_t counts[4];
  for (uint16_t& count : counts) {
    if (!reader.ReadUint16(&count, &inner)) {
      return Fail(error, Wrap("reading record count", inner));
    }
  }
  if (counts[0] > 1) return Fail(error, kErrorTooManyQuestions);
  if (counts[0] == 1 &&
      !DecodeRecord(&reader, /*is_question=*/true, &packet->question, &inner)) {
    return Fail(error, Wrap("decoding question", inner));
  }
  return DecodeSection(&reader, counts[1], &packet->answers, error) &&
         DecodeSection(&reader, counts[2], &packet->authority_records, error) &&
         DecodeSection(&reader, counts[3], &packet->additional_records, error);
}

bool EncodeName(const Name& name, std::string* buffer, std::string* error) {
  const size_t count = name.labels.size();
  for (size_t i = 0; i < count; ++i) {
    Label label = name.labels[i];
    if (label.size() > kMaxLabelLength) return Fail(error, kErrorInvalidName);
    if (label.empty()) {
      // A trailing dot in text leaves an empty last label: the name is
      // absolute, and the terminating zero below already says so. An empty
      // label anywhere else would end the name early on the wire.
      if (i + 1 == count) break;
      return Fail(error, kErrorInvalidName);
    }
    buffer->push_back(static_cast<char>(label.size()));
    buffer->append(label);
  }
  buffer->push_back('\0');
  return true;
}

bool Encode(const Packet& packet, std::string* out, std::string* error) {
  out->clear();
  out->reserve(kHeaderSize + EncodedSize(packet.question.name) + 4 +
               EncodedSize(packet.answers) +
               EncodedSize(packet.authority_records) +
               EncodedSize(packet.additional_records));
  AppendUint16(out, packet.id);
  uint16_t flags = 0;
  if (packet.is_response) flags |= 0x8000;
  flags |= static_cast<uint16_t>((packet.operation_code & 0x0F) << 11);
  if (packet.is_authoritative) flags |= 0x0400;
  if (packet.is_truncated) flags |= kFlagTruncated;
  if (packet.is_recursion_desired) flags |= 0x0100;
  if (packet.is_recursion_available) flags |= 0x0080;
  flags |= packet.response_code & 0x0F;
  AppendUint16(out, flags);
  AppendUint16(out, 1);
  AppendUint16(out, static_cast<uint16_t>(packet.answers.size()));
  AppendUint16(out, static_cast<uint16_t>(packet.authority_records.size()));
  AppendUint16(out, static_cast<uint16_t>(packet.additional_records.size()));
  if (!EncodeRecord(packet.question, /*is_question=*/true, out, error)) {
    return false;
  }
  for (const auto* records : {&packet.answers, &packet.authority_records,
                              &packet.additional_records}) {
    for (const Record& record : *records) {
      if (!EncodeRecord(record, /*is_question=*/false, out, error)) {
        return false;
      }
    }
  }
  return true;
}

bool NameFromString(std::string_view text, Name* name, std::string* error) {
  name->labels.clear();
  name->storage.reset();
  if (text.empty()) return true;
  size_t length = text.size();
  if (text.back() == '.') --length;
  if (length > kMaxNameLength) {
    return Fail(error, "Name was too long: " + std::to_string(length));
  }
  if (!IsNameStart(text[0]) ||
      !std::all_of(text.begin() + 1, text.end(), IsNameCharacter)) {
    return Fail(error, "Name contains invalid characters.");
  }
  auto storage = std::make_shared<const std::string>(text);
  std::string_view rest = *storage;
  std::vector<Label> labels;
  for (;;) {
    const size_t dot = rest.find('.');
    Label label = rest.substr(0, dot);
    if (label.size() > kMaxLabelLength) {
      return Fail(error, "Label in name was too long.");
    }
    labels.push_back(label);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  name->labels = std::move(labels);
  name->storage = std::move(storage);
  return true;
}

std::string NameToString(const Name& name) {
  std::string text;
  for (size_t i = 0; i < name.labels.size(); ++i) {
    if (i > 0) text.push_back('.');
    text.append(name.labels[i]);
  }
  return text;
}

bool Equals(Label a, Label b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

bool Equals(const Name& a, const Name& b) {
  if (a.labels.size() != b.labels.size()) return false;
  for (size_t i = 0; i < a.labels.size(); ++i) {
    if (!Equals(a.labels[i], b.labels[i])) return false;
  }
  return true;
}

bool Equals(const Record& a, const Record& b) {
  return a.type == b.type && a.klass == b.klass && a.ttl == b.ttl &&
         a.data == b.data && Equals(a.name, b.name);
}

bool Equals(const Packet& a, const Packet& b) {
  if (a.id != b.id || a.is_response != b.is_response ||
      a.operation_code != b.operation_code ||
      a.is_authoritative != b.is_authoritative ||
      a.is_truncated != b.is_truncated ||
      a.is_recursion_desired != b.is_recursion_desired ||
      a.is_recursion_available != b.is_recursion_available ||
      a.response_code != b.response_code || !Equals(a.question, b.question)) {
    return false;
  }
  if (b.answers.size() < a.answers.size()) return false;
  for (size_t i = 0; i < a.answers.size(); ++i) {
    if (!Equals(a.answers[i], b.answers[i])) return false;
  }
  return true;
}

std::optional<Packet> NewResponseWithAnswer(
    const Packet& query, std::optional<std::string_view> data) {
  Packet response = query;
  response.is_response = true;
  response.is_authoritative = true;
  response.is_recursion_available = true;
  if (data) {
    response.response_code = 0;
    Record answer;
    answer.name = query.question.name;
    answer.type = query.question.type;
    answer.klass = query.question.klass;
    answer.data = *data;
    response.answers.assign(1, std::move(answer));
  } else {
    response.response_code = kResponseNameError;
    // Records a client put in its question's answer or authority section
    // are no answer of ours.
    response.answers.clear();
    response.authority_records.clear();
  }
  auto encoded = std::make_shared<std::string>();
  std::string error;
  if (!Encode(response, encoded.get(), &error)) {
    LOG(ERROR) << "Failed to encode answer: " << error;
    return std::nullopt;
  }
  response.raw = *encoded;
  response.encoded = std::move(encoded);
  return response;
}

int GetMaxPayloadSize(const Packet& packet, int default_size) {
  for (const Record& record : packet.additional_records) {
    if (record.type != kTypeOpt) continue;
    // The extended response code and the version share the TTL's top bytes.
    if (!record.name.labels.empty() || (record.ttl >> 16) != 0) {
      return default_size;
    }
    return record.klass;
  }
  return default_size;
}

}  // namespace dns
}  // namespace ap
}  // namespace quorvane
