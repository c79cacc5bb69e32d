#include "ap-daemons/flockwarden/crypto_library.h"

#include <dlfcn.h>
#include <openssl/opensslv.h>
#include <string.h>

#include <memory>

#include "platform/base/logging.h"

namespace quorvane {
namespace ap {

static_assert(OPENSSL_VERSION_MAJOR == 3,
              "the library is loaded by the name of its version 3");

const char kNoCryptoLibrary[] = "Cannot load the cryptography library";

namespace {

std::unique_ptr<CryptoLibrary> Load() {
  // A process that links libcrypto (the tests' phone does) gets its own
  // copy back.
  void* handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    LOG(ERROR) << "Cannot load libcrypto: " << dlerror();
    return nullptr;
  }
  auto library = std::make_unique<CryptoLibrary>();
  bool ok = true;
#define AP_CRYPTO_RESOLVE(name)                                              \
  library->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (!library->name) {                                                      \
    LOG(ERROR) << "libcrypto has no " #name;                                 \
    ok = false;                                                              \
  }
  AP_CRYPTO_FUNCTIONS(AP_CRYPTO_RESOLVE)
#undef AP_CRYPTO_RESOLVE
  if (!ok) return nullptr;
  // The library stays loaded for the life of the process.
  return library;
}

}  // namespace

const CryptoLibrary* Crypto() {
  static const CryptoLibrary* const library = Load().release();
  return library;
}

void WipeBytes(void* data, size_t size) {
  if (size > 0) explicit_bzero(data, size);
}

}  // namespace ap
}  // namespace quorvane
