// SHA-256 of our own, so that a program that needs no TLS maps no libcrypto.

#ifndef PLATFORM_BASE_SHA256_H_
#define PLATFORM_BASE_SHA256_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace base {

constexpr size_t kSHA256Length = 32;

// The 32-byte digest as a byte string.
std::string SHA256HashString(std::string_view data);
std::array<uint8_t, kSHA256Length> SHA256Hash(const void* data, size_t size);
// The digest in upper-case hex (see HexEncode).
std::string SHA256HashHex(std::string_view data);

// Incremental hashing.
class SecureHash {
 public:
  SecureHash();
  ~SecureHash();
  SecureHash(const SecureHash&) = delete;
  SecureHash& operator=(const SecureHash&) = delete;

  void Update(const void* data, size_t size);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // Ends the hash; the object can be reused afterwards.
  std::string Finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace base

#endif  // PLATFORM_BASE_SHA256_H_
