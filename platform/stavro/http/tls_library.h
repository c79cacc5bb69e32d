// OpenSSL's TLS client functions, loaded with the first HTTPS request.
//
// libssl and libcrypto hold about half a megabyte of relocated data in every
// process that maps them. Most daemons speak plain HTTP or nothing at all,
// so they map them only when they first need TLS; a process that already
// links them gets the copy it has.

#ifndef PLATFORM_STAVRO_HTTP_TLS_LIBRARY_H_
#define PLATFORM_STAVRO_HTTP_TLS_LIBRARY_H_

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace stavro {
namespace http {

// The OpenSSL functions the client calls.
struct TlsLibrary {
  decltype(&::TLS_client_method) client_method;
  decltype(&::SSL_CTX_new) ctx_new;
  decltype(&::SSL_CTX_free) ctx_free;
  decltype(&::SSL_CTX_ctrl) ctx_ctrl;
  decltype(&::SSL_CTX_set_options) ctx_set_options;
  decltype(&::SSL_CTX_set_verify) ctx_set_verify;
  decltype(&::SSL_CTX_load_verify_file) ctx_load_verify_file;
  decltype(&::SSL_CTX_load_verify_dir) ctx_load_verify_dir;
  decltype(&::SSL_CTX_set1_cert_store) ctx_set1_cert_store;
  decltype(&::SSL_new) ssl_new;
  decltype(&::SSL_free) ssl_free;
  decltype(&::SSL_set_fd) set_fd;
  decltype(&::SSL_ctrl) ctrl;
  decltype(&::SSL_set1_host) set1_host;
  decltype(&::SSL_get0_param) get0_param;
  decltype(&::SSL_connect) connect;
  decltype(&::SSL_read) read;
  decltype(&::SSL_write) write;
  decltype(&::SSL_get_error) get_error;
  decltype(&::SSL_get_verify_result) get_verify_result;
  decltype(&::X509_VERIFY_PARAM_set1_ip_asc) param_set1_ip_asc;
  decltype(&::X509_verify_cert_error_string) verify_error_string;
  decltype(&::X509_get_default_cert_dir) default_cert_dir;
  decltype(&::X509_get_default_cert_dir_env) default_cert_dir_env;
  decltype(&::ERR_get_error) err_get_error;
  decltype(&::ERR_error_string_n) err_error_string_n;
  decltype(&::ERR_clear_error) err_clear_error;
  // Trusted roots read from PEM text by the caller.
  decltype(&::BIO_new_mem_buf) bio_new_mem_buf;
  decltype(&::BIO_free) bio_free;
  decltype(&::PEM_read_bio_X509) pem_read_bio_x509;
  decltype(&::X509_free) x509_free;
  decltype(&::X509_STORE_new) store_new;
  decltype(&::X509_STORE_free) store_free;
  decltype(&::X509_STORE_add_cert) store_add_cert;
};

// The library, loaded and initialised by the first call of the process
// (from any thread); null when it cannot be loaded, which is logged once.
const TlsLibrary* Tls();

}  // namespace http
}  // namespace stavro

#endif  // PLATFORM_STAVRO_HTTP_TLS_LIBRARY_H_
