// One elliptic-curve Diffie-Hellman exchange on NIST P-256: the local key
// pair, its public key as an uncompressed SEC 1 point (65 bytes), and the
// shared secret (the X coordinate, 32 bytes) with a peer's public key. An
// object serves exactly one exchange. Both steps run in the cryptography
// process (crypto_process.h); between them the object holds the private
// scalar, wiped when it goes.

#ifndef AP_DAEMONS_FLOCKWARDEN_DIFFIE_HELLMAN_H_
#define AP_DAEMONS_FLOCKWARDEN_DIFFIE_HELLMAN_H_

#include "ap-daemons/flockwarden/encryption.h"
#include "platform/base/secure_bytes.h"
#include "platform/stavro/error.h"

namespace quorvane {
namespace ap {

class DiffieHellman {
 public:
  enum State { kInitialized, kPublicKeyGenerated, kSharedKeyGenerated, kError };

  DiffieHellman() = default;
  DiffieHellman(const DiffieHellman&) = delete;
  DiffieHellman& operator=(const DiffieHellman&) = delete;

  // Makes the key pair; only from kInitialized, where a failure leaves the
  // object.
  bool GenerateLocalPublicKey(Bytes* public_key, stavro::ErrorPtr* error);
  // Derives the shared secret; only from kPublicKeyGenerated. A call in
  // another state is refused with an error rather than stopping the
  // process: the order of the steps is driven by the phone.
  bool GenerateSharedKey(const Bytes& peer_public_key, Bytes* shared_key,
                         stavro::ErrorPtr* error);

  State state() const { return state_; }

  // Whether |bytes| is a point on P-256 in the uncompressed form (65 bytes)
  // a peer's public key comes in: both coordinates below the field's prime
  // and on the curve (whose cofactor is 1: every such point is in the
  // group). Checked here, without the library or a child: any peer in
  // radio range may write values to be checked, as fast as it likes.
  static bool IsPublicKey(const Bytes& bytes);

 private:
  base::SecureBytes private_key_;
  Bytes public_key_;
  State state_ = kInitialized;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_FLOCKWARDEN_DIFFIE_HELLMAN_H_
