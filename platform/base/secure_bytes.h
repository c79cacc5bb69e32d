// A byte buffer for keys, plaintexts and intermediate MACs: its memory is
// cleared before it goes back to the allocator, so a secret does not linger
// in freed heap pages.

#ifndef PLATFORM_BASE_SECURE_BYTES_H_
#define PLATFORM_BASE_SECURE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace base {

template <typename T>
struct ClearingAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = ClearingAllocator<U>;
  };
  ClearingAllocator() = default;
  template <typename U>
  ClearingAllocator(const ClearingAllocator<U>&) {}  // NOLINT

  void deallocate(T* pointer, std::size_t count) {
    // Through a volatile pointer: the compiler may drop a plain store to
    // memory that is freed right after.
    volatile unsigned char* bytes =
        reinterpret_cast<volatile unsigned char*>(pointer);
    for (std::size_t i = 0; i < count * sizeof(T); ++i) bytes[i] = 0;
    std::allocator<T>::deallocate(pointer, count);
  }
};

using SecureBytes = std::vector<uint8_t, ClearingAllocator<uint8_t>>;

}  // namespace base

#endif  // PLATFORM_BASE_SECURE_BYTES_H_
