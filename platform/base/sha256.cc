#include "platform/base/sha256.h"

// OpenSSL's direct SHA-256 functions, deprecated in favour of EVP: an EVP
// digest first loads the configuration file and the default provider with
// its algorithm tables, about 2 MB of pages private to a daemon that hashes
// nothing else. These run the same implementation without any of that.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace base {

std::array<uint8_t, kSHA256Length> SHA256Hash(const void* data, size_t size) {
  std::array<uint8_t, kSHA256Length> digest;
  SHA256_CTX context;
  CHECK_EQ(1, SHA256_Init(&context));
  CHECK_EQ(1, SHA256_Update(&context, data, size));
  CHECK_EQ(1, SHA256_Final(digest.data(), &context));
  return digest;
}

std::string SHA256HashString(std::string_view data) {
  auto digest = SHA256Hash(data.data(), data.size());
  return std::string(digest.begin(), digest.end());
}

std::string SHA256HashHex(std::string_view data) {
  auto digest = SHA256Hash(data.data(), data.size());
  return HexEncode(digest.data(), digest.size());
}

struct SecureHash::Context {
  SHA256_CTX sha;
};

SecureHash::SecureHash() : context_(std::make_unique<Context>()) {
  CHECK_EQ(1, SHA256_Init(&context_->sha));
}

SecureHash::~SecureHash() = default;

void SecureHash::Update(const void* data, size_t size) {
  CHECK_EQ(1, SHA256_Update(&context_->sha, data, size));
}

std::string SecureHash::Finish() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  CHECK_EQ(1, SHA256_Final(digest, &context_->sha));
  CHECK_EQ(1, SHA256_Init(&context_->sha));
  return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

}  // namespace base
