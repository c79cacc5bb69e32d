#include "platform/stavro/http/tls_library.h"

#include <dlfcn.h>

#include <memory>

#include "platform/base/logging.h"

namespace stavro {
namespace http {

namespace {

template <typename Function>
bool Resolve(void* handle, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(dlsym(handle, name));
  if (!*function) LOG(ERROR) << "libssl has no " << name;
  return *function != nullptr;
}

std::unique_ptr<TlsLibrary> Load() {
  // A process that links libssl gets its own copy back; the symbols of
  // libcrypto are found through libssl's dependencies.
  void* handle = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    LOG(ERROR) << "Cannot load libssl: " << dlerror();
    return nullptr;
  }
  auto tls = std::make_unique<TlsLibrary>();
  bool ok = Resolve(handle, "TLS_client_method", &tls->client_method);
  ok &= Resolve(handle, "SSL_CTX_new", &tls->ctx_new);
  ok &= Resolve(handle, "SSL_CTX_free", &tls->ctx_free);
  ok &= Resolve(handle, "SSL_CTX_ctrl", &tls->ctx_ctrl);
  ok &= Resolve(handle, "SSL_CTX_set_options", &tls->ctx_set_options);
  ok &= Resolve(handle, "SSL_CTX_set_verify", &tls->ctx_set_verify);
  ok &= Resolve(handle, "SSL_CTX_load_verify_file", &tls->ctx_load_verify_file);
  ok &= Resolve(handle, "SSL_CTX_load_verify_dir", &tls->ctx_load_verify_dir);
  ok &= Resolve(handle, "SSL_CTX_set1_cert_store", &tls->ctx_set1_cert_store);
  ok &= Resolve(handle, "SSL_new", &tls->ssl_new);
  ok &= Resolve(handle, "SSL_free", &tls->ssl_free);
  ok &= Resolve(handle, "SSL_set_fd", &tls->set_fd);
  ok &= Resolve(handle, "SSL_ctrl", &tls->ctrl);
  ok &= Resolve(handle, "SSL_set1_host", &tls->set1_host);
  ok &= Resolve(handle, "SSL_get0_param", &tls->get0_param);
  ok &= Resolve(handle, "SSL_connect", &tls->connect);
  ok &= Resolve(handle, "SSL_read", &tls->read);
  ok &= Resolve(handle, "SSL_write", &tls->write);
  ok &= Resolve(handle, "SSL_get_error", &tls->get_error);
  ok &= Resolve(handle, "SSL_get_verify_result", &tls->get_verify_result);
  ok &=
      Resolve(handle, "X509_VERIFY_PARAM_set1_ip_asc", &tls->param_set1_ip_asc);
  ok &= Resolve(handle, "X509_verify_cert_error_string",
                &tls->verify_error_string);
  ok &= Resolve(handle, "X509_get_default_cert_dir", &tls->default_cert_dir);
  ok &= Resolve(handle, "X509_get_default_cert_dir_env",
                &tls->default_cert_dir_env);
  ok &= Resolve(handle, "ERR_get_error", &tls->err_get_error);
  ok &= Resolve(handle, "ERR_error_string_n", &tls->err_error_string_n);
  ok &= Resolve(handle, "ERR_clear_error", &tls->err_clear_error);
  ok &= Resolve(handle, "BIO_new_mem_buf", &tls->bio_new_mem_buf);
  ok &= Resolve(handle, "BIO_free", &tls->bio_free);
  ok &= Resolve(handle, "PEM_read_bio_X509", &tls->pem_read_bio_x509);
  ok &= Resolve(handle, "X509_free", &tls->x509_free);
  ok &= Resolve(handle, "X509_STORE_new", &tls->store_new);
  ok &= Resolve(handle, "X509_STORE_free", &tls->store_free);
  ok &= Resolve(handle, "X509_STORE_add_cert", &tls->store_add_cert);
  decltype(&::OPENSSL_init_ssl) init_ssl = nullptr;
  ok &= Resolve(handle, "OPENSSL_init_ssl", &init_ssl);
  if (!ok) return nullptr;
  if (init_ssl(0, nullptr) != 1) {
    LOG(ERROR) << "Cannot initialise libssl";
    return nullptr;
  }
  // The library stays loaded for the life of the process.
  return tls;
}

}  // namespace

const TlsLibrary* Tls() {
  // Thread-safe: the threaded daemons make requests from several threads.
  static const TlsLibrary* const library = Load().release();
  return library;
}

}  // namespace http
}  // namespace stavro
