#include "platform/base/rand_util.h"

#include <errno.h>
#include <sys/random.h>

#include <algorithm>
#include <limits>

#include "platform/base/logging.h"

namespace base {

// The kernel's random source, as OpenSSL's generator would seed itself from
// it, without the generator's start-up and memory in every daemon. It
// blocks only until the kernel's pool is first initialised at boot.
void RandBytes(void* output, size_t size) {
  auto* p = static_cast<unsigned char*>(output);
  while (size > 0) {
    ssize_t got = getrandom(p, std::min<size_t>(size, 1 << 20), 0);
    if (got < 0) {
      PCHECK(errno == EINTR) << "secure random source failed";
      continue;
    }
    p += got;
    size -= static_cast<size_t>(got);
  }
}

std::string RandBytesAsString(size_t size) {
  std::string out(size, '\0');
  RandBytes(out.data(), size);
  return out;
}

std::vector<uint8_t> RandBytesAsVector(size_t size) {
  std::vector<uint8_t> out(size);
  RandBytes(out.data(), size);
  return out;
}

uint64_t RandUint64() {
  uint64_t v;
  RandBytes(&v, sizeof(v));
  return v;
}

uint64_t RandGenerator(uint64_t range) {
  CHECK_GT(range, 0u);
  // Rejects the top values that would bias the modulo.
  uint64_t max_acceptable = std::numeric_limits<uint64_t>::max() -
                            std::numeric_limits<uint64_t>::max() % range - 1;
  uint64_t value;
  do {
    value = RandUint64();
  } while (value > max_acceptable);
  return value % range;
}

int RandInt(int min, int max) {
  CHECK_LE(min, max);
  uint64_t range = static_cast<uint64_t>(static_cast<int64_t>(max) - min) + 1;
  return static_cast<int>(min + static_cast<int64_t>(RandGenerator(range)));
}

double RandDouble() {
  // 53 random bits make every double in [0, 1) of that precision.
  return static_cast<double>(RandUint64() >> 11) * (1.0 / (1ULL << 53));
}

}  // namespace base
