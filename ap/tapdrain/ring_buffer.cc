#include "ap/tapdrain/ring_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quorvane {
namespace ap {
namespace tapdrain {

std::unique_ptr<RingBuffer> RingBuffer::Create(size_t size) {
  // calloc rather than new[]: large blocks come zeroed from the kernel and
  // are not touched here.
  void* data = std::calloc(std::max<size_t>(size, 1), 1);
  if (!data) return nullptr;
  return std::unique_ptr<RingBuffer>(
      new RingBuffer(static_cast<uint8_t*>(data), size));
}

RingBuffer::~RingBuffer() { std::free(data_); }

size_t RingBuffer::CopyLocked(const uint8_t* data, size_t length) {
  size_t count = std::min(length, size_ - offset_);
  if (count > 0) std::memcpy(data_ + offset_, data, count);
  offset_ += count;
  if (offset_ == size_) {
    offset_ = 0;
    include_tail_ = true;
  }
  return count;
}

void RingBuffer::Append(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t first = CopyLocked(data, length);
  CopyLocked(data + first, length - first);
  total_bytes_written_ += length;
}

void RingBuffer::WriteTo(const Writer& writer) {
  std::lock_guard<std::mutex> lock(mu_);
  if (include_tail_ && offset_ < size_)
    writer(data_ + offset_, size_ - offset_);
  if (offset_ > 0) writer(data_, offset_);
}

uint64_t RingBuffer::TotalBytesWritten() {
  std::lock_guard<std::mutex> lock(mu_);
  return total_bytes_written_;
}

}  // namespace tapdrain
}  // namespace ap
}  // namespace quorvane
