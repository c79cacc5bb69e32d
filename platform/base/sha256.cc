#include "platform/base/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace base {

std::array<uint8_t, kSHA256Length> SHA256Hash(const void* data, size_t size) {
  std::array<uint8_t, kSHA256Length> digest;
  SHA256(static_cast<const unsigned char*>(data), size, digest.data());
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
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

SecureHash::SecureHash() : context_(std::make_unique<Context>()) {
  CHECK(context_->ctx);
  CHECK_EQ(1, EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr));
}

SecureHash::~SecureHash() = default;

void SecureHash::Update(const void* data, size_t size) {
  CHECK_EQ(1, EVP_DigestUpdate(context_->ctx, data, size));
}

std::string SecureHash::Finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  CHECK_EQ(1, EVP_DigestFinal_ex(context_->ctx, digest, &size));
  CHECK_EQ(1, EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr));
  return std::string(reinterpret_cast<char*>(digest), size);
}

}  // namespace base
