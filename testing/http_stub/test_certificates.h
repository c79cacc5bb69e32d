// Certificates made on the spot for tests of TLS clients: a root of our own
// and a server certificate it signs.

#ifndef TESTING_HTTP_STUB_TEST_CERTIFICATES_H_
#define TESTING_HTTP_STUB_TEST_CERTIFICATES_H_

#include <string>

namespace aptest {

struct TestTlsCredentials {
  // The root a client must trust (PEM).
  std::string root_pem;
  // The server certificate for the host, then the root (PEM), and the
  // server's private key (PEM), as HttpStubServer::StartTls takes them.
  std::string chain_pem;
  std::string key_pem;
};

// A fresh root and a server certificate for `host` (its DNS name), valid
// from an hour ago for a day (`expired`: from two days ago until yesterday).
// Empty fields when OpenSSL fails.
TestTlsCredentials MakeTestTlsCredentials(const std::string& host,
                                          bool expired = false);

// Writes |root_pem| into |directory| (which must exist) as OpenSSL's hashed
// certificate directory holds it ("<subject hash>.0"), so that a program
// started with SSL_CERT_DIR=|directory|, the setting a device's trust store
// is found through, trusts that root. False when the PEM can't be read or
// the file can't be written.
bool WriteTrustedRootDirectory(const std::string& root_pem,
                               const std::string& directory);

}  // namespace aptest

#endif  // TESTING_HTTP_STUB_TEST_CERTIFICATES_H_
