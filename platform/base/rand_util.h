// Secure random numbers from the kernel's random source.

#ifndef PLATFORM_BASE_RAND_UTIL_H_
#define PLATFORM_BASE_RAND_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace base {

void RandBytes(void* output, size_t size);
std::string RandBytesAsString(size_t size);
std::vector<uint8_t> RandBytesAsVector(size_t size);
uint64_t RandUint64();
// Uniform in [min, max].
int RandInt(int min, int max);
// Uniform in [0, range); `range` > 0.
uint64_t RandGenerator(uint64_t range);
// Uniform in [0, 1).
double RandDouble();

}  // namespace base

#endif  // PLATFORM_BASE_RAND_UTIL_H_
