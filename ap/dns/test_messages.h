// Wire-format DNS messages for tests, fuzz corpora and benchmarks.

#ifndef AP_DNS_TEST_MESSAGES_H_
#define AP_DNS_TEST_MESSAGES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {
namespace ap {
namespace dns {
namespace test {

inline void AppendUint16(std::string* out, uint16_t value) {
  out->push_back(static_cast<char>(value >> 8));
  out->push_back(static_cast<char>(value & 0xff));
}

inline std::string Header(uint16_t id, uint16_t flags, uint16_t questions,
                          uint16_t answers, uint16_t authority,
                          uint16_t additional) {
  std::string out;
  for (uint16_t value :
       {id, flags, questions, answers, authority, additional}) {
    AppendUint16(&out, value);
  }
  return out;
}

// Dotted text in wire form, uncompressed; "" is the root.
inline std::string WireName(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  out.push_back('\0');
  return out;
}

// A recursive query of class IN; with `edns_size` an OPT record
// advertising that UDP payload size.
inline std::string Query(uint16_t id, std::string_view name, uint16_t type,
                         uint16_t edns_size = 0) {
  std::string out = Header(id, 0x0100, 1, 0, 0, edns_size ? 1 : 0);
  out += WireName(name);
  AppendUint16(&out, type);
  AppendUint16(&out, 1);
  if (edns_size) {
    out.push_back('\0');
    AppendUint16(&out, 41);
    AppendUint16(&out, edns_size);
    out.append(6, '\0');
  }
  return out;
}

// The answer to `query` (a message from Query, without EDNS) with `count` A
// records whose names point back at the question.
inline std::string Answer(const std::string& query, int count) {
  std::string out = query;
  out[2] = static_cast<char>(0x81);
  out[3] = static_cast<char>(0x80);
  out[6] = static_cast<char>(count >> 8);
  out[7] = static_cast<char>(count & 0xff);
  for (int i = 0; i < count; ++i) {
    out += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x0e\x10\x00\x04", 12);
    out.push_back(10);
    out.push_back(0);
    out.push_back(static_cast<char>(i >> 8));
    out.push_back(static_cast<char>(i & 0xff));
  }
  return out;
}

}  // namespace test
}  // namespace dns
}  // namespace ap
}  // namespace quorvane

#endif  // AP_DNS_TEST_MESSAGES_H_
