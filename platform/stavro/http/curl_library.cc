#include "platform/stavro/http/curl_library.h"

#include <dlfcn.h>

#include <memory>

#include "platform/base/logging.h"

namespace stavro {
namespace http {

namespace {

template <typename Function>
bool Resolve(void* handle, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(dlsym(handle, name));
  if (!*function) LOG(ERROR) << "libcurl has no " << name;
  return *function != nullptr;
}

std::unique_ptr<CurlLibrary> Load() {
  // Local: the symbols serve only through the table below.
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    LOG(ERROR) << "Cannot load libcurl: " << dlerror();
    return nullptr;
  }
  auto library = std::make_unique<CurlLibrary>();
  bool ok = Resolve(handle, "curl_easy_init", &library->easy_init);
  ok &= Resolve(handle, "curl_easy_cleanup", &library->easy_cleanup);
  ok &= Resolve(handle, "curl_easy_setopt", &library->easy_setopt);
  ok &= Resolve(handle, "curl_easy_getinfo", &library->easy_getinfo);
  ok &= Resolve(handle, "curl_easy_perform", &library->easy_perform);
  ok &= Resolve(handle, "curl_easy_strerror", &library->easy_strerror);
  ok &= Resolve(handle, "curl_easy_escape", &library->easy_escape);
  ok &= Resolve(handle, "curl_free", &library->free);
  ok &= Resolve(handle, "curl_slist_append", &library->slist_append);
  ok &= Resolve(handle, "curl_slist_free_all", &library->slist_free_all);
  ok &= Resolve(handle, "curl_multi_init", &library->multi_init);
  ok &= Resolve(handle, "curl_multi_cleanup", &library->multi_cleanup);
  ok &= Resolve(handle, "curl_multi_setopt", &library->multi_setopt);
  ok &= Resolve(handle, "curl_multi_add_handle", &library->multi_add_handle);
  ok &= Resolve(handle, "curl_multi_remove_handle",
                &library->multi_remove_handle);
  ok &= Resolve(handle, "curl_multi_socket_action",
                &library->multi_socket_action);
  ok &= Resolve(handle, "curl_multi_info_read", &library->multi_info_read);
  ok &= Resolve(handle, "curl_multi_strerror", &library->multi_strerror);
  decltype(&::curl_global_init) global_init = nullptr;
  ok &= Resolve(handle, "curl_global_init", &global_init);
  if (!ok) return nullptr;
  const CURLcode code = global_init(CURL_GLOBAL_ALL);
  if (code != CURLE_OK) {
    LOG(ERROR) << "Cannot initialise libcurl: " << library->easy_strerror(code);
    return nullptr;
  }
  // The library stays loaded for the life of the process.
  return library;
}

}  // namespace

const CurlLibrary* Curl() {
  // Thread-safe: the threaded daemons make requests from several threads.
  static const CurlLibrary* const library = Load().release();
  return library;
}

}  // namespace http
}  // namespace stavro
