// libcurl, loaded on first use.
//
// libcurl brings the TLS, Kerberos, LDAP and SSH libraries it is built with,
// and together they hold about half a megabyte of relocated data in every
// process that loads them. Most daemons make a request now and then, or
// never, so they load it with their first request rather than at start.

#ifndef PLATFORM_STAVRO_HTTP_CURL_LIBRARY_H_
#define PLATFORM_STAVRO_HTTP_CURL_LIBRARY_H_

#include <curl/curl.h>

namespace stavro {
namespace http {

// The libcurl functions the programs call.
struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_escape) easy_escape;
  decltype(&::curl_free) free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
};

// The library, loaded and globally initialised by the first call of the
// process (from any thread); null when it cannot be loaded, which is logged
// once. Later calls return the same answer.
const CurlLibrary* Curl();

}  // namespace http
}  // namespace stavro

#endif  // PLATFORM_STAVRO_HTTP_CURL_LIBRARY_H_
