// How fast a peer that ran the BLE set-up handshake up to the node's proof
// tries set-up passphrases offline. It knows the shared key (its own half
// of the key agreement) and its nonce; a guess is one 32-bit value: its
// passphrase text, the authentication key derived with it as salt, and the
// proof over the nonce compared with the node's.
//
//   ble_guess_bench --benchmark_min_time=2
//
// reports guesses a second on one core (items_per_second), once with the
// node's own primitives and once with libcrypto's one-shot HMAC; 2^32
// divided by the rate is the time to try them all.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ap-daemons/controller/tools/setup_settings.h"
#include "ap-daemons/flockwarden/ble_security.h"
#include "ap-daemons/flockwarden/crypto_process.h"
#include "ap-daemons/flockwarden/encryption.h"
#include "platform/base/logging.h"

namespace {

using quorvane::ap::Bytes;

struct Transcript {
  Bytes shared_key = Bytes(32, 0x5a);
  Bytes phone_nonce = Bytes(quorvane::ap::kBleNonceLength, 0x42);
  Bytes node_proof;
};

Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// The node's proof under |value|'s passphrase, with the node's primitives.
bool NodeProof(const Transcript& transcript, uint32_t value, Bytes* proof) {
  Bytes authentication_key;
  return quorvane::ap::DeriveKeyHkdfSha256(
             transcript.shared_key, ToBytes(quorvane::ap::EncodePsk(value)),
             ToBytes(quorvane::ap::kBleAuthenticationLabel),
             &authentication_key, nullptr) &&
         quorvane::ap::GenerateHmacSha256(
             authentication_key, {transcript.phone_nonce}, proof, nullptr);
}

// The same guess as a guesser writes it: three one-shot HMACs.
bool FastGuess(const Transcript& transcript, uint32_t value) {
  const std::string psk = quorvane::ap::EncodePsk(value);
  uint8_t prk[EVP_MAX_MD_SIZE], key[EVP_MAX_MD_SIZE], proof[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), psk.data(), static_cast<int>(psk.size()),
       transcript.shared_key.data(), transcript.shared_key.size(), prk,
       &length);
  const size_t label = strlen(quorvane::ap::kBleAuthenticationLabel);
  uint8_t info[64];
  memcpy(info, quorvane::ap::kBleAuthenticationLabel, label);
  info[label] = 0x01;
  HMAC(EVP_sha256(), prk, static_cast<int>(length), info, label + 1, key,
       &length);
  HMAC(EVP_sha256(), key, static_cast<int>(length),
       transcript.phone_nonce.data(), transcript.phone_nonce.size(), proof,
       &length);
  return length == transcript.node_proof.size() &&
         memcmp(proof, transcript.node_proof.data(), length) == 0;
}

// The secret is the passphrase of this value; the guesses start far from
// it.
constexpr uint32_t kSecretValue = 0x8badf00d;

Transcript MakeTranscript() {
  // The node runs each operation in a child process; a guesser runs them
  // all in one.
  quorvane::ap::RunCryptoWorkInThisProcess();
  Transcript transcript;
  CHECK(NodeProof(transcript, kSecretValue, &transcript.node_proof));
  // Both ways of guessing find the secret, and only it.
  CHECK(FastGuess(transcript, kSecretValue));
  CHECK(!FastGuess(transcript, kSecretValue + 1));
  return transcript;
}

void BM_GuessWithTheNodesPrimitives(benchmark::State& state) {
  const Transcript transcript = MakeTranscript();
  uint32_t value = 0;
  for (auto _ : state) {
    Bytes proof;
    NodeProof(transcript, value++, &proof);
    benchmark::DoNotOptimize(proof == transcript.node_proof);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuessWithTheNodesPrimitives);

void BM_GuessWithOneShotHmac(benchmark::State& state) {
  const Transcript transcript = MakeTranscript();
  uint32_t value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(FastGuess(transcript, value++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuessWithOneShotHmac);

}  // namespace
