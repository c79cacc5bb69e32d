#include "ap-daemons/flockwarden/diffie_hellman.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <memory>

#include "ap-daemons/flockwarden/crypto_library.h"
#include "ap-daemons/flockwarden/crypto_process.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

namespace {

char kCurveName[] = "prime256v1";
// An uncompressed SEC 1 point: its tag and two 32-byte coordinates.
constexpr size_t kPublicKeyLength = 65;
constexpr uint8_t kUncompressedPoint = 0x04;

// The private scalar's length on P-256.
constexpr size_t kPrivateKeyLength = 32;

// The arithmetic of IsPublicKey: numbers below P-256's prime p as four
// 64-bit limbs, least significant first. Only public values pass through
// it, so nothing needs constant time; the multiplication is shift-and-add,
// a few microseconds, enough for a check per written value.
using FieldElement = std::array<uint64_t, 4>;

// p = 2^256 - 2^224 + 2^192 + 2^96 - 1
constexpr FieldElement kPrime = {0xffffffffffffffff, 0x00000000ffffffff,
                                 0x0000000000000000, 0xffffffff00000001};
// The curve's b.
constexpr FieldElement kCurveB = {0x3bce3c3e27d2604b, 0x651d06b0cc53b0f6,
                                  0xb3ebbd55769886bc, 0x5ac635d8aa3a93e7};

// 32 big-endian bytes.
FieldElement ReadFieldElement(const uint8_t* bytes) {
  FieldElement value{};
  for (size_t i = 0; i < 32; ++i)
    value[3 - i / 8] = (value[3 - i / 8] << 8) | bytes[i];
  return value;
}

bool BelowPrime(const FieldElement& value) {
  for (size_t i = 4; i-- > 0;) {
    if (value[i] != kPrime[i]) return value[i] < kPrime[i];
  }
  return false;
}

// |a| + |b| or |a| - |b| on the limbs; the carry or borrow out.
uint64_t AddLimbs(const FieldElement& a, const FieldElement& b,
                  FieldElement* sum) {
  unsigned __int128 carry = 0;
  for (size_t i = 0; i < 4; ++i) {
    carry += static_cast<unsigned __int128>(a[i]) + b[i];
    (*sum)[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  return static_cast<uint64_t>(carry);
}

uint64_t SubtractLimbs(const FieldElement& a, const FieldElement& b,
                       FieldElement* difference) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < 4; ++i) {
    const uint64_t step = a[i] - b[i];
    const uint64_t next = (a[i] < b[i]) | (step < borrow);
    (*difference)[i] = step - borrow;
    borrow = next;
  }
  return borrow;
}

// For |a|, |b| below p.
FieldElement AddModPrime(const FieldElement& a, const FieldElement& b) {
  FieldElement sum;
  const uint64_t carry = AddLimbs(a, b, &sum);
  if (carry || !BelowPrime(sum)) SubtractLimbs(sum, kPrime, &sum);
  return sum;
}

FieldElement SubtractModPrime(const FieldElement& a, const FieldElement& b) {
  FieldElement difference;
  if (SubtractLimbs(a, b, &difference))
    AddLimbs(difference, kPrime, &difference);
  return difference;
}

FieldElement MultiplyModPrime(const FieldElement& a, const FieldElement& b) {
  FieldElement product{};
  for (size_t bit = 256; bit-- > 0;) {
    product = AddModPrime(product, product);
    if ((b[bit / 64] >> (bit % 64)) & 1) product = AddModPrime(product, a);
  }
  return product;
}

// These exist only once the library is loaded, in the cryptography
// process.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { Crypto()->EVP_PKEY_free(key); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, KeyFree>;

struct ContextFree {
  void operator()(EVP_PKEY_CTX* context) const {
    Crypto()->EVP_PKEY_CTX_free(context);
  }
};
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, ContextFree>;

struct NumberFree {
  void operator()(BIGNUM* number) const { Crypto()->BN_clear_free(number); }
};
using Number = std::unique_ptr<BIGNUM, NumberFree>;

struct BuilderFree {
  void operator()(OSSL_PARAM_BLD* builder) const {
    Crypto()->OSSL_PARAM_BLD_free(builder);
  }
};
struct ParamsFree {
  void operator()(OSSL_PARAM* params) const {
    Crypto()->OSSL_PARAM_free(params);
  }
};

bool GetPublicKeyBytes(const CryptoLibrary* crypto, EVP_PKEY* key,
                       base::SecureBytes* output, stavro::ErrorPtr* error) {
  size_t length = 0;
  if (crypto->EVP_PKEY_get_octet_string_param(
          key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) != 1 ||
      length < 1) {
    AddGenericError(error, "Failed to determine public key size");
    return false;
  }
  base::SecureBytes bytes(length);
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
  peer->reset(key);
  // fromdata takes the coordinates as given; check the point itself.
  KeyContext check(crypto->EVP_PKEY_CTX_new(peer->get(), nullptr));
  CHECK(check) << "context_ = EVP_PKEY_CTX_new(pkey, nullptr)";
  if (crypto->EVP_PKEY_public_check(check.get()) != 1) {
    AddGenericError(error, "Failed to construct peer EC_KEY");
    return false;
  }
  return true;
}

// In the cryptography process: a new key pair, answered as the private
// scalar (kPrivateKeyLength bytes) followed by the uncompressed public
// point.
bool MakeKeyPair(base::SecureBytes* answer, stavro::ErrorPtr* error) {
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
  EVP_PKEY* made = nullptr;
  if (crypto->EVP_PKEY_generate(context.get(), &made) != 1) {
    AddGenericError(error, "Public key generation failed");
    return false;
  }
  EvpKey key(made);
  // Uncompressed, whatever the library's default.
  char uncompressed[] = "uncompressed";
  OSSL_PARAM format[] = {
      crypto->OSSL_PARAM_construct_utf8_string(
          OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, uncompressed, 0),
      crypto->OSSL_PARAM_construct_end()};
  if (crypto->EVP_PKEY_set_params(key.get(), format) != 1) {
    AddGenericError(error, "Failed to extract public key");
    return false;
  }
  BIGNUM* scalar = nullptr;
  if (crypto->EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY,
                                    &scalar) != 1) {
    AddGenericError(error, "Failed to extract private key");
    return false;
  }
  Number private_key(scalar);
  base::SecureBytes bytes(kPrivateKeyLength);
  if (crypto->BN_bn2binpad(private_key.get(), bytes.data(),
                           static_cast<int>(bytes.size())) !=
      static_cast<int>(bytes.size())) {
    AddGenericError(error, "Failed to extract private key");
    return false;
  }
  base::SecureBytes public_key;
  if (!GetPublicKeyBytes(crypto, key.get(), &public_key, error)) return false;
  bytes.insert(bytes.end(), public_key.begin(), public_key.end());
  *answer = std::move(bytes);
  return true;
}

// In the cryptography process: the key pair again from its two halves.
bool RestoreKeyPair(const CryptoLibrary* crypto,
                    const base::SecureBytes& private_key,
                    const Bytes& public_key, EvpKey* key,
                    stavro::ErrorPtr* error) {
  std::unique_ptr<OSSL_PARAM_BLD, BuilderFree> builder(
      crypto->OSSL_PARAM_BLD_new());
  CHECK(builder);
  Number scalar(crypto->BN_bin2bn(
      private_key.data(), static_cast<int>(private_key.size()), nullptr));
  CHECK(scalar);
  if (crypto->OSSL_PARAM_BLD_push_utf8_string(
          builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1 ||
      crypto->OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY,
                                     scalar.get()) != 1 ||
      crypto->OSSL_PARAM_BLD_push_octet_string(
          builder.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key.data(),
          public_key.size()) != 1) {
    AddGenericError(error, "Shared key initialization failed");
    return false;
  }
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(
      crypto->OSSL_PARAM_BLD_to_param(builder.get()));
  CHECK(params);
  KeyContext context(
      crypto->EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  CHECK(context) << "context_ = EVP_PKEY_CTX_new_id(algorithm_id, nullptr)";
  EVP_PKEY* restored = nullptr;
  if (crypto->EVP_PKEY_fromdata_init(context.get()) != 1 ||
      crypto->EVP_PKEY_fromdata(context.get(), &restored, EVP_PKEY_KEYPAIR,
                                params.get()) != 1) {
    AddGenericError(error, "Shared key initialization failed");
    return false;
  }
  key->reset(restored);
  return true;
}

// In the cryptography process: the shared secret of our key pair with the
// peer's public key.
bool DeriveSecret(const base::SecureBytes& private_key, const Bytes& public_key,
                  const Bytes& peer_public_key, base::SecureBytes* secret,
                  stavro::ErrorPtr* error) {
  const CryptoLibrary* crypto = Crypto();
  if (!crypto) {
    AddGenericError(error, kNoCryptoLibrary);
    return false;
  }
  EvpKey peer;
  if (!SetPublicKeyBytes(crypto, peer_public_key, &peer, error)) return false;
  EvpKey key;
  if (!RestoreKeyPair(crypto, private_key, public_key, &key, error))
    return false;
  KeyContext context(crypto->EVP_PKEY_CTX_new(key.get(), nullptr));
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
  base::SecureBytes bytes(length);
  if (crypto->EVP_PKEY_derive(context.get(), bytes.data(), &length) != 1) {
    AddGenericError(error, "Shared key retrieval failed");
    return false;
  }
  bytes.resize(length);
  *secret = std::move(bytes);
  return true;
}

}  // namespace

bool DiffieHellman::IsPublicKey(const Bytes& bytes) {
  if (bytes.size() != kPublicKeyLength || bytes[0] != kUncompressedPoint)
    return false;
  const FieldElement x = ReadFieldElement(bytes.data() + 1);
  const FieldElement y = ReadFieldElement(bytes.data() + 33);
  if (!BelowPrime(x) || !BelowPrime(y)) return false;
  // y^2 = x^3 - 3x + b
  const FieldElement three_x = AddModPrime(AddModPrime(x, x), x);
  const FieldElement right = AddModPrime(
      SubtractModPrime(MultiplyModPrime(MultiplyModPrime(x, x), x), three_x),
      kCurveB);
  return MultiplyModPrime(y, y) == right;
}

bool DiffieHellman::GenerateLocalPublicKey(Bytes* public_key,
                                           stavro::ErrorPtr* error) {
  public_key->clear();
  if (state_ != kInitialized) {
    AddGenericError(error, "Key pair already generated");
    return false;
  }
  // Nothing is kept of a key pair that was not made (a child that could not
  // start, died or was late): the object may try again.
  base::SecureBytes answer;
  if (!RunCryptoWork(&MakeKeyPair, &answer, error)) return false;
  if (answer.size() <= kPrivateKeyLength) {
    AddGenericError(error, "Failed to extract public key");
    return false;
  }
  private_key_.assign(answer.begin(), answer.begin() + kPrivateKeyLength);
  public_key_.assign(answer.begin() + kPrivateKeyLength, answer.end());
  *public_key = public_key_;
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
  base::SecureBytes secret;
  const bool derived = RunCryptoWork(
      [this, &peer_public_key](base::SecureBytes* result,
                               stavro::ErrorPtr* work_error) {
        return DeriveSecret(private_key_, public_key_, peer_public_key, result,
                            work_error);
      },
      &secret, error);
  // One exchange per object: the private half is no longer needed.
  base::SecureBytes().swap(private_key_);
  if (!derived) return false;
  shared_key->assign(secret.begin(), secret.end());
  state_ = kSharedKeyGenerated;
  return true;
}

}  // namespace ap
}  // namespace quorvane
