#include "platform/base/sha256.h"

#include <algorithm>
#include <cstring>

#include "platform/base/string_util.h"

// SHA-256 (FIPS 180-4) of our own: libcrypto, loaded for this alone, would
// cost every daemon about 400 KB of relocated data at start, a fifth of what
// a daemon may use. Daemons that speak TLS load it through their TLS library.

namespace base {

namespace {

constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372,
                                       0xa54ff53a, 0x510e527f, 0x9b05688c,
                                       0x1f83d9ab, 0x5be0cd19};

inline uint32_t RotateRight(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

// The hash's running state.
struct Sha256 {
  uint32_t state[8];
  uint8_t block[64];
  size_t block_size = 0;  // bytes waiting in |block|
  uint64_t length = 0;    // bytes hashed in all

  Sha256() { Reset(); }
  // What was hashed may be a key: none of it stays in freed memory.
  ~Sha256() { explicit_bzero(block, sizeof(block)); }

  void Reset() {
    memcpy(state, kInitialState, sizeof(state));
    explicit_bzero(block, sizeof(block));
    block_size = 0;
    length = 0;
  }

  void Compress(const uint8_t* data) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = static_cast<uint32_t>(data[4 * i]) << 24 |
             static_cast<uint32_t>(data[4 * i + 1]) << 16 |
             static_cast<uint32_t>(data[4 * i + 2]) << 8 |
             static_cast<uint32_t>(data[4 * i + 3]);
    }
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = RotateRight(w[i - 15], 7) ^
                          RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = RotateRight(w[i - 2], 17) ^
                          RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t s1 =
          RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
      const uint32_t choice = (e & f) ^ (~e & g);
      const uint32_t t1 = h + s1 + choice + kRoundConstants[i] + w[i];
      const uint32_t s0 =
          RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
      const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = s0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }

  void Update(const uint8_t* data, size_t size) {
    // An empty input may come as a null pointer, which memcpy must not see
    // even for no bytes.
    if (size == 0) return;
    length += size;
    if (block_size > 0) {
      const size_t take = std::min(size, sizeof(block) - block_size);
      memcpy(block + block_size, data, take);
      block_size += take;
      data += take;
      size -= take;
      if (block_size < sizeof(block)) return;
      Compress(block);
      block_size = 0;
    }
    for (; size >= sizeof(block);
         data += sizeof(block), size -= sizeof(block)) {
      Compress(data);
    }
    memcpy(block, data, size);
    block_size = size;
  }

  void Finish(uint8_t digest[kSHA256Length]) {
    const uint64_t bits = length * 8;
    // A one bit, zeros up to 56 bytes into a block, the length in bits.
    static const uint8_t kPadding[64] = {0x80};
    const size_t pad = block_size < 56 ? 56 - block_size : 120 - block_size;
    Update(kPadding, pad);
    uint8_t trailer[8];
    for (int i = 0; i < 8; ++i)
      trailer[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Update(trailer, sizeof(trailer));
    for (int i = 0; i < 8; ++i) {
      digest[4 * i] = static_cast<uint8_t>(state[i] >> 24);
      digest[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
      digest[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
      digest[4 * i + 3] = static_cast<uint8_t>(state[i]);
    }
    Reset();
  }
};

}  // namespace

struct SecureHash::Context {
  Sha256 sha;
};

std::array<uint8_t, kSHA256Length> SHA256Hash(const void* data, size_t size) {
  std::array<uint8_t, kSHA256Length> digest;
  Sha256 context;
  context.Update(static_cast<const uint8_t*>(data), size);
  context.Finish(digest.data());
  return digest;
}

std::string SHA256HashString(std::string_view data) {
  auto digest = SHA256Hash(data.data(), data.size());
  return std::string(digest.begin(), digest.end());
}

std::string SHA256HashHex(std::string_view data) {
  auto digest = SHA256Hash(data.data(), data.size());
  return HexEncode(digest.data(), digest.size());
}

SecureHash::SecureHash() : context_(std::make_unique<Context>()) {}

SecureHash::~SecureHash() = default;

void SecureHash::Update(const void* data, size_t size) {
  context_->sha.Update(static_cast<const uint8_t*>(data), size);
}

std::string SecureHash::Finish() {
  uint8_t digest[kSHA256Length];
  context_->sha.Finish(digest);
  std::string hash(reinterpret_cast<char*>(digest), sizeof(digest));
  explicit_bzero(digest, sizeof(digest));
  return hash;
}

}  // namespace base
