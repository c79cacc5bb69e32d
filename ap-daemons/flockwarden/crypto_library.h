// The functions of libcrypto that the group manager's cryptography calls,
// loaded by the first operation that needs one. The daemon runs those in
// a cryptography process of its own (crypto_process.h), so the library is
// loaded there and the daemon never carries its relocated tables nor the
// heap of its initialisation. The headers still give the types and
// constants; nothing links the library.

#ifndef AP_DAEMONS_FLOCKWARDEN_CRYPTO_LIBRARY_H_
#define AP_DAEMONS_FLOCKWARDEN_CRYPTO_LIBRARY_H_

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <cstddef>

namespace quorvane {
namespace ap {

#define AP_CRYPTO_FUNCTIONS(X)         \
  X(BN_bin2bn)                         \
  X(BN_bn2binpad)                      \
  X(BN_clear_free)                     \
  X(EVP_aes_256_gcm)                   \
  X(EVP_CIPHER_CTX_ctrl)               \
  X(EVP_CIPHER_CTX_free)               \
  X(EVP_CIPHER_CTX_new)                \
  X(EVP_CIPHER_get_block_size)         \
  X(EVP_CIPHER_get_iv_length)          \
  X(EVP_CIPHER_get_key_length)         \
  X(EVP_CIPHER_get_nid)                \
  X(EVP_DecryptFinal_ex)               \
  X(EVP_DecryptInit_ex)                \
  X(EVP_DecryptUpdate)                 \
  X(EVP_EncryptFinal_ex)               \
  X(EVP_EncryptInit_ex)                \
  X(EVP_EncryptUpdate)                 \
  X(EVP_PKEY_CTX_free)                 \
  X(EVP_PKEY_CTX_new)                  \
  X(EVP_PKEY_CTX_new_from_name)        \
  X(EVP_PKEY_CTX_set_params)           \
  X(EVP_PKEY_derive)                   \
  X(EVP_PKEY_derive_init)              \
  X(EVP_PKEY_derive_set_peer)          \
  X(EVP_PKEY_free)                     \
  X(EVP_PKEY_fromdata)                 \
  X(EVP_PKEY_fromdata_init)            \
  X(EVP_PKEY_generate)                 \
  X(EVP_PKEY_get_bn_param)             \
  X(EVP_PKEY_get_octet_string_param)   \
  X(EVP_PKEY_keygen_init)              \
  X(EVP_PKEY_public_check)             \
  X(EVP_PKEY_set_params)               \
  X(OSSL_PARAM_BLD_free)               \
  X(OSSL_PARAM_BLD_new)                \
  X(OSSL_PARAM_BLD_push_BN)            \
  X(OSSL_PARAM_BLD_push_octet_string)  \
  X(OSSL_PARAM_BLD_push_utf8_string)   \
  X(OSSL_PARAM_BLD_to_param)           \
  X(OSSL_PARAM_construct_end)          \
  X(OSSL_PARAM_construct_octet_string) \
  X(OSSL_PARAM_construct_utf8_string)  \
  X(OSSL_PARAM_free)

// Each member is the library's function of the same name.
struct CryptoLibrary {
#define AP_CRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  AP_CRYPTO_FUNCTIONS(AP_CRYPTO_MEMBER)
#undef AP_CRYPTO_MEMBER
};

// The library, loaded by the first call (from any thread) and kept for the
// life of the process; null, logged once, when it cannot be loaded.
const CryptoLibrary* Crypto();

// The message of the error added when Crypto() is null.
extern const char kNoCryptoLibrary[];

// Clears |size| bytes at |data| in a way the compiler keeps, without the
// library.
void WipeBytes(void* data, size_t size);

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_CRYPTO_LIBRARY_H_
