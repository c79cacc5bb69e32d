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

}  // namespace aptest

#endif  // TESTING_HTTP_STUB_TEST_CERTIFICATES_H_
