#include "ap/common/mdns_parser.h"

#include <arpa/nameser.h>
#include <resolv.h>

#include <cstring>

#include "platform/base/logging.h"
#include "platform/kestro/byte_string.h"

namespace quorvane {
namespace ap {

namespace {

constexpr size_t kHeaderSize = 12;
// Type, class, time to live and data length after the owner name.
constexpr size_t kRecordFixedSize = 10;
constexpr uint16_t kTypeA = 1;
constexpr size_t kIPv4AddressLength = 4;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kCacheFlushBit = 0x8000;
constexpr uint8_t kQrBit = 0x80;
constexpr uint8_t kRcodeMask = 0x0f;
// Room for the expanded (label form) owner name, and the longest dotted
// text taken from it.
constexpr size_t kMaxExpandedName = 1025;
constexpr size_t kMaxNameText = 1024;

uint16_t ReadUint16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Label form (length-prefixed labels ending in a zero length) to dotted
// text. False for the root name and for text longer than kMaxNameText.
bool LabelsToText(const uint8_t* labels, size_t size, std::string* text) {
  text->clear();
  size_t position = 0;
  while (position < size && labels[position] != 0) {
    const size_t label_length = labels[position];
    if (position + 1 + label_length > size) return false;
    if (position != 0) text->push_back('.');
    text->append(reinterpret_cast<const char*>(labels + position + 1),
                 label_length);
    if (text->size() > kMaxNameText) return false;
    position += 1 + label_length;
  }
  return position != 0;
}

}  // namespace

const std::vector<std::string> MdnsParser::kTxtKeys = {
    "features=", "model=", "n=", "ca=", "fn=", "md=",
};

// static
void MdnsParser::ParsePacket(const uint8_t* data, size_t length,
                             std::vector<AddressRecord>* addresses,
                             std::vector<TxtEntry>* txt_entries) {
  if (length < kHeaderSize) {
    LOG_LIMITED(WARNING) << "Invalid mDNS packet size: " << length << " bytes";
    return;
  }
  // A private copy with a zero byte after the data, so that nothing reading
  // the packet as text runs off its end.
  std::vector<uint8_t> packet(data, data + length);
  packet.push_back(0);
  const uint8_t* const begin = packet.data();
  const uint8_t* const end = begin + length;

  if (!(begin[2] & kQrBit) || (begin[3] & kRcodeMask) != 0) return;

  const uint8_t* position = begin + kHeaderSize;
  while (position < end) {
    uint8_t expanded[kMaxExpandedName];
    // The resolver's expansion stays inside the packet, follows compression
    // pointers and refuses pointer loops and names longer than the buffer.
    const int name_size =
        ns_name_unpack(begin, end, position, expanded, sizeof(expanded));
    if (name_size < 0) return;
    std::string name;
    if (!LabelsToText(expanded, sizeof(expanded), &name)) return;
    VLOG(1) << "mDNS record name: " << name;
    position += name_size;

    if (static_cast<size_t>(end - position) < kRecordFixedSize) {
      LOG_LIMITED(WARNING) << "Invalid or truncated mDNS packet.";
      return;
    }
    const uint16_t type = ReadUint16(position);
    const uint16_t record_class = ReadUint16(position + 2);
    const uint16_t data_length = ReadUint16(position + 8);
    position += kRecordFixedSize;
    if (static_cast<size_t>(end - position) < data_length) {
      LOG_LIMITED(WARNING) << "Invalid mDNS packet data.";
      return;
    }
    const uint8_t* const record_data = position;
    position += data_length;

    if (type == kTypeA && (record_class & ~kCacheFlushBit) == kClassIn) {
      // Data of any other length is no IPv4 address.
      if (data_length != kIPv4AddressLength) continue;
      addresses->emplace_back(
          name,
          kestro::IPAddress(kestro::IPAddress::kFamilyIPv4,
                            kestro::ByteString(record_data, data_length)));
    } else if (type == kTypeTxt) {
      std::vector<std::string> strings;
      ParseTxtRecord(record_data, data_length, &strings);
      for (const std::string& key : kTxtKeys) {
        for (const std::string& string : strings) {
          if (string.compare(0, key.size(), key) == 0) {
            txt_entries->emplace_back(name, string);
          }
        }
      }
    }
  }
}

// static
void MdnsParser::ParseTxtRecord(const uint8_t* data, size_t length,
                                std::vector<std::string>* strings) {
  if (length < 2) {
    LOG_LIMITED(WARNING) << "Invalid or truncated TXT record data";
    return;
  }
  size_t position = 0;
  // A lone length byte at the end starts no string.
  while (position + 1 < length) {
    const size_t string_length = data[position];
    if (string_length > length - position - 1) {
      LOG_LIMITED(WARNING) << "Invalid or truncated TXT record data";
      return;
    }
    strings->emplace_back(reinterpret_cast<const char*>(data + position + 1),
                          string_length);
    position += 1 + string_length;
  }
}

// static
bool MdnsParser::IsQuery(const uint8_t* data, size_t length) {
  if (length < kHeaderSize) {
    LOG_LIMITED(WARNING) << "Short mDNS packet";
    return false;
  }
  return !(data[2] & kQrBit);
}

}  // namespace ap
}  // namespace quorvane
