#include "testing/http_stub/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace aptest {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) return false;
  const bool ok = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return ok;
}

// A certificate for `key` named `common_name`, signed by `issuer_key` in the
// name of `issuer` (itself when null).
Certificate MakeCertificate(EVP_PKEY* key, const std::string& common_name,
                            X509* issuer, EVP_PKEY* issuer_key, long serial,
                            bool is_root, const std::string& dns_name,
                            bool expired) {
  Certificate certificate(X509_new(), X509_free);
  X509* cert = certificate.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), expired ? -2 * 24 * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -24 * 3600 : 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  bool ok;
  if (is_root) {
    ok =
        AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE") &&
        AddExtension(cert, signer, NID_key_usage,
                     "critical,keyCertSign,cRLSign");
  } else {
    ok = AddExtension(cert, signer, NID_basic_constraints, "CA:FALSE") &&
         AddExtension(cert, signer, NID_subject_alt_name,
                      ("DNS:" + dns_name).c_str()) &&
         AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  if (!ok || X509_sign(cert, issuer_key, EVP_sha256()) == 0) {
    return Certificate(nullptr, X509_free);
  }
  return certificate;
}

std::string ToPem(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string ToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

}  // namespace

TestTlsCredentials MakeTestTlsCredentials(const std::string& host,
                                          bool expired) {
  TestTlsCredentials credentials;
  Key root_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Key server_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!root_key || !server_key) return credentials;
  Certificate root = MakeCertificate(root_key.get(), "Test root", nullptr,
                                     root_key.get(), 1, true, "", false);
  if (!root) return credentials;
  Certificate server = MakeCertificate(server_key.get(), host, root.get(),
                                       root_key.get(), 2, false, host, expired);
  if (!server) return credentials;
  credentials.root_pem = ToPem(root.get());
  credentials.chain_pem = ToPem(server.get()) + credentials.root_pem;
  credentials.key_pem = ToPem(server_key.get());
  return credentials;
}

bool WriteTrustedRootDirectory(const std::string& root_pem,
                               const std::string& directory) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size())),
      &BIO_free);
  if (!bio) return false;
  Certificate root(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                   &X509_free);
  if (!root) return false;
  char name[16];
  snprintf(name, sizeof(name), "%08lx.0",
           X509_subject_name_hash(root.get()) & 0xffffffffUL);
  std::ofstream file(directory + "/" + name, std::ios::trunc);
  file << root_pem;
  file.close();
  return !file.fail();
}

}  // namespace aptest
