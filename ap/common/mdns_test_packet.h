// Builds mDNS packets by hand, for the tests of the code that reads them.

#ifndef AP_COMMON_MDNS_TEST_PACKET_H_
#define AP_COMMON_MDNS_TEST_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane {
namespace ap {
namespace mdns_test {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kCacheFlush = 0x8000;

class Packet {
 public:
  // A response header (QR set) with the given flags byte 3.
  explicit Packet(uint8_t flags2 = 0x84, uint8_t flags3 = 0x00)
      : bytes_{0, 0, flags2, flags3, 0, 0, 0, 1, 0, 0, 0, 0} {}

  // Offset of the next byte, for compression pointers.
  uint16_t offset() const { return static_cast<uint16_t>(bytes_.size()); }

  Packet& Name(const std::string& dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      Label(dotted.substr(start, dot - start));
      start = dot + 1;
    }
    bytes_.push_back(0);
    return *this;
  }
  Packet& Label(const std::string& label) {
    bytes_.push_back(static_cast<uint8_t>(label.size()));
    bytes_.insert(bytes_.end(), label.begin(), label.end());
    return *this;
  }
  Packet& Pointer(uint16_t target) {
    bytes_.push_back(static_cast<uint8_t>(0xc0 | (target >> 8)));
    bytes_.push_back(static_cast<uint8_t>(target & 0xff));
    return *this;
  }
  // Type, class, TTL, data length and data after a name.
  Packet& Fixed(uint16_t type, uint16_t record_class, const Bytes& data) {
    return Fixed(type, record_class, data, data.size());
  }
  Packet& Fixed(uint16_t type, uint16_t record_class, const Bytes& data,
                size_t claimed_length) {
    Uint16(type);
    Uint16(record_class);
    Uint16(0);
    Uint16(120);
    Uint16(static_cast<uint16_t>(claimed_length));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  Packet& Raw(const Bytes& raw) {
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return *this;
  }
  Packet& A(const std::string& name, const Bytes& address,
            uint16_t record_class = kClassIn) {
    return Name(name).Fixed(kTypeA, record_class, address);
  }
  Packet& Txt(const std::string& name,
              const std::vector<std::string>& strings) {
    return Name(name).Fixed(kTypeTxt, kClassIn | kCacheFlush, TxtData(strings));
  }

  static Bytes TxtData(const std::vector<std::string>& strings) {
    Bytes data;
    for (const std::string& s : strings) {
      data.push_back(static_cast<uint8_t>(s.size()));
      data.insert(data.end(), s.begin(), s.end());
    }
    return data;
  }

  const Bytes& bytes() const { return bytes_; }

 private:
  void Uint16(uint16_t value) {
    bytes_.push_back(static_cast<uint8_t>(value >> 8));
    bytes_.push_back(static_cast<uint8_t>(value & 0xff));
  }

  Bytes bytes_;
};

}  // namespace mdns_test
}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_MDNS_TEST_PACKET_H_
