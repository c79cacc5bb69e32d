#include "ap-daemons/flockwarden/diffie_hellman.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

char kCurveName[] = "prime256v1";
// An uncompressed SEC 1 point: its tag and two 32-byte coordinates.
constexpr size_t kPublicKeyLength = 65;
constexpr uint8_t kUncompressedPoint = 0x04;

struct ContextFree {
  void operator()(EVP_PKEY_CTX* context) const {
    Crypto()->EVP_PKEY_CTX_free(context);
  }
};
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, ContextFree>;

bool GetPublicKeyBytes(const CryptoLibrary* crypto, EVP_PKEY* key,
                       Bytes* output, stavro::ErrorPtr* error) {
  size_t length = 0;
  if (crypto->EVP_PKEY_get_octet_string_param(
          key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) != 1 ||
      length < 1) {
    AddGenericError(error, "Failed to determine public key size");
    return false;
  }
  Bytes bytes(length);
  size_t written = 0;
  if (crypto->EVP_PKEY_get_octet_string_param(
          key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, bytes.data(), bytes.size(),
          &written) != 1 ||
      written != length) {
    AddGenericError(error, "Failed to extract public key");
    return false;
  }
  *output = std::move(bytes);
  return true;
}

// Decodes a peer's point on P-256; the decoder refuses a point that is not
// on the curve.
bool SetPublicKeyBytes(const CryptoLibrary* crypto, const Bytes& bytes,
                       EvpKey* peer, stavro::ErrorPtr* error) {
  KeyContext context(
      crypto->EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  CHECK(context) << "context_ = EVP_PKEY_CTX_new_id(algorithm_id, nullptr)";
  Bytes point = bytes;
  OSSL_PARAM params[] = {
      crypto->OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                               kCurveName, 0),
      crypto->OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                point.data(), point.size()),
      crypto->OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (bytes.empty() || crypto->EVP_PKEY_fromdata_init(context.get()) != 1 ||
      crypto->EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY,
                                params) != 1) {
    AddGenericError(error, "Failed to construct peer EC_KEY");
    return false;
  }
  *peer = EvpKey(key);
  // fromdata takes the coordinates as given; check the point itself.
  KeyContext check(crypto->EVP_PKEY_CTX_new(peer->get(), nullptr));
  CHECK(check) << "context_ = EVP_PKEY_CTX_new(pkey, nullptr)";
  if (crypto->EVP_PKEY_public_check(check.get()) != 1) {
    AddGenericError(error, "Failed to construct peer EC_KEY");
    return false;
  }
  return true;
}

}  // namespace

bool DiffieHellman::IsPublicKey(const Bytes& bytes) {
  if (bytes.size() != kPublicKeyLength || bytes[0] != kUncompressedPoint)
    return false;
  const CryptoLibrary* crypto = Crypto();
  if (!crypto) return false;
  EvpKey peer;
  stavro::ErrorPtr error;
  return SetPublicKeyBytes(crypto, bytes, &peer, &error);
}

bool DiffieHellman::GenerateLocalPublicKey(Bytes* public_key,
                                           stavro::ErrorPtr* error) {
  public_key->clear();
  if (state_ != kInitialized) {
    AddGenericError(error, "Key pair already generated");
    return false;
  }
  state_ = kError;
  const CryptoLibrary* crypto = Crypto();
  if (!crypto) {
    AddGenericError(error, kNoCryptoLibrary);
    return false;
  }
  KeyContext context(
      crypto->EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  CHECK(context) << "context_ = EVP_PKEY_CTX_new_id(algorithm_id, nullptr)";
  if (crypto->EVP_PKEY_keygen_init(context.get()) != 1) {
    AddGenericError(error, "Public key initialization failed");
    return false;
  }
  OSSL_PARAM params[] = {crypto->OSSL_PARAM_construct_utf8_string(
                             OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0),
                         crypto->OSSL_PARAM_construct_end()};
  if (crypto->EVP_PKEY_CTX_set_params(context.get(), params) != 1) {
    AddGenericError(error, "Failed to set ECDH curve");
    return false;
  }
  EVP_PKEY* key = nullptr;
  if (crypto->EVP_PKEY_generate(context.get(), &key) != 1) {
    AddGenericError(error, "Public key generation failed");
    return false;
  }
  key_ = EvpKey(key);
  // Uncompressed, whatever the library's default.
  char uncompressed[] = "uncompressed";
  OSSL_PARAM format[] = {
      crypto->OSSL_PARAM_construct_utf8_string(
          OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, uncompressed, 0),
      crypto->OSSL_PARAM_construct_end()};
  if (crypto->EVP_PKEY_set_params(key_.get(), format) != 1) {
    AddGenericError(error, "Failed to extract public key");
    return false;
  }
  Bytes bytes;
  if (!GetPublicKeyBytes(crypto, key_.get(), &bytes, error)) return false;
  *public_key = std::move(bytes);
  state_ = kPublicKeyGenerated;
  return true;
}

bool DiffieHellman::GenerateSharedKey(const Bytes& peer_public_key,
                                      Bytes* shared_key,
                                      stavro::ErrorPtr* error) {
  if (state_ != kPublicKeyGenerated) {
    AddGenericError(error, "No key pair to agree with");
    return false;
  }
  state_ = kError;
  // A key pair was made: the library is loaded.
  const CryptoLibrary* crypto = Crypto();
  EvpKey peer;
  if (!SetPublicKeyBytes(crypto, peer_public_key, &peer, error)) return false;
  KeyContext context(crypto->EVP_PKEY_CTX_new(key_.get(), nullptr));
  CHECK(context) << "context_ = EVP_PKEY_CTX_new(pkey, nullptr)";
  if (crypto->EVP_PKEY_derive_init(context.get()) != 1) {
    AddGenericError(error, "Shared key initialization failed");
    return false;
  }
  if (crypto->EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1) {
    AddGenericError(error, "Shared key generation failed");
    return false;
  }
  size_t length = 0;
  if (crypto->EVP_PKEY_derive(context.get(), nullptr, &length) != 1 ||
      length == 0) {
    AddGenericError(error, "Shared key length retrieval failed");
    return false;
  }
  Bytes secret(length);
  if (crypto->EVP_PKEY_derive(context.get(), secret.data(), &length) != 1) {
    AddGenericError(error, "Shared key retrieval failed");
    return false;
  }
  secret.resize(length);
  *shared_key = std::move(secret);
  state_ = kSharedKeyGenerated;
  return true;
}

}  // namespace ap
}  // namespace quorvane
