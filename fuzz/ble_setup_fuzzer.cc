// Feeds what a phone can send over BLE to the node: sealed characteristic
// values to the opener and to a sealed characteristic's write path, and
// public keys, nonces and proofs to the handshake's steps, and checks that
// nothing crashes and that a value that opens decrypts to what the
// characteristic handler receives.
//
// Input: one byte choosing the target, then
//   0: a sealed value, opened with a fixed key;
//   1: a sealed value, written to a characteristic enabled with that key
//      as its write key, then a read of it;
//   2: one byte of flags (bit 0: answer with a valid P-256 key of the
//      phone's instead of the first chunk), then chunks, each a length
//      byte and that many bytes: client public key, client nonce, client
//      proof, characteristic UUID; missing chunks are empty. A key the
//      public-key check passes must be taken.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "ap-daemons/flockwarden/ble_security.h"
#include "ap-daemons/flockwarden/crypto_process.h"
#include "ap-daemons/flockwarden/diffie_hellman.h"
#include "ap-daemons/flockwarden/gatt_characteristic_adaptor.h"
#include "fuzz/quiet_logging.h"
#include "platform/base/logging.h"

namespace quorvane {
namespace ap {
namespace {

const Bytes kKey(32, 0x3c);

struct Fixture {
  Fixture() {
    fuzzing::QuietLogging();
    RunCryptoWorkInThisProcess();
  }
};

Bytes TakeChunk(const uint8_t** data, size_t* size) {
  if (*size == 0) return Bytes();
  size_t length = std::min<size_t>(**data, *size - 1);
  Bytes chunk(*data + 1, *data + 1 + length);
  *data += 1 + length;
  *size -= 1 + length;
  return chunk;
}

void OpenSealed(const Bytes& sealed) {
  Bytes plain;
  stavro::ErrorPtr error;
  if (BleSecurity::Decrypt(kKey, sealed, &plain, &error)) {
    CHECK_EQ(sealed.size(), plain.size() + kSealedValueHeaderLength);
  } else {
    CHECK(error);
  }
}

void WriteCharacteristic(const Bytes& sealed) {
  Bytes received;
  bool called = false;
  GattCharacteristicAdaptor characteristic(
      "0A68DA69-C87A-4461-A68D-FB0DAE115060", "/Fuzz",
      dbus::ObjectPath("/fuzz/service"), false,
      [&received](Bytes* value) {
        *value = received;
        return true;
      },
      [&received, &called](const Bytes& value) {
        received = value;
        called = true;
        return true;
      });
  characteristic.Enable(kKey, kKey);
  stavro::ErrorPtr error;
  const bool written =
      characteristic.WriteValue(&error, sealed, stavro::VariantDictionary());
  CHECK_EQ(written, called);
  std::vector<uint8_t> read;
  CHECK(characteristic.ReadValue(&error, stavro::VariantDictionary(), &read));
  Bytes opened;
  CHECK(BleSecurity::Decrypt(kKey, read, &opened, nullptr));
  CHECK(opened == received);
}

void RunHandshake(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint8_t flags = *data++;
  --size;
  Bytes client_key = TakeChunk(&data, &size);
  const Bytes nonce = TakeChunk(&data, &size);
  const Bytes proof = TakeChunk(&data, &size);
  const Bytes uuid = TakeChunk(&data, &size);
  DiffieHellman phone;
  if (flags & 1) CHECK(phone.GenerateLocalPublicKey(&client_key, nullptr));

  BleSecurity context("setup-passphrase");
  CHECK(context.GenerateKeyPair());
  // What the node's door lets through as a public key, the context takes.
  const bool taken = context.SetClientPublicKey(client_key);
  if (DiffieHellman::IsPublicKey(client_key)) CHECK(taken);
  context.SetClientNonce(nonce);
  context.VerifyClientProof(proof);
  Bytes key;
  if (context.GenerateCharacteristicKey(std::string(uuid.begin(), uuid.end()),
                                        true, &key)) {
    CHECK_EQ(32u, key.size());
  }
  // Steps repeated in any order are refused, never fatal.
  context.SetClientPublicKey(client_key);
  context.GenerateKeyPair();
}

}  // namespace
}  // namespace ap
}  // namespace quorvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quorvane::ap::Fixture fixture;
  if (size == 0) return 0;
  const quorvane::ap::Bytes rest(data + 1, data + size);
  switch (data[0] % 3) {
    case 0:
      quorvane::ap::OpenSealed(rest);
      break;
    case 1:
      quorvane::ap::WriteCharacteristic(rest);
      break;
    case 2:
      quorvane::ap::RunHandshake(data + 1, size - 1);
      break;
  }
  return 0;
}
